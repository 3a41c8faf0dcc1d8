#include "app/settlement.h"

#include <mutex>

#include "app/bot.h"

namespace vq {

// Filled in by the settlement work.
void SettleBets(Bot&) {}

bool TradingAllowedToday(Bot& bot, const Mode& mode) {
  double today;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    today = (mode == "live") ? bot.day_live : bot.day_paper;
  }
  return today > -bot.settings.day_stop.load();
}

}  // namespace vq
