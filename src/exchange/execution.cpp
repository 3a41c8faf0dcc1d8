// Bet execution: one purchase of one side of one market, paper or live.
//
// Index
// [SECTION] Helpers: cents, share counts, the order's price text
// [SECTION] Intent resolution
// [SECTION] ExecuteBet
//
// A paper bet fills every share it can afford at the best offer (velquor-replay
// can have it fill level by level instead: SetPaperFills); a live bet is one
// immediate-or-cancel order at the engine's limit. Either way the outcome
// is one record in `bets` under the slug, one state-file write and one
// activity-log line (a market with nothing within the limit only gets an
// in-memory no-fill marker).
//
// An order whose answer never came (status 0) or came back as a server error
// (5xx) may still have filled on the exchange, even after its gateway gave up.
// Counting it as unfilled would lose a real position from the ledger and, once
// the marker expired, buy the same market a second time. So before a live
// order goes out, an intent record naming the market is written to disk
// (vq_intents.json); it is cleared once the bet is booked and the state file
// saved, or once the order is known to have filled nothing: a definite answer,
// or no shares long enough after the order that none of it can still arrive
// (kIntentSettleSeconds). Until then the market stays blocked, in this run and
// after a restart, and ResolveBetIntent reads the position again.
//
// The account may hold the market already: bought by hand on the exchange's
// website, or by a second copy of the program. The intent therefore records
// the position just before the order, and only the increase on the order's
// side is booked as its fill. That read runs beside the balance and book reads
// every purchase makes anyway, with a short time-out, so it costs a crypto
// window no time while the exchange answers normally; a late answer is never
// used. Without it no order goes out: after a lost answer nobody could tell
// which shares are ours. Nor does one go out while the account holds the
// other side of the market, since the exchange reports one net figure per
// market and a fill would vanish into it. (An intent written before the
// position was recorded stays open, blocking its market, while shares are
// held that it may have bought.)
//
// What a filled order cost is what the exchange charged: after the order the
// position is read once more, and when its increase is the order's filled
// shares, the increase of its cost is booked. The executions' prices are the
// fallback. A short buy's "lastPx" may be written for either side; the fee
// (coefficient x q x (1 - q)) is the same in both readings, the price is not,
// so the reading comes from what a checked fill showed, else from the one in
// which every fill lies within the limit, else from the one nearer the book's
// best price.
#include "exchange/execution.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "app/notify.h"
#include "base/clock.h"
#include "exchange/account.h"
#include "exchange/exchange_index.h"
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

// Seconds the position read before an order may take. It runs beside the
// balance and book reads, so a normal answer adds nothing to the purchase.
constexpr long kPriorReadSeconds = 5;

// Seconds the position read after a filled order may take, all pages.
constexpr long kAfterFillReadSeconds = 10;

// How an order's fills are valued on the side bought. Long buys: "lastPx" as
// written. Short buys: as written (the exchange wrote it for the side bought)
// or mirrored (written for the long side, the side bought pays 1 - lastPx).
enum Terms { kTermsUnknown = 0, kTermsAsWritten = 1, kTermsMirrored = 2 };

// An order's fills in both readings. A fill without a price is valued at the
// limit on the side bought.
struct Charged {
  double as_written = 0, mirrored = 0;   // dollars before fees
  bool written_fits = true, mirrored_fits = true;  // every fill within the limit
  double first_written = -1, first_mirrored = -1;  // the first fill's price
  double fee = 0;                        // charged per fill, in cents
  double Notional(int terms) const { return terms == kTermsMirrored ? mirrored : as_written; }
};

Charged ChargedOf(const OrderAnswer& answer, bool long_side, double limit, double fee_coefficient) {
  Charged c;
  double fee_base = 0;
  for (const OrderFill& f : answer.fills) {
    const double written = f.px > 0 ? f.px : limit;
    const double mirrored = f.px > 0 && !long_side ? 1 - f.px : written;
    c.as_written += f.shares * written;
    c.mirrored += f.shares * mirrored;
    c.written_fits = c.written_fits && written <= limit + 1e-9;
    c.mirrored_fits = c.mirrored_fits && mirrored <= limit + 1e-9;
    if (c.first_written < 0) {
      c.first_written = written;
      c.first_mirrored = mirrored;
    }
    fee_base += f.shares * written * (1 - written);  // the same for 1 - written
  }
  c.fee = Cents(fee_coefficient * fee_base);
  return c;
}

// The reading of a short buy's fills: what a checked fill showed, else the one
// in which every fill lies within the limit, else the one whose first fill is
// nearer the best price the book offered just before (as written when equal).
int TermsOf(const Charged& c, bool long_side, double best_price, int known) {
  if (long_side) return kTermsAsWritten;
  if (known != kTermsUnknown) return known;
  if (c.written_fits != c.mirrored_fits) return c.written_fits ? kTermsAsWritten : kTermsMirrored;
  return std::fabs(c.first_mirrored - best_price) < std::fabs(c.first_written - best_price) ? kTermsMirrored
                                                                                             : kTermsAsWritten;
}

// A short fill whose cost the position has shown tells the reading when only
// one of the two comes to that cost.
void LearnTerms(Bot& bot, const Charged& c, double cost) {
  const bool written = std::fabs(Cents(c.as_written + c.fee) - cost) < 0.005;
  const bool mirrored = std::fabs(Cents(c.mirrored + c.fee) - cost) < 0.005;
  if (written != mirrored) bot.last_px_terms.store(written ? kTermsAsWritten : kTermsMirrored);
}

// What a position read after an order says about that order's own fill.
struct OwnFill {
  enum What {
    kUnknown,    // the positions could not be read
    kNone,       // no increase on the order's side
    kShares,     // `shares` of the order's side bought, at `cost` dollars
    kAmbiguous,  // shares held now, but the holding before the order is unknown
  } what = kUnknown;
  double shares = 0;
  double cost = 0;
  double held = 0;  // shares of the order's side held now
  bool from_position = false;  // `cost` is the position's cost increase, not an estimate
};

OwnFill OwnFillOf(const BetIntent& intent, PositionRead read, double net_now, double cost_now) {
  OwnFill f;
  if (read == PositionRead::kUnreadable) return f;
  const double side = intent.long_side ? 1 : -1;
  if (read != PositionRead::kHeld) net_now = cost_now = 0;
  f.held = std::max(0.0, side * net_now);
  if (!intent.prior_known) {
    f.what = f.held > 0 ? OwnFill::kAmbiguous : OwnFill::kNone;
    return f;
  }
  const double increase = side * (net_now - intent.prior_net);
  if (!(increase > 1e-9)) {
    f.what = OwnFill::kNone;
    return f;
  }
  // One order never brings more than it asked for; more means someone else
  // bought too, and the position's cost no longer tells this order's part.
  const double p = intent.limit;
  const double estimate_unit = p + intent.fee_coefficient * p * (1 - p);
  f.what = OwnFill::kShares;
  f.shares = intent.qty > 0 ? std::min(increase, intent.qty) : increase;
  const double cost_increase = cost_now - intent.prior_cost;
  const bool same_side_before = side * intent.prior_net >= 0;
  f.from_position = same_side_before && increase <= f.shares && cost_increase > 0;
  f.cost = f.from_position ? Cents(cost_increase) : Cents(f.shares * estimate_unit);
  return f;
}

std::string BoughtLine(bool paper, const Bet& bet) {
  char line[256];
  std::snprintf(line, sizeof line, "%s%s BOUGHT %s [%s] %g @ %.0fc cost $%.2f", paper ? "PAPER " : "",
                bet.engine.c_str(), bet.title.c_str(), bet.pick.c_str(), bet.filled, bet.price * 100,
                bet.cost);
  return line;
}

// "<ENGINE> <what> <title> [<pick>] <tail>", cut to 255 characters.
std::string IntentLine(const BetIntent& intent, const char* what, const std::string& tail) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %s %s [%s] %s", intent.engine.c_str(), what, intent.title.c_str(),
                intent.pick.c_str(), tail.c_str());
  return line;
}

// A bet record naming what the intent's order was for (no shares yet).
Bet BetOfIntent(const BetIntent& intent) {
  Bet bet;
  bet.engine = intent.engine;
  bet.mode = intent.mode;
  bet.title = intent.title;
  bet.pick = intent.pick;
  bet.long_side = intent.long_side;
  bet.end = intent.end;
  return bet;
}

// Shares held after a lost answer, with the holding before the order unknown
// (an intent written before the position was recorded): which of them this
// order bought cannot be told. Nothing is booked and the activity log says so,
// once a run; the intent stays open, so the market stays blocked, also after a
// restart, until no shares of the side are held or the intent is given up.
void NotBookedUnclear(Bot& bot, const std::string& slug, double held) {
  BetIntent intent;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    auto it = bot.bet_intents.find(slug);
    if (it == bot.bet_intents.end() || it->second.unclear_logged) return;
    it->second.unclear_logged = true;
    intent = it->second;
  }
  char tail[160];
  std::snprintf(tail, sizeof tail,
                "%g shares held, the position before the order is unknown - not booked, check the exchange",
                held);
  AppendLog(bot, IntentLine(intent, "order unconfirmed", tail));
}

// An intent the positions have not resolved for kIntentGiveUpSeconds: kept
// aside in a file of its own and dropped, so it blocks nothing any more.
void GiveUpBetIntent(Bot& bot, const std::string& slug, const BetIntent& intent) {
  const std::string copy = SetIntentAside(Json{{slug, Json::parse(BetIntentText(intent))}}.dump());
  AppendLog(bot, IntentLine(intent, "order unresolved", "after 24 h - no longer checked, see the exchange's positions (" +
                                                          (copy.empty() ? std::string("no copy kept") : copy) + ")"));
  ClearBetIntent(bot, slug, true);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Paper fills level by level
//-----------------------------------------------------------------------------

namespace {

std::atomic<PaperFills> g_paper_fills{PaperFills::kBestPrice};
std::atomic<PublicAnswerSource> g_paper_book_reader{nullptr};

// The book a paper purchase meets.
BookDepth PaperBookDepth(const std::string& slug, bool long_side, double limit) {
  PublicAnswerSource reader = g_paper_book_reader.load();
  if (!reader) return GetBookDepth(slug, long_side, limit);
  const HttpResponse answer = reader("gateway", exchange_index::MarketBookPath(slug));
  return BookDepthOf(PublicAnswerJson(answer), answer.status, long_side, limit);
}

// A paper order filled level by level.
struct LevelFill {
  int32_t shares = 0;
  double notional = 0;  // dollars before fees
  double fee = 0;       // dollars, rounded to cents as an order's executions are charged
};

// The whole shares an order takes from `levels` (price, quantity; all within
// the limit), cheapest first, each at its own price: as many as `money` pays
// for with the fee per share, and at most `most`. The fee is summed over the
// executions, one per level, and rounded once, as a live order's is.
LevelFill WalkLevels(std::vector<std::pair<double, double>> levels, double money, int32_t most,
                     double fee_coefficient) {
  std::stable_sort(levels.begin(), levels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto unit_cost = [&](double q) { return q + fee_coefficient * q * (1 - q); };
  // Shares the money pays for, a level at a time (a part of the last one).
  double afford = 0, left = money;
  for (const auto& [price, qty] : levels) {
    if (!(qty > 0)) continue;
    const double take = std::min(qty, std::max(0.0, left) / unit_cost(price));
    afford += take;
    left -= take * unit_cost(price);
    if (take < qty) break;
  }
  LevelFill fill;
  fill.shares = std::min(ShareCount(std::floor(afford)), most);
  double wanted = fill.shares, fee_base = 0;
  for (const auto& [price, qty] : levels) {
    if (!(wanted > 0)) break;
    if (!(qty > 0)) continue;
    const double take = std::min(qty, wanted);
    fill.notional += take * price;
    fee_base += take * price * (1 - price);
    wanted -= take;
  }
  fill.fee = Cents(fee_coefficient * fee_base);
  return fill;
}

}  // namespace

void SetPaperFills(PaperFills fills) { g_paper_fills.store(fills); }
void SetPaperBookReader(PublicAnswerSource reader) { g_paper_book_reader.store(reader); }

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

  double held = 0, held_cost = 0, net = 0;
  const PositionRead read = ReadPosition(bot.key_store, slug, held, held_cost, &net);
  const OwnFill own = OwnFillOf(intent, read, net, held_cost);
  const double age = WallNow() - intent.ts;

  if (own.what == OwnFill::kUnknown || own.what == OwnFill::kNone) {
    if (own.what == OwnFill::kNone && age >= kIntentSettleSeconds) {
      // Nothing filled, and nothing of the order can arrive any more.
      AppendLog(bot, IntentLine(intent, "no fill", "(order not found on the exchange) - trying again"));
      ClearBetIntent(bot, slug, true);
    } else if (own.what == OwnFill::kUnknown && age >= kIntentGiveUpSeconds) {
      GiveUpBetIntent(bot, slug, intent);
    }
    // Otherwise it stays open and the market stays blocked.
    return;
  }
  if (own.what == OwnFill::kAmbiguous) {
    if (age >= kIntentGiveUpSeconds) GiveUpBetIntent(bot, slug, intent);
    else NotBookedUnclear(bot, slug, own.held);
    return;
  }

  // The order filled: book its part of the position as the bet it was meant
  // to be. The balance is not lowered here; the exchange's buying power
  // already shows the spend and the next read brings it in.
  Bet bet = BetOfIntent(intent);
  bet.filled = own.shares;
  bet.cost = own.cost;
  bet.price = std::min(bet.cost / bet.filled, intent.limit);
  bet.fee = Cents(bet.filled * intent.fee_coefficient * bet.price * (1 - bet.price));
  bet.ts = intent.ts;
  bool saved;
  {
    std::unique_lock<std::mutex> g(bot.state_lock);
    bot.bets[slug] = bet;
    saved = SaveStateAndUnlock(bot, g);
  }
  ReportLiveFill(FillReportBody(slug, bet));
  AppendLog(bot, BoughtLine(false, bet));
  NotifyFill(bet, BoughtLine(false, bet));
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

  // Live: the position before the order, read beside the balance and book
  // reads (see the top of this file).
  struct Prior {
    PositionRead read = PositionRead::kUnreadable;
    double net = 0, cost = 0;
  };
  std::future<Prior> prior_read;
  if (!paper && IntentRecordEnabled()) {
    prior_read = std::async(std::launch::async, [&bot, slug] {
      Prior prior;
      double quantity = 0;
      prior.read = ReadPosition(bot.key_store, slug, quantity, prior.cost, &prior.net, kPriorReadSeconds);
      return prior;
    });
  }

  const double cash = AccountCash(bot, mode);
  const double price_limit = std::max(ask, limit);
  const BookDepth depth =
      paper ? PaperBookDepth(slug, long_side, price_limit) : GetBookDepth(slug, long_side, price_limit);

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
  // Or, filled level by level, as many as the levels' prices allow.
  const bool walk = paper && g_paper_fills.load() == PaperFills::kBookLevels;
  const LevelFill walked =
      walk ? WalkLevels(depth.levels, std::min(budget, bot.settings.bet.load()), n_book, fee_coefficient)
           : LevelFill{};
  const int32_t n = walk ? walked.shares : std::min(n_afford, n_book);
  if (n < 1) return false;

  double filled = 0;
  double fee = 0;
  bool fee_charged = false;  // `fee` is what the executions were charged
  int status = 0;
  BetIntent intent;
  // The position before the order: without it no order goes out, nor while
  // the account holds the other side (see the top of this file).
  Prior prior;
  const bool have_prior = prior_read.valid();
  if (have_prior) {
    prior = prior_read.get();
    const double other_side = long_side ? -prior.net : prior.net;
    const char* why = nullptr;
    char held_text[96];
    if (prior.read == PositionRead::kUnreadable) {
      why = "the position could not be read";
    } else if (other_side > 0) {
      std::snprintf(held_text, sizeof held_text, "the account holds %g shares of the other side", other_side);
      why = held_text;
    }
    if (why) {
      BlockForRetry();
      char line[256];
      std::snprintf(line, sizeof line, "%s not bought %s [%s]: %s - trying again", engine.c_str(), title.c_str(),
                    pick.c_str(), why);
      AppendLog(bot, line);
      return false;
    }
  }
  OrderAnswer answer;
  if (paper) {
    filled = n;
  } else {
    intent.engine = engine;
    intent.mode = mode;
    intent.title = title;
    intent.pick = pick;
    intent.long_side = long_side;
    intent.limit = p;
    intent.qty = n;
    intent.fee_coefficient = fee_coefficient;
    intent.end = end;
    if (have_prior) {
      intent.prior_known = true;  // an unread position sent no order
      intent.prior_net = prior.net;
      intent.prior_cost = prior.read == PositionRead::kHeld ? prior.cost : 0;
    }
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
    filled = PlaceOrder(bot.key_store, slug, long_side, price_text, n, status, nullptr, &answer);
  }

  // A 1..399 answer that could not be read to its end says no more about the
  // fill than a lost one.
  const bool answered = status >= 1 && status <= 399;
  const bool unknown = !paper && (OutcomeUnknown(status) || (answered && !answer.complete));
  double cost = Cents(filled * unit_cost);
  if (walk) {
    // Charged as a live order's executions are.
    cost = Cents(walked.notional + walked.fee);
    fee = walked.fee;
    fee_charged = true;
  }
  if (!paper && filled > 0 && !unknown) {
    // What the exchange charged: the position's increase when it matches the
    // fill, else the executions valued as the top of this file says.
    const Charged charged = ChargedOf(answer, long_side, p, fee_coefficient);
    const int terms = TermsOf(charged, long_side, depth.best_price, bot.last_px_terms.load());
    const double from_fills = Cents(charged.Notional(terms) + charged.fee);
    cost = from_fills;
    fee = charged.fee;
    fee_charged = true;
    if (IntentRecordEnabled()) {
      double held = 0, held_cost = 0, net = 0;
      const PositionRead read =
          ReadPosition(bot.key_store, slug, held, held_cost, &net, kAfterFillReadSeconds);
      const OwnFill own = OwnFillOf(intent, read, net, held_cost);
      if (own.what == OwnFill::kShares && own.from_position && std::fabs(own.shares - filled) < 0.01) {
        cost = own.cost;
        if (!long_side) LearnTerms(bot, charged, cost);
        if (std::fabs(cost - from_fills) >= 0.01 - 1e-9) {
          char line[256];
          std::snprintf(line, sizeof line,
                        "%s cost %s [%s]: the exchange charged $%.2f, the order's prices say $%.2f - booked $%.2f",
                        engine.c_str(), title.c_str(), pick.c_str(), cost, from_fills, cost);
          AppendLog(bot, line);
        }
      }
    }
  } else if (unknown && HasBetIntent(bot, slug)) {
    // The answer is lost or unreadable; the position says what happened, as
    // far as it can yet. The ledger holds nothing with shares for this slug
    // (HasActiveBet was false and trade_lock has been held since).
    filled = 0;
    cost = 0;
    double held = 0, held_cost = 0, net = 0;
    const PositionRead read = ReadPosition(bot.key_store, slug, held, held_cost, &net);
    const OwnFill own = OwnFillOf(intent, read, net, held_cost);
    if (own.what == OwnFill::kShares) {
      filled = own.shares;
      cost = own.cost;
    } else if (own.what == OwnFill::kAmbiguous) {
      NotBookedUnclear(bot, slug, own.held);
      return false;
    } else {
      // Nothing to see yet, or nothing readable: the order may still fill.
      // The intent stays open and blocks the market; the loops read the
      // position again until it shows shares or the order can no longer
      // arrive.
      char line[256];
      std::snprintf(line, sizeof line, "%s order unconfirmed %s [%s] (HTTP %ld) - checking the position",
                    engine.c_str(), title.c_str(), pick.c_str(), static_cast<long>(status));
      AppendLog(bot, line);
      return false;
    }
  } else if (!paper && OutcomeUnknown(status)) {
    // Without an intent record (tests of the old behaviour only), the
    // position read alone decides.
    double held = 0, held_cost = 0;
    if (ReadPosition(bot.key_store, slug, held, held_cost) == PositionRead::kHeld) {
      filled = held;
      cost = held_cost > 0 ? Cents(held_cost) : Cents(filled * unit_cost);
    }
  }

  // Level by level, the price is the average of the executions' prices.
  const double paid = walk && filled > 0 ? walked.notional / filled : p;
  const double price = filled > 0 ? std::min(cost / filled, paid) : depth.best_price;
  if (!fee_charged) fee = Cents(filled * fee_coefficient * price * (1 - price));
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
    NotifyFill(bet, BoughtLine(paper, bet));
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
