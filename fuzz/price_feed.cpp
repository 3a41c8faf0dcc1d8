// ReadSpotAndVolatility over arbitrary ticker and candle answers (input: the
// ticker answer, NUL, the candles answer).
#include "app/bot.h"
#include "client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  static vq::Bot bot(keys, settings);
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    // The bot outlives each input, so prices cached under an earlier one must go before this
    // input's answers are read.
    bot.price_cache.clear();
  }
  // Only the first NUL splits: later ones stay in the candles text, and input without any leaves
  // that answer empty.
  const std::vector<std::string> parts = fuzz::SplitInput(data, size, 2);
  fuzz::SetAnswer("/products/BTC-USD/ticker", 200, parts[0]);
  fuzz::SetAnswer("/products/BTC-USD/candles", 200, parts[1]);
  double spot = 0, volatility = 0, ratio = 0;
  // No result is compared; an exception escaping here ends the run.
  vq::ReadSpotAndVolatility(bot, "BTC-USD", spot, volatility, ratio);
  return 0;
}
