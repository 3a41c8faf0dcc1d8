// Settlement of single bets and the daily loss limit.
//
// Index
// [SECTION] SettleBets
// [SECTION] TradingAllowedToday
//
// RollDay, the day roll-over of the sports loop, lives with the loops in bot.cpp.
#include "app/settlement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "app/notify.h"
#include "base/clock.h"
#include "exchange/market_data.h"
#include "store/activity_log.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] SettleBets
//-----------------------------------------------------------------------------

namespace {

bool IsOpenBet(const Bet& b) { return b.filled > 0 && b.result.empty(); }

// Books the settlement value `v` into `b` and the bot's balances and day
// profits. Caller holds state_lock. Returns the log message.
std::string BookSettlement(Bot& bot, Bet& b, double v) {
  double returned;
  if (v != 0 && v != 1) {
    b.result = "VOID";
    b.pnl = -b.fee;
    returned = b.cost - b.fee;
  } else {
    const bool long_won = (v == 1);
    const bool won = (long_won == b.long_side);
    b.result = won ? "WIN" : "LOSS";
    returned = won ? b.filled : 0;  // each share pays one dollar
    b.pnl = std::round((returned - b.cost) * 100.0) / 100.0;
  }

  const bool paper = (b.mode == "paper");
  if (paper) {
    bot.paper_cash += returned;
    bot.day_paper += b.pnl;
  } else {
    // The exchange pays live winnings; live_balance is read from it.
    bot.day_live += b.pnl;
  }

  char line[256];
  std::snprintf(line, sizeof line, "%s%s SETTLED %s %s [%s] %s$%.2f", paper ? "PAPER " : "",
                b.engine.c_str(), b.result.c_str(), b.title.c_str(), b.pick.c_str(),
                b.pnl >= 0 ? "+" : "-", std::fabs(b.pnl));
  return line;
}

}  // namespace

void SettleBets(Bot& bot) {
  // 1. Open bets whose market ended more than a minute ago (ascending slug:
  //    `bets` is ordered by slug).
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    const double now = WallNow();
    for (const auto& [slug, b] : bot.bets)
      if (IsOpenBet(b) && now > b.end + 60) due.push_back(slug);
  }

  // 2. One settlement read per slug, without the lock; the ledger may change
  //    meanwhile (a paper reset, a purchase), so the bet is looked up again.
  for (const std::string& slug : due) {
    double v = 0;
    if (!GetSettlement(slug, v)) continue;  // not settled yet, or unreadable
    std::string message;
    Bet booked;
    double day_before, day_after;
    {
      std::unique_lock<std::mutex> g(bot.state_lock);
      auto it = bot.bets.find(slug);
      // Gone, already settled, or replaced by a no-fill marker: nothing to book.
      if (it == bot.bets.end() || !IsOpenBet(it->second)) continue;
      double& day = it->second.mode == "paper" ? bot.day_paper : bot.day_live;
      day_before = day;
      message = BookSettlement(bot, it->second, v);
      day_after = day;
      booked = it->second;
      SaveStateAndUnlock(bot, g);
    }
    AppendLog(bot, message);
    NotifySettlement(booked, message);
    NoteDayResult(booked.mode, day_before, day_after, bot.settings.day_stop.load());
  }

  // 3. Expired no-fill markers go, on every call.
  std::lock_guard<std::mutex> g(bot.state_lock);
  const double now = WallNow();
  for (auto it = bot.bets.begin(); it != bot.bets.end();) {
    if (it->second.filled <= 0 && it->second.retry_at < now)
      it = bot.bets.erase(it);
    else
      ++it;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] TradingAllowedToday
//-----------------------------------------------------------------------------

bool TradingAllowedToday(Bot& bot, const Mode& mode) {
  double today;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    today = (mode == "live") ? bot.day_live : bot.day_paper;
  }
  return today > -bot.settings.day_stop.load();
}

}  // namespace vq
