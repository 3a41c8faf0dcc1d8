// GetSettlement over an arbitrary gateway answer: a market counts as settled
// only at a finite value of 0 or more.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "exchange/market_data.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetAnswer("/v1/markets/", 200, std::string(reinterpret_cast<const char*>(data), size));
  double value = -7;
  if (vq::GetSettlement("fuzz-market", value) && !(std::isfinite(value) && value >= 0)) {
    std::fprintf(stderr, "settled at %g\n", value);
    std::abort();
  }
  return 0;
}
