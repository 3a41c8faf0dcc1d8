#include "exchange/account.h"

#include <mutex>

#include "app/bot.h"

namespace vq {

// The exchange read is filled in by the exchange client work; until then live
// cash is the last known balance.
double AccountCash(Bot& bot, const Mode& mode) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  if (mode == "paper") return bot.paper_cash;
  return bot.live_balance;
}

}  // namespace vq
