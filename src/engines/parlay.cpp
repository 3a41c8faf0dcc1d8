// Parlay engine and parlay settlement.
//
// Index
// [SECTION] Timings, key, cost, formatting
// [SECTION] Candidate legs
// [SECTION] Exchange steps: combination, request for quotes, quotes, position
// [SECTION] RunParlayEngine
// [SECTION] ResolveParlayIntents
// [SECTION] SettleParlays
//
// An attempt goes: legs chosen -> attempt remembered in parlay_attempts ->
// combination created -> request for quotes -> quotes polled -> quote accepted
// (or the request cancelled) -> position checked -> Parlay booked. Failures
// before acceptance end the attempt without a log line; the remembered key
// keeps the same legs from being tried again for 300 s. The engine does not
// take trade_lock: it shares the live cash with bet execution only through
// live_balance, which it lowers under state_lock after a purchase.
//
// From just before the acceptance until the parlay is booked and saved, an
// intent record on disk (vq_intents.json) names the combination and the quote.
// The position of a combination can show up seconds after the acceptance, and
// the program can die in between; either way the intent stays open and
// ResolveParlayIntents settles it on later passes: the combination's shares
// are booked, a quote the exchange reports as not accepted drops it with the
// "not filled" line, and anything unclear leaves it open.
#include "engines/parlay.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "app/bot.h"
#include "app/notify.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "exchange/account.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "exchange/market_data.h"
#include "exchange/signed_request.h"
#include "store/activity_log.h"
#include "store/intents.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Timings, key, cost, formatting
//-----------------------------------------------------------------------------

namespace {

// Seconds a combination of legs is remembered after an attempt.
constexpr double kAttemptMemorySeconds = 300;
// Quotes at or above this price are never taken (no room left to win).
constexpr double kQuotePriceCeiling = 0.97;
// Cash kept back from every purchase.
constexpr double kCashReserve = 0.25;

std::mutex g_timings_lock;
ParlayTimings g_timings;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

void SleepSeconds(double seconds) {
  SleepUntil(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds)));
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// No answer, or a server error: the acceptance may have gone through anyway.
bool OutcomeUnknown(int status) { return status == 0 || (status >= 500 && status <= 599); }

Json ParseOrDiscard(const std::string& body) {
  return Json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

// A text member, or empty when it is missing or not text.
std::string TextOrEmpty(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string LegNames(const std::vector<Leg>& legs) {
  std::string names;
  for (size_t i = 0; i < legs.size(); ++i) names += (i ? " + " : "") + legs[i].name;
  return names;
}

}  // namespace

ParlayTimings CurrentParlayTimings() {
  std::lock_guard<std::mutex> g(g_timings_lock);
  return g_timings;
}

void SetParlayTimings(const ParlayTimings& timings) {
  std::lock_guard<std::mutex> g(g_timings_lock);
  g_timings = timings;
}

void ResetParlayTimings() { SetParlayTimings(ParlayTimings{}); }

std::string ParlayKey(const std::vector<Leg>& legs) {
  std::vector<std::string> parts;
  for (const Leg& leg : legs) parts.push_back(leg.slug + ":" + (leg.long_side ? "1" : "0"));
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const std::string& p : parts) key += p + "|";
  return key;
}

double ParlayCost(double quantity, double price) {
  const double q = 1 - price;
  const double fee = quantity * price * (0.06 * q * q * q * q + 0.0695 * q);
  return std::round((fee + quantity * price) * 100) / 100;
}

//-----------------------------------------------------------------------------
// [SECTION] Candidate legs
//-----------------------------------------------------------------------------

namespace {

// One leg per game whose first time-matching "fav" band also holds one side's
// price, in games order; games already in an open parlay are left out.
std::vector<Leg> CandidateLegs(const Json& rules, const std::vector<Json>& games,
                               const std::set<std::string>& taken) {
  const Json& bands = FavBandList(rules);
  const double max_spread = ReadSportsRules(rules).max_spread;
  std::vector<Leg> legs;
  for (const Json& g : games) {
    const std::string slug = g.at("slug").get<std::string>();
    if (taken.count(slug)) continue;
    const std::string sport = g.at("sport").get<std::string>();
    const double mins = g.at("mins").get<double>();
    for (const Json& entry : bands) {
      const FavBand band = ReadFavBand(entry);  // read only when the search reaches it
      if (band.sport != sport || !(mins >= band.min_minutes) || !(mins < band.max_minutes)) continue;
      // Only the first band that fits the game's time is looked at.
      const OrderBook book = GetBookTop(slug);
      if (book.ok && book.long_ask >= 0 && book.short_ask >= 0 &&
          book.long_ask + book.short_ask - 1 <= max_spread + 1e-9) {
        Leg leg;
        leg.slug = slug;
        leg.won = -1;
        if (band.lo <= book.long_ask && book.long_ask < band.hi) {
          leg.name = g.at("long_name").get<std::string>();
          leg.long_side = true;
          leg.price = book.long_ask;
          legs.push_back(std::move(leg));
        } else if (band.lo <= book.short_ask && book.short_ask < band.hi) {
          leg.name = g.at("short_name").get<std::string>();
          leg.long_side = false;
          leg.price = book.short_ask;
          legs.push_back(std::move(leg));
        }
      }
      break;
    }
  }
  return legs;
}

//-----------------------------------------------------------------------------
// [SECTION] Exchange steps
//-----------------------------------------------------------------------------

// POST /v1/combos; the combination's id (else its symbol), empty on failure.
std::string CreateCombo(KeyStore& key, const std::vector<Leg>& legs) {
  Json body = Json::object();
  body["legs"] = Json::array();
  for (const Leg& leg : legs)
    body["legs"].push_back({{"side", leg.long_side ? "SIDE_BUY" : "SIDE_SELL"}, {"symbol", leg.slug}});
  HttpResponse r = SignedRequest(key, "POST", exchange_index::kCombosPath, body);
  if (!Is2xx(r.status)) return {};
  Json answer = ParseOrDiscard(r.body);
  const Json& combo = answer.is_object() && answer.contains("combo") ? answer["combo"] : answer;
  std::string id = TextOrEmpty(combo, "id");
  return id.empty() ? TextOrEmpty(combo, "symbol") : id;
}

// POST /v1/rfqs for `stake` dollars; the request's id, empty on failure.
std::string RequestQuotes(KeyStore& key, const std::string& combo_id, double stake) {
  Json body = Json::object();
  body["cashOrderQty"] = Format("%.4f", stake);
  body["restRemainder"] = false;
  body["symbol"] = combo_id;
  HttpResponse r = SignedRequest(key, "POST", exchange_index::kRfqsPath, body);
  if (!Is2xx(r.status)) return {};
  return TextOrEmpty(ParseOrDiscard(r.body), "rfqId");
}

struct Quote {
  std::string id;
  double price = 0;
  double quantity = 0;
};

// One read of the quotes: `held` becomes the cheapest acceptable quote seen so
// far (a later one replaces it only when strictly cheaper). An unreadable
// answer is a read without quotes.
void ReadQuotes(KeyStore& key, const std::string& rfq_id, std::optional<Quote>& held) {
  HttpResponse r = SignedRequest(key, "GET", exchange_index::RfqQuotesPath(rfq_id));
  if (!Is2xx(r.status)) return;
  Json answer = ParseOrDiscard(r.body);
  if (!answer.is_object()) return;
  auto it = answer.find("quotes");
  if (it == answer.end() || !it->is_array()) return;
  for (const Json& q : *it) {
    if (!q.is_object()) continue;
    std::string status = TextOrEmpty(q, "status");
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const double price = JsonNumberOr(q, "buyPrice", 0);
    const double quantity = JsonNumberOr(q, "buyQtyDecimal", 0);
    const std::string id = TextOrEmpty(q, "id");
    if (status.find("ACTIVE") == std::string::npos || !(price > 0) ||
        !(price < kQuotePriceCeiling) || !(quantity > 0) || id.empty())
      continue;
    if (!held || price < held->price) held = Quote{id, price, quantity};
  }
}

void CancelQuotes(KeyStore& key, const std::string& rfq_id) {
  SignedRequest(key, "DELETE", exchange_index::RfqCancelPath(rfq_id));
}

// What the exchange says about one quote of a request, for an acceptance
// whose position has not shown up.
enum class QuoteFate {
  kUnknown,    // no readable answer, or the quote is not listed
  kAccepted,   // accepted (or filled): the position is still to come
  kNotFilled,  // active, cancelled, expired or refused: it was not bought
};

QuoteFate ReadQuoteFate(KeyStore& key, const std::string& rfq_id, const std::string& quote_id) {
  HttpResponse r = SignedRequest(key, "GET", exchange_index::RfqQuotesPath(rfq_id));
  if (!Is2xx(r.status)) return QuoteFate::kUnknown;
  Json answer = ParseOrDiscard(r.body);
  if (!answer.is_object()) return QuoteFate::kUnknown;
  auto it = answer.find("quotes");
  if (it == answer.end() || !it->is_array()) return QuoteFate::kUnknown;
  for (const Json& q : *it) {
    if (TextOrEmpty(q, "id") != quote_id) continue;
    std::string status = TextOrEmpty(q, "status");
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (status.empty()) return QuoteFate::kUnknown;
    // "QUOTE_STATUS_ACCEPTED" or plain "ACCEPTED"; a text that merely
    // contains the word ("UNFILLED", "NOT_ACCEPTED") is not an acceptance.
    const std::string prefix = "QUOTE_STATUS_";
    if (status.compare(0, prefix.size(), prefix) == 0) status.erase(0, prefix.size());
    if (status == "ACCEPTED" || status == "FILLED" || status == "PARTIALLY_FILLED" || status == "EXECUTED")
      return QuoteFate::kAccepted;
    return QuoteFate::kNotFilled;
  }
  return QuoteFate::kUnknown;
}

// Clears the combination's intent once its outcome is recorded (the parlay
// saved and its line written, or known not filled). Takes state_lock itself.
void ClearParlayIntent(Bot& bot, const std::string& id, bool recorded) {
  if (!recorded) return;
  std::unique_lock<std::mutex> g(bot.state_lock);
  if (bot.parlay_intents.erase(id)) SaveIntentsAndUnlock(bot, g);
}

std::string ParlayBoughtLine(const std::string& names, const Parlay& p) {
  return Format("PARLAY BOUGHT [%s] %g @ %.0fc cost $%.2f", names.c_str(), p.filled, p.price * 100, p.cost);
}

// Shares of the combination held now: |netPositionDecimal| (else |netPosition|)
// of its entry in the "positions" object of whichever page holds it; 0 when
// there is none or no answer.
double ComboPosition(KeyStore& key, const std::string& combo_id) {
  double shares = 0;
  WalkPositionPages(key, 0, [&](const Json& positions) {
    if (!positions.is_object()) return PageVisit::kUnreadable;
    auto entry = positions.find(combo_id);
    if (entry == positions.end()) return PageVisit::kNext;
    shares = std::fabs(JsonNumberOr(*entry, "netPositionDecimal", JsonNumberOr(*entry, "netPosition", 0)));
    return PageVisit::kFound;
  });
  return shares;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] RunParlayEngine
//-----------------------------------------------------------------------------

void RunParlayEngine(Bot& bot, const std::vector<Json>& games) {
  const Json rules = CopyRules(bot);
  const ParlayRules pr = ReadParlayRules(rules);
  const ParlayTimings timing = CurrentParlayTimings();

  // Games already in an open parlay, and the cap on open parlays.
  // An accepted quote not yet booked counts as open: it may well be a parlay.
  std::set<std::string> taken;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    int open = 0;
    for (const auto& [id, parlay] : bot.parlays) {
      if (!(parlay.filled > 0) || !parlay.result.empty()) continue;
      ++open;
      for (const Leg& leg : parlay.legs) taken.insert(leg.slug);
    }
    for (const auto& [id, intent] : bot.parlay_intents) {
      if (bot.parlays.count(id)) continue;
      ++open;
      for (const Leg& leg : intent.legs) taken.insert(leg.slug);
    }
    if (open >= pr.max_open) return;
  }

  const double cash = AccountCash(bot, "live");
  const double stake = std::min(cash - kCashReserve, std::max(bot.settings.bet.load() * 0.5, 1.0));
  if (!(stake >= 1)) return;

  std::vector<Leg> legs = CandidateLegs(rules, games, taken);
  if (static_cast<long long>(legs.size()) < pr.min_legs) return;
  std::stable_sort(legs.begin(), legs.end(),
                   [](const Leg& a, const Leg& b) { return a.price > b.price; });
  if (pr.max_legs >= 0 && legs.size() > static_cast<size_t>(pr.max_legs)) legs.resize(pr.max_legs);

  const std::string key = ParlayKey(legs);
  const std::string names = LegNames(legs);
  double product = 1;
  for (const Leg& leg : legs) product *= leg.price;

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    const double now = WallNow();
    for (auto it = bot.parlay_attempts.begin(); it != bot.parlay_attempts.end();)
      it = now - it->second > kAttemptMemorySeconds ? bot.parlay_attempts.erase(it) : std::next(it);
    if (bot.parlay_attempts.count(key)) return;
    bot.parlay_attempts[key] = now;  // remembered whatever happens next
  }
  const double max_price = (1 + pr.max_markup) * product;

  const std::string combo_id = CreateCombo(bot.key_store, legs);
  if (combo_id.empty()) return;
  const std::string rfq_id = RequestQuotes(bot.key_store, combo_id, stake);
  if (rfq_id.empty()) return;

  // Poll: a quote found early is held a little longer, so a cheaper one that
  // arrives meanwhile can replace it.
  std::optional<Quote> held;
  const auto t0 = std::chrono::steady_clock::now();
  while (SecondsSince(t0) < timing.give_up_s) {
    ReadQuotes(bot.key_store, rfq_id, held);
    if (held && SecondsSince(t0) > timing.hold_after_s) break;
    SleepSeconds(timing.poll_every_s);
  }

  if (!held || held->price > max_price + 1e-9 ||
      held->quantity * held->price > cash - kCashReserve) {
    CancelQuotes(bot.key_store, rfq_id);
    return;
  }
  // The intent goes to disk before the acceptance; without it, no acceptance.
  bool recorded = IntentRecordEnabled();
  const double accepted_at = WallNow();
  if (recorded) {
    ParlayIntent intent;
    intent.rfq_id = rfq_id;
    intent.quote_id = held->id;
    intent.legs = legs;
    intent.price = held->price;
    intent.qty = held->quantity;
    intent.ts = accepted_at;
    std::unique_lock<std::mutex> g(bot.state_lock);
    bot.parlay_intents[combo_id] = intent;
    if (!SaveIntentsAndUnlock(bot, g)) {
      g.lock();
      bot.parlay_intents.erase(combo_id);
      recorded = false;
    }
  }
  if (!recorded && IntentRecordEnabled()) {
    CancelQuotes(bot.key_store, rfq_id);
    return;
  }

  HttpResponse accepted =
      SignedRequest(bot.key_store, "PUT", exchange_index::RfqAcceptQuotePath(rfq_id, held->id),
                    Json{{"acceptedSide", "SIDE_BUY"}});
  if (!Is2xx(accepted.status)) {
    CancelQuotes(bot.key_store, rfq_id);
    // A refusal is final; a lost answer is settled later by the intent.
    ClearParlayIntent(bot, combo_id, recorded && !OutcomeUnknown(accepted.status));
    return;
  }

  SleepSeconds(timing.position_wait_s);
  const double quantity = ComboPosition(bot.key_store, combo_id);
  if (!(quantity > 0)) {
    // Not there yet (or not readable): with the intent open, later passes
    // book it when it shows up or drop it once the exchange says it was not
    // filled. Without one, this is all the program will ever know.
    if (!recorded) AppendLog(bot, "PARLAY not filled [" + names + "]");
    return;
  }

  Parlay p;
  p.id = combo_id;
  p.legs = legs;
  p.price = held->price;
  p.filled = quantity;
  p.cost = ParlayCost(quantity, p.price);
  p.ts = accepted_at;
  bool saved;
  {
    std::unique_lock<std::mutex> g(bot.state_lock);
    bot.live_balance -= p.cost;
    bot.parlays[p.id] = p;
    saved = SaveStateAndUnlock(bot, g);
  }
  AppendLog(bot, ParlayBoughtLine(names, p));
  NotifyParlay("fill", ParlayBoughtLine(names, p), p.cost, 0);
  ClearParlayIntent(bot, combo_id, saved);
}

//-----------------------------------------------------------------------------
// [SECTION] ResolveParlayIntents
//-----------------------------------------------------------------------------

void ResolveParlayIntents(Bot& bot) {
  std::vector<std::pair<std::string, ParlayIntent>> open;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    for (const auto& [id, intent] : bot.parlay_intents) open.emplace_back(id, intent);
  }
  for (const auto& entry : open) {
    const std::string& id = entry.first;  // plain names: the booking lambda below uses them
    const ParlayIntent& intent = entry.second;
    const std::string names = LegNames(intent.legs);
    Parlay booked;
    bool saved = false;
    {
      std::unique_lock<std::mutex> g(bot.state_lock);
      auto it = bot.parlays.find(id);
      if (it != bot.parlays.end() && it->second.filled > 0) {
        booked = it->second;
        saved = SaveStateAndUnlock(bot, g);
      }
    }
    if (booked.filled > 0) {
      // Booked and saved already; the program stopped before the intent was
      // cleared, maybe before the line was written.
      const std::string line = ParlayBoughtLine(names, booked);
      if (CountLogMessages(line) == 0) AppendLog(bot, line);
      ClearParlayIntent(bot, id, saved);
      continue;
    }
    const double age = WallNow() - intent.ts;
    // Never resolved in a day (no readable positions, or a quote the exchange
    // no longer lists): kept aside and no longer counted as open.
    auto give_up = [&] {
      if (age < kIntentGiveUpSeconds) return;
      const std::string copy = SetIntentAside(Json{{id, Json::parse(ParlayIntentText(intent))}}.dump());
      AppendLog(bot, "PARLAY unresolved after 24 h [" + names +
                         "] - no longer checked, see the exchange's positions (" +
                         (copy.empty() ? std::string("no copy kept") : copy) + ")");
      ClearParlayIntent(bot, id, true);
    };
    double quantity = 0, position_cost = 0;
    const PositionRead read = ReadPosition(bot.key_store, id, quantity, position_cost);
    if (read == PositionRead::kUnreadable) {
      give_up();
      continue;
    }
    // Books the combination with `shares` at the quote's price. The balance is
    // not lowered: the exchange's buying power shows the spend already and
    // the next read brings it in.
    auto book = [&](double shares) {
      Parlay p;
      p.id = id;
      p.legs = intent.legs;
      p.price = intent.price;
      p.filled = shares;
      p.cost = ParlayCost(shares, p.price);
      p.ts = intent.ts;
      bool saved_now;
      {
        std::unique_lock<std::mutex> g(bot.state_lock);
        bot.parlays[p.id] = p;
        saved_now = SaveStateAndUnlock(bot, g);
      }
      AppendLog(bot, ParlayBoughtLine(names, p));
      NotifyParlay("fill", ParlayBoughtLine(names, p), p.cost, 0);
      ClearParlayIntent(bot, id, saved_now);
    };
    if (read == PositionRead::kHeld) {
      book(quantity);
      continue;
    }
    // No position: the exchange's word on the quote decides, once no
    // acceptance can still be on its way.
    if (age < kIntentSettleSeconds) continue;
    const QuoteFate fate = ReadQuoteFate(bot.key_store, intent.rfq_id, intent.quote_id);
    if (fate == QuoteFate::kAccepted && age >= kParlayPositionWaitSeconds) {
      // Accepted long ago and still not among the positions (the combination
      // may have settled while the program was stopped): the quote's shares
      // were bought, and settlement goes by the legs.
      book(intent.qty);
      continue;
    }
    if (fate != QuoteFate::kNotFilled) {
      give_up();
      continue;
    }
    AppendLog(bot, "PARLAY not filled [" + names + "]");
    ClearParlayIntent(bot, id, true);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] SettleParlays
//-----------------------------------------------------------------------------

void SettleParlays(Bot& bot) {
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    for (const auto& [id, parlay] : bot.parlays)
      if (parlay.filled > 0 && parlay.result.empty()) open.push_back(id);
  }

  for (const std::string& id : open) {
    Parlay p;
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      auto it = bot.parlays.find(id);
      if (it == bot.parlays.end()) continue;
      p = it->second;
    }

    for (Leg& leg : p.legs) {
      if (leg.won >= 0) continue;
      double value = -1;
      if (!GetSettlement(leg.slug, value)) continue;
      if (value == 1)
        leg.won = leg.long_side ? 1 : 0;
      else if (value == 0)
        leg.won = leg.long_side ? 0 : 1;
    }

    bool lost = false, all_won = true;
    for (const Leg& leg : p.legs) {
      lost = lost || leg.won == 0;
      all_won = all_won && leg.won == 1;
    }
    bool settled = false;
    if (lost) {
      p.result = "LOSS";
      p.pnl = std::round((0 - p.cost) * 100) / 100;
      settled = true;
    } else if (all_won) {
      p.result = "WIN";
      p.pnl = std::round((p.filled - p.cost) * 100) / 100;
      settled = true;
    }

    std::string line;
    double day_before = 0;
    {
      std::unique_lock<std::mutex> g(bot.state_lock);
      auto it = bot.parlays.find(id);
      // A parlay removed or settled meanwhile is left as it is.
      if (it == bot.parlays.end() || !it->second.result.empty()) continue;
      it->second = p;
      if (settled) {
        day_before = bot.day_live;
        bot.day_live += p.pnl;
        char buf[161];
        std::snprintf(buf, sizeof buf, "PARLAY SETTLED %s %d legs %s$%.2f", p.result.c_str(),
                      static_cast<int>(p.legs.size()), p.pnl >= 0 ? "+" : "-", std::fabs(p.pnl));
        line = buf;
      }
      SaveStateAndUnlock(bot, g);
    }
    if (!line.empty()) {
      AppendLog(bot, line);
      NotifyParlay("settlement", line, p.cost, p.pnl);
      NoteDayResult("live", day_before, day_before + p.pnl, bot.settings.day_stop.load());
    }
  }
}

}  // namespace vq
