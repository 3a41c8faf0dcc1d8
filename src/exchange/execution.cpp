// Bet execution: one purchase of one side of one market, paper or live.
//
// Index
// [SECTION] Helpers: cents, share counts, the order's price text
// [SECTION] Intent resolution
// [SECTION] ExecuteBet
//
// A paper bet fills every share it can afford at the best offer; a live bet is
// one immediate-or-cancel order at the engine's limit. Either way the outcome
// is one record in `bets` under the slug, one state-file write and one
// activity-log line (a market with nothing within the limit only gets an
// in-memory no-fill marker).
//
// An order whose answer never came (status 0) or came back as a server error
// (5xx) may still have filled on the exchange. Counting it as unfilled would
// lose a real position from the ledger and, once the marker expired, buy the
// same market a second time. So for those two outcomes the position is read
// before anything is booked, and shares the ledger does not know are booked as
// the bet.
//
// A program that dies while an order is out has the same problem with nobody
// left to read the position. So before a live order goes out, an intent record
// naming the market is written to disk (vq_intents.json); it is cleared once
// the bet is booked and the state file saved, or once the order is known to
// have filled nothing. An intent still open, after a restart or after a
// position read that failed, blocks its market until ResolveBetIntent has read
// the position: shares are booked as the bet, none drops the intent.
#include "exchange/execution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/account.h"
#include "exchange/fill_report.h"
#include "exchange/market_data.h"
#include "exchange/orders.h"
#include "store/activity_log.h"
#include "store/intents.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

namespace {

// Dollars rounded to cents, halves away from zero.
double Cents(double x) { return std::round(x * 100.0) / 100.0; }

// A whole share count as a 32-bit integer; out of range or not a number gives
// the most negative integer, which no purchase gets past.
int32_t ShareCount(double whole) {
  if (!(whole >= static_cast<double>(INT32_MIN) && whole <= static_cast<double>(INT32_MAX)))
    return INT32_MIN;
  return static_cast<int32_t>(whole);
}

// The limit price in fixed point with the exchange's number of decimals,
// kept between 2 and 6.
std::string PriceText(double order_price, int price_decimals) {
  int digits = std::clamp(price_decimals, 2, 6);
  char format[16];
  std::snprintf(format, sizeof format, "%%.%df", digits);
  char text[64];
  std::snprintf(text, sizeof text, format, order_price);
  return text;
}

// No answer, or a server error: the exchange may have filled the order anyway.
bool OutcomeUnknown(int status) { return status == 0 || (status >= 500 && status <= 599); }

// Writes the intent to disk before the order is sent. False when it could not
// be written: then no order may go out, since a crash would leave no trace of it.
bool OpenBetIntent(Bot& bot, const std::string& slug, const BetIntent& intent) {
  if (!IntentRecordEnabled()) return true;
  std::unique_lock<std::mutex> g(bot.state_lock);
  bot.bet_intents[slug] = intent;
  if (SaveIntentsAndUnlock(bot, g)) return true;
  // No order goes out. The next save of the file drops the intent, should a
  // text with it have reached the disk in the meantime.
  g.lock();
  bot.bet_intents.erase(slug);
  return false;
}

// Clears the slug's intent once the outcome is safely recorded: the bet saved
// and its line written, or nothing bought (which needs no saving). Takes
// state_lock itself.
void ClearBetIntent(Bot& bot, const std::string& slug, bool recorded) {
  if (!recorded) return;
  std::unique_lock<std::mutex> g(bot.state_lock);
  if (bot.bet_intents.erase(slug)) SaveIntentsAndUnlock(bot, g);
}

std::string BoughtLine(bool paper, const Bet& bet) {
  char line[256];
  std::snprintf(line, sizeof line, "%s%s BOUGHT %s [%s] %g @ %.0fc cost $%.2f", paper ? "PAPER " : "",
                bet.engine.c_str(), bet.title.c_str(), bet.pick.c_str(), bet.filled, bet.price * 100,
                bet.cost);
  return line;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Intent resolution
//-----------------------------------------------------------------------------

void ResolveBetIntent(Bot& bot, const std::string& slug) {
  // Never at the same time as a purchase: an intent in flight belongs to it.
  std::lock_guard<std::recursive_mutex> trade(bot.trade_lock);
  BetIntent intent;
  Bet booked;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    auto it = bot.bet_intents.find(slug);
    if (it == bot.bet_intents.end()) return;
    intent = it->second;
    auto b = bot.bets.find(slug);
    if (b != bot.bets.end() && b->second.filled > 0) booked = b->second;
  }
  if (booked.filled > 0) {
    // Booked and saved already; the program stopped before the intent was
    // cleared, maybe before the BOUGHT line was written. The line is added
    // when the log holds fewer of it than the ledger has such bets.
    const std::string line = BoughtLine(false, booked);
    size_t same = 0;
    bool saved;
    {
      std::unique_lock<std::mutex> g(bot.state_lock);
      for (const auto& [other, bet] : bot.bets)
        same += bet.filled > 0 && bet.mode == "live" && BoughtLine(false, bet) == line;
      saved = SaveStateAndUnlock(bot, g);
    }
    if (CountLogMessages(line) < same) AppendLog(bot, line);
    ClearBetIntent(bot, slug, saved);
    return;
  }

  double held = 0, held_cost = 0;
  const PositionRead read = ReadPosition(bot.key_store, slug, held, held_cost);
  if (read == PositionRead::kUnreadable) return;  // stays open, the market stays blocked
  if (read == PositionRead::kNone) {
    // Nothing filled, unless the order is still on its way.
    if (WallNow() - intent.ts >= kIntentSettleSeconds) ClearBetIntent(bot, slug, true);
    return;
  }

  // The order filled: book the position as the bet it was meant to be. The
  // balance is not lowered here; the exchange's buying power already shows
  // the spend and the next read brings it in.
  const double p = intent.limit;
  const double unit_cost = p + intent.fee_coefficient * p * (1 - p);
  Bet bet;
  bet.engine = intent.engine;
  bet.mode = intent.mode;
  bet.title = intent.title;
  bet.pick = intent.pick;
  bet.long_side = intent.long_side;
  bet.filled = held;
  bet.cost = held_cost > 0 ? Cents(held_cost) : Cents(held * unit_cost);
  bet.price = std::min(bet.cost / held, p);
  bet.fee = Cents(held * intent.fee_coefficient * bet.price * (1 - bet.price));
  bet.ts = intent.ts;
  bet.end = intent.end;
  bool saved;
  {
    std::unique_lock<std::mutex> g(bot.state_lock);
    bot.bets[slug] = bet;
    saved = SaveStateAndUnlock(bot, g);
  }
  ReportLiveFill(FillReportBody(slug, bet));
  AppendLog(bot, BoughtLine(false, bet));
  ClearBetIntent(bot, slug, saved);
}

void ResolveBetIntents(Bot& bot) {
  // Looked at without trade_lock first, so a loop with nothing to resolve
  // never waits for the other loop's purchase.
  std::vector<std::string> slugs;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    for (const auto& [slug, intent] : bot.bet_intents) slugs.push_back(slug);
  }
  for (const std::string& slug : slugs) ResolveBetIntent(bot, slug);
}

//-----------------------------------------------------------------------------
// [SECTION] ExecuteBet
//-----------------------------------------------------------------------------

bool ExecuteBet(Bot& bot, const Mode& mode, const std::string& engine, const std::string& slug,
                const std::string& title, const std::string& pick, bool long_side, double ask,
                double fee_coefficient, double end, double limit, double retry_seconds) {
  // Held to the end, network requests included: two engines never buy at once,
  // and nobody books this slug between the check below and the booking.
  std::lock_guard<std::recursive_mutex> trade(bot.trade_lock);

  // An earlier order of this market whose outcome is still open is settled
  // first; while it cannot be, HasActiveBet keeps the market blocked.
  ResolveBetIntent(bot, slug);
  if (HasActiveBet(bot, slug)) return false;
  const bool paper = (mode == "paper");

  // A no-fill marker: the market is blocked until the retry time, in memory only.
  auto BlockForRetry = [&] {
    const double now = WallNow();
    Bet marker;
    marker.engine = engine;
    marker.mode = mode;
    marker.title = title;
    marker.pick = pick;
    marker.long_side = long_side;
    marker.ts = now;
    marker.end = end;
    marker.retry_at = now + retry_seconds;
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.bets[slug] = marker;
  };

  const double cash = AccountCash(bot, mode);
  const double price_limit = std::max(ask, limit);
  const BookDepth depth = GetBookDepth(slug, long_side, price_limit);

  if (depth.best_price < 0 || depth.best_price > price_limit + 1e-9) {
    // Nothing to buy within the limit: block the market for a while, in
    // memory only, without a log line.
    BlockForRetry();
    return false;
  }

  // Paper fills at the best offer; a live order asks for up to the limit.
  const double p = paper ? depth.best_price : price_limit;
  const double budget = paper ? cash - 0.25 : cash * 0.97 - 0.50;
  const double unit_cost = p + fee_coefficient * p * (1 - p);
  const int32_t n_afford =
      ShareCount(std::floor(std::min(budget, bot.settings.bet.load()) / unit_cost));
  const int32_t n_book = ShareCount(std::floor(depth.qty_within_limit));
  const int32_t n = std::min(n_afford, n_book);
  if (n < 1) return false;

  double filled = 0;
  double notional = 0;
  int status = 0;
  if (paper) {
    filled = n;
  } else {
    BetIntent intent;
    intent.engine = engine;
    intent.mode = mode;
    intent.title = title;
    intent.pick = pick;
    intent.long_side = long_side;
    intent.limit = p;
    intent.qty = n;
    intent.fee_coefficient = fee_coefficient;
    intent.end = end;
    intent.ts = WallNow();
    if (!OpenBetIntent(bot, slug, intent)) {
      // Without the record on disk the order is not sent; the market waits
      // its retry time like after a no-fill.
      BlockForRetry();
      char line[256];
      std::snprintf(line, sizeof line, "%s not bought %s [%s]: order intent could not be saved - trying again",
                    engine.c_str(), title.c_str(), pick.c_str());
      AppendLog(bot, line);
      return false;
    }
    // Order prices are always written for the long side.
    const std::string price_text = PriceText(long_side ? p : 1 - p, depth.price_decimals);
    filled = PlaceOrder(bot.key_store, slug, long_side, price_text, n, status, &notional);
  }

  double cost = Cents(filled * unit_cost);
  if (!paper && filled > 0) {
    // The exchange's numbers replace the estimate where it gave them.
    if (notional > 0) {
      const double avg = notional / filled;
      cost = Cents(notional + filled * fee_coefficient * avg * (1 - avg));
    } else {
      double held = 0, held_cost = 0;
      if (GetPosition(bot.key_store, slug, held, held_cost) && held_cost > 0 &&
          std::fabs(held - filled) < 0.01)
        cost = Cents(held_cost);
    }
  } else if (!paper && OutcomeUnknown(status)) {
    // The answer is lost; the position says what happened. The ledger holds
    // nothing with shares for this slug (HasActiveBet was false and trade_lock
    // has been held since), so any shares held now are unknown to it.
    double held = 0, held_cost = 0;
    const PositionRead read = ReadPosition(bot.key_store, slug, held, held_cost);
    if (read == PositionRead::kHeld) {
      filled = held;
      // A position without a readable cost keeps the estimate at the order's price.
      cost = held_cost > 0 ? Cents(held_cost) : Cents(filled * unit_cost);
    } else if (read == PositionRead::kUnreadable && HasBetIntent(bot, slug)) {
      // Nobody can tell yet whether it filled. The intent stays open and blocks
      // the market; the loops read the position again until it answers.
      char line[256];
      std::snprintf(line, sizeof line, "%s order unconfirmed %s [%s] (HTTP %ld) - checking the position",
                    engine.c_str(), title.c_str(), pick.c_str(), static_cast<long>(status));
      AppendLog(bot, line);
      return false;
    }
  }

  const double price = filled > 0 ? std::min(cost / filled, p) : depth.best_price;
  const double fee = Cents(filled * fee_coefficient * price * (1 - price));
  const double now = WallNow();

  Bet bet;
  bet.engine = engine;
  bet.mode = mode;
  bet.title = title;
  bet.pick = pick;
  bet.long_side = long_side;
  bet.price = price;
  bet.filled = filled;
  bet.cost = cost;
  bet.fee = fee;
  bet.ts = now;
  bet.end = end;
  bet.retry_at = filled == 0 ? now + retry_seconds : 0;

  bool saved;
  {
    // The bet and the cash it took land in the same save.
    std::unique_lock<std::mutex> g(bot.state_lock);
    if (paper) bot.paper_cash -= cost;
    else bot.live_balance -= cost;
    bot.bets[slug] = bet;
    saved = SaveStateAndUnlock(bot, g);
  }

  if (!paper && filled > 0) ReportLiveFill(FillReportBody(slug, bet));

  if (filled != 0) {
    AppendLog(bot, BoughtLine(paper, bet));
  } else {
    char line[256];
    std::snprintf(line, sizeof line, "%s no fill %s [%s] (HTTP %ld) - trying again",
                  engine.c_str(), title.c_str(), pick.c_str(), static_cast<long>(status));
    AppendLog(bot, line);
  }
  // Cleared only now: a program stopped before this point finds the bet in
  // the ledger at its next start and checks that its line is in the log.
  if (!paper) ClearBetIntent(bot, slug, saved || filled == 0);
  return filled > 0;
}

}  // namespace vq
