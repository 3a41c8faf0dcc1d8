// The order-book readers, GetBookTop and GetBookDepth on both sides, over an
// arbitrary gateway answer. A level whose price is not text may be refused
// with a JSON type error (the engine's pass ends); nothing else may go wrong,
// and every price and quantity read is a finite number: a NaN passes every
// comparison a caller makes before trading on it.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "exchange/market_data.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "book reader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetAnswer("/v1/markets/", 200, std::string(reinterpret_cast<const char*>(data), size));
  try {
    const vq::OrderBook book = vq::GetBookTop("fuzz-market");
    Check(std::isfinite(book.long_ask) && std::isfinite(book.short_ask), "price not finite");
    Check(std::isfinite(book.long_ask_qty) && std::isfinite(book.short_ask_qty), "quantity not finite");
  } catch (const vq::Json::exception&) {
  }
  for (bool long_side : {true, false}) {
    try {
      const vq::BookDepth depth = vq::GetBookDepth("fuzz-market", long_side, 0.6);
      Check(std::isfinite(depth.best_price) && std::isfinite(depth.qty_within_limit),
            "depth not finite");
    } catch (const vq::Json::exception&) {
    }
  }
  return 0;
}
