// The crypto engine's reading of a window's event document (market slug,
// price to beat, fee), through RunCryptoEngine on paper with one window one
// minute before its end. The book and the price feed answer 404, so the pass
// ends after the event is read. A JSON type error may end the pass.
#include "app/bot.h"
#include "app/clock.h"
#include "client.h"
#include "engines/crypto.h"

namespace {
// 2025-06-01 14:14:00 UTC: one minute before the end of the 14:00 window.
double FixedNow() { return 1748787240; }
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
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.rules = vq::Json::parse(R"({"crypto": {
      "coins": {"btc": "BTC-USD"},
      "rules": {"15m": {"step": 15, "a": 0.5, "b": 2}},
      "z": 0, "lo": 0.5, "hi": 0.97, "max_open": 4, "vol_cap": 2.5, "slip": 0.02, "retry_s": 10}})");
    bot.rules_loaded = true;
    bot.event_cache.clear();
    bot.bets.clear();
  }
  fuzz::SetAnswer("/v1/events/slug/", 200, std::string(reinterpret_cast<const char*>(data), size));
  try {
    vq::RunCryptoEngine(bot, "paper");
  } catch (const vq::Json::exception&) {
  }
  return 0;
}
