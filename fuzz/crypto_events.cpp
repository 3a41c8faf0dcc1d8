// The crypto engine on paper over arbitrary exchange and price-feed answers:
// the window's event document (market slug, price to beat, fee), the market's
// book, the ticker and the candles, through RunCryptoEngine with one window one
// minute before its end, so an input can go all the way to a paper purchase.
// Input: event, NUL, book, NUL, ticker, NUL, candles. A JSON type error may end
// the pass. Whatever is booked must be a purchase the rules allow, with a
// finite cost that the paper balance paid.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/bot.h"
#include "base/clock.h"
#include "client.h"
#include "engines/crypto.h"

namespace {
// 2025-06-01 14:14:00 UTC: one minute before the end of the 14:00 window.
double FixedNow() { return 1748787240; }

void Check(bool ok, const char* what, const vq::Bet& bet) {
  if (ok) return;
  std::fprintf(stderr, "crypto bet: %s (%g shares at %g, cost %g)\n", what, bet.filled, bet.price,
               bet.cost);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  vq::SetWallClock(FixedNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  static vq::Bot bot(keys, settings);
  fuzz::ClearDataFolder();
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.rules = vq::Json::parse(R"({"crypto": {
      "coins": {"btc": "BTC-USD"},
      "rules": {"15m": {"step": 15, "a": 0.5, "b": 2}},
      "z": 0, "lo": 0.5, "hi": 0.97, "max_open": 4, "vol_cap": 2.5, "slip": 0.02, "retry_s": 10}})");
    bot.rules_loaded = true;
    bot.event_cache.clear();
    bot.price_cache.clear();
    bot.bets.clear();
    bot.paper_cash = 500;
  }
  const std::vector<std::string> parts = fuzz::SplitInput(data, size, 4);
  fuzz::SetAnswer("/v1/events/slug/", 200, parts[0]);
  fuzz::SetAnswer("/v1/markets/", 200, parts[1]);
  fuzz::SetAnswer("/products/BTC-USD/ticker", 200, parts[2]);
  fuzz::SetAnswer("/products/BTC-USD/candles", 200, parts[3]);
  try {
    vq::RunCryptoEngine(bot, "paper");
  } catch (const vq::Json::exception&) {
  }

  std::lock_guard<std::mutex> g(bot.state_lock);
  double paid = 0;
  for (const auto& [slug, bet] : bot.bets) {
    if (!(bet.filled > 0)) continue;  // a no-fill marker
    Check(bet.filled == std::floor(bet.filled) && bet.filled <= 1e9, "shares not whole", bet);
    Check(bet.price >= 0.5 && bet.price < 0.97, "price outside the rules' band", bet);
    Check(std::isfinite(bet.cost) && bet.cost >= 0, "cost not a sum of money", bet);
    paid += bet.cost;
  }
  Check(std::fabs(bot.paper_cash - (500 - paid)) < 1e-6, "paper balance does not match",
        bot.bets.empty() ? vq::Bet{} : bot.bets.begin()->second);
  return 0;
}
