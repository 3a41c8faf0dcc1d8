// The price feed of velquor-sandbox: a product's ticker and its one-minute
// candles, in the public market-data shapes (ticker members as decimal text,
// candles as number arrays [time, low, high, open, close, volume], newest first).
#include <algorithm>
#include <cmath>

#include "sandbox.h"

namespace vq {

namespace {

// Gives the coin's index, which also selects its entry in coin_paths, or -1 when no product
// matches exactly; callers test for -1 before the cast to size_t.
int CoinOfProduct(Sandbox& sb, const std::string& product) {
  for (size_t i = 0; i < sb.scenario.coins.size(); ++i)
    if (sb.scenario.coins[i].product == product) return static_cast<int>(i);
  return -1;
}

void NotFoundProduct(httplib::Response& res) { SendJson(res, 404, Json{{"message", "NotFound"}}); }

double Rounded(double v, int decimals) {
  double s = std::pow(10.0, decimals);
  return std::round(v * s) / s;
}

// The lock is held from the lookup to the answer, and AdvanceCoins runs before CoinPriceAt so that
// the path reaches the second being read.
void GetTicker(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  int coin = CoinOfProduct(sb, req.matches[1]);
  if (coin < 0) return NotFoundProduct(res);
  AdvanceCoins(sb, now);
  const CoinSpec& c = sb.scenario.coins[static_cast<size_t>(coin)];
  int64_t t = static_cast<int64_t>(std::floor(now));
  double price = CoinPriceAt(sb, coin, t);
  // One price increment: with 2 decimals it is 0.01, so a price of 100.00 gives bid 99.99 and ask
  // 100.01.
  double inc = std::pow(10.0, -c.decimals);
  // Keyed by the whole second, so requests within one second get the same volume and size.
  uint64_t h = HashWords({sb.scenario.seed, HashText(c.product), static_cast<uint64_t>(t)});
  // Scales inversely with the start price: 5000 to 10000 at 100000, a thousand times that at 100.
  // The floor of 1e-9 prevents division by zero.
  double day_volume = 5000.0 * (1 + UnitOf(h)) * (100000.0 / std::max(c.start_price, 1e-9));
  SendJson(res, 200,
           Json{{"ask", FixedText(price + inc, c.decimals)},
                {"bid", FixedText(price - inc, c.decimals)},
                {"volume", FixedText(day_volume, 8)},
                {"trade_id", static_cast<int64_t>(t - sb.coin_paths[static_cast<size_t>(coin)].anchor)},
                {"price", FixedText(price, c.decimals)},
                {"size", FixedText(0.001 + UnitOf(Mix64(h)) * 0.5, 8)},
                {"time", IsoUtcMillis(now)}});
}

// A missing granularity counts as 60. At most 300 candles (five hours) are built, and a minute
// that began before the path's anchor is left out.
void GetCandles(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("granularity") && req.get_param_value("granularity") != "60")
    return SendJson(res, 400, Json{{"message", "Unsupported granularity"}});
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  int coin = CoinOfProduct(sb, req.matches[1]);
  if (coin < 0) return NotFoundProduct(res);
  AdvanceCoins(sb, now);
  const CoinSpec& c = sb.scenario.coins[static_cast<size_t>(coin)];
  int64_t t_now = static_cast<int64_t>(std::floor(now));
  int64_t minute = t_now / 60 * 60;
  int64_t first = sb.coin_paths[static_cast<size_t>(coin)].anchor;
  Json out = Json::array();
  // The newest candle is the minute in progress, as on the real feed.
  for (int64_t m = minute; m >= first && out.size() < 300; m -= 60) {
    // With t_now = 125 the newest candle covers 120 to 125 and the next 60 to 119; without the
    // min, the newest would read seconds still to come.
    int64_t last = std::min(m + 59, t_now);
    double open = CoinPriceAt(sb, coin, m), close = CoinPriceAt(sb, coin, last);
    double lo = open, hi = open;
    for (int64_t s = m; s <= last; ++s) {
      double p = CoinPriceAt(sb, coin, s);
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    // Keyed by the minute's start, so a candle keeps its volume while its prices still move.
    uint64_t h = HashWords({sb.scenario.seed, HashText(c.product), static_cast<uint64_t>(m)});
    double volume = Rounded((2 + 30 * UnitOf(h)) * (100000.0 / std::max(c.start_price, 1e-9)), 8);
    out.push_back(Json::array({m, lo, hi, open, close, volume}));
  }
  SendJson(res, 200, out);
}

}  // namespace

const std::vector<PublicRead>& FeedReads() {
  static const std::vector<PublicRead> reads = {
      {R"(/products/([^/]+)/ticker)", GetTicker},
      {R"(/products/([^/]+)/candles)", GetCandles},
  };
  return reads;
}

void AddFeedRoutes(Sandbox& sb, httplib::Server& svr) {
  for (const PublicRead& read : FeedReads()) {
    // The route keeps its own copy of the handler but only a reference to sb, which must outlive
    // the server.
    ReadHandler handler = read.handler;
    svr.Get(read.pattern, Recorded(sb, "feed", [&sb, handler](const httplib::Request& q, httplib::Response& r) {
              handler(sb, q, r);
            }));
  }
}

}  // namespace vq
