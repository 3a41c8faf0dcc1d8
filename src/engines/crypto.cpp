// Crypto up-or-down engine.
//
// Index
// [SECTION] Helpers: slugs, limit price, members
// [SECTION] Market info (event_cache)
// [SECTION] RunCryptoEngine
//
// Each pass visits every (window family, coin) pair of the rules' "crypto"
// member in ascending name order. A pair goes through three phases in each
// window: far from the end (a row with the time left, no request), near the
// betting interval (market info, prices and holding) and inside it (a bet may
// be opened). The long side of a market is "UP", the short side "DOWN".
#include "engines/crypto.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "app/settlement.h"
#include "engines/price_feed.h"
#include "engines/rows.h"
#include "engines/rules.h"
#include "engines/scan.h"
#include "engines/sports.h"
#include "exchange/exchange_index.h"
#include "exchange/execution.h"
#include "exchange/http.h"
#include "exchange/market_data.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

namespace {

// Market info is fetched from this many minutes before the betting interval on.
constexpr double kLeadInMinutes = 0.2;
// Floor of the minutes left used in the z-score, so the last seconds do not blow it up.
constexpr double kMinZMinutes = 0.05;
// event_cache is emptied before an entry is added once it holds more than this.
constexpr size_t kEventCacheLimit = 200;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const Json& MemberOrNull(const Json& object, const std::string& key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The members of a name-to-value object in ascending name order; none when the
// member is missing. Any other type is a malformed document.
const Json& NamedObject(const Json& parent, const std::string& key) {
  static const Json kEmpty = Json::object();
  const Json& v = MemberOrNull(parent, key);
  if (v.is_null()) return kEmpty;
  if (!v.is_object())
    throw Json::type_error::create(302, "crypto: \"" + key + "\" must be an object", nullptr);
  return v;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string CryptoEventSlug(const std::string& coin, const std::string& window,
                            double window_start) {
  return coin + "-updown-" + window + "-" + FormatUtc(window_start, "%Y-%m-%d-%H%M") + "z";
}

double CryptoLimitPrice(double price, double hi, double slip, double fee, double p) {
  double limit = std::floor(std::min(hi - 0.01, price + slip) * 100 + 1e-6) / 100;
  // Each step is kept on the cent grid, so repeated steps do not drift.
  while (limit - 0.01 >= price - 1e-9 && limit * fee * (1 - limit) + limit >= p)
    limit = std::round((limit - 0.01) * 100) / 100;
  return std::max(price, limit);
}

//-----------------------------------------------------------------------------
// [SECTION] Market info
//-----------------------------------------------------------------------------

namespace {

// {"slug", "ptb", "fee"} of the window's market: from event_cache, else from
// the exchange's event document (then cached). Nothing when the event has no
// market or the market no readable price to beat.
std::optional<Json> MarketInfo(Bot& bot, const std::string& event_slug) {
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    auto it = bot.event_cache.find(event_slug);
    if (it != bot.event_cache.end() && !it->second.is_null()) return it->second;
  }

  Json doc = PublicGetJson(exchange_index::EventBySlugPath(event_slug));
  if (!doc.is_object()) return std::nullopt;  // an unreadable answer: no event
  if (doc.contains("event")) doc = Json(doc["event"]);
  const Json markets = doc.value("markets", Json::array());
  if (markets.is_null() || markets.empty()) return std::nullopt;
  const Json& market = markets.at(0);  // a non-array "markets" throws here
  const Json terms = market.value("assetPriceTerms", Json::object());
  const Json ptb = terms.value("priceToBeat", Json::object());
  if (!ptb.is_object() || !ptb.contains("value")) return std::nullopt;

  Json info = Json::object();
  info["slug"] = market.value("slug", std::string());
  info["ptb"] = JsonNumberOr(ptb, "value", 0);
  info["fee"] = JsonNumberOr(market, "feeCoefficient", 0.095);
  // A price to beat that does not read as a positive number is no price to
  // beat: nothing is cached, so the next pass reads the event again.
  if (!(info["ptb"].get<double>() > 0)) return std::nullopt;

  std::lock_guard<std::mutex> g(bot.state_lock);
  if (bot.event_cache.size() > kEventCacheLimit) bot.event_cache.clear();
  bot.event_cache[event_slug] = info;
  return info;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] RunCryptoEngine
//-----------------------------------------------------------------------------

namespace {

// True when the ledger holds a crypto bet of `mode` with shares on the window
// `window` ending at `end` (any coin; settled bets count).
bool WindowAlreadyBet(Bot& bot, const Mode& mode, const std::string& window, double end) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  for (const auto& [slug, bet] : bot.bets)
    if (bet.engine == "CRYPTO" && bet.mode == mode && bet.filled > 0 &&
        std::fabs(bet.end - end) < 1 && EndsWith(bet.title, window))
      return true;
  return false;
}

// Steps 6 to 9 for one pair inside the lead-in: market info, prices, holding,
// the decision and the purchase. Fills `row` as far as it gets.
void VisitPair(Bot& bot, const Mode& mode, const CryptoRules& cr,
               const std::string& window_name, const std::string& coin, const Json& product,
               const WindowParams& wp, double window_start, double window_end, CryptoRow& row) {
  const std::optional<Json> info = MarketInfo(bot, CryptoEventSlug(coin, window_name, window_start));
  if (!info) return;

  const std::string market_slug = info->at("slug").get<std::string>();
  const OrderBook book = GetBookTop(market_slug);
  row.up_price = book.long_ask;
  row.down_price = book.short_ask;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    auto it = bot.bets.find(market_slug);
    if (it != bot.bets.end() && it->second.filled > 0) row.holding = it->second.pick;
  }

  // The decision: the first failing test ends it.
  if (!row.holding.empty()) return;
  if (!bot.settings.crypto.load()) return;
  if (row.minutes_left < wp.a || row.minutes_left > wp.b) return;
  if (HasActiveBet(bot, market_slug)) return;
  if (!TradingAllowedToday(bot, mode)) return;
  if (CountOpenBets(bot, mode, "CRYPTO") >= cr.max_open) return;

  double spot = 0, volatility = 0, ratio = 0;
  if (!ReadSpotAndVolatility(bot, product.get<std::string>(), spot, volatility, ratio)) return;
  if (volatility <= 0 || ratio > cr.vol_cap) return;

  const double ptb = info->at("ptb").get<double>();
  const double z =
      std::log(spot / ptb) / (std::sqrt(std::max(kMinZMinutes, row.minutes_left)) * volatility);
  const bool up = z > 0;
  const std::string pick = up ? "UP" : "DOWN";
  const double price = up ? book.long_ask : book.short_ask;

  if (cr.one_per_window > 0 && WindowAlreadyBet(bot, mode, window_name, window_end)) return;
  if (!(price >= 0 && std::fabs(z) >= wp.z_min && price >= wp.lo && price < cr.hi)) return;

  const double fee = info->at("fee").get<double>();
  const double limit = CryptoLimitPrice(price, cr.hi, cr.slip, fee, NormalCdf(std::fabs(z)));
  const std::string title = Upper(coin) + " " + window_name;
  if (ExecuteBet(bot, mode, "CRYPTO", market_slug, title, pick, up, price, fee, window_end, limit,
                 cr.retry_s))
    row.holding = pick;
}

}  // namespace

void RunCryptoEngine(Bot& bot, const Mode& mode) {
  Json crypto;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    crypto = MemberOrNull(bot.rules, "crypto");
  }
  const double now = WallNow();
  const CryptoRules cr = ReadCryptoRules(crypto);

  std::vector<CryptoRow> rows;
  const Json& windows = NamedObject(crypto, "rules");
  const Json& coins = NamedObject(crypto, "coins");
  for (auto w = windows.begin(); w != windows.end(); ++w) {
    const std::string& window_name = w.key();
    const Json& window = w.value();
    const double length = ReadWindowStep(window) * 60.0;
    for (auto c = coins.begin(); c != coins.end(); ++c) {
      const std::string& coin = c.key();
      const Json& product = c.value();
      const WindowParams wp = ReadWindowParams(crypto, window, coin);
      const double start = std::floor(now / length) * length;
      const double end = start + length;

      CryptoRow row;
      row.coin = Upper(coin);
      row.window = window_name;
      row.minutes_left = (end - now) / 60.0;
      if (row.minutes_left <= wp.b + kLeadInMinutes)
        VisitPair(bot, mode, cr, window_name, coin, product, wp, start, end, row);
      rows.push_back(std::move(row));
    }
  }

  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.crypto_rows = std::move(rows);
}

}  // namespace vq
