// PlaceOrder's reading of the order answer (its executions) on both sides,
// with and without the notional, for any status the reader looks at. The
// shares counted are never NaN.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "exchange/orders.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static bool keyed = (fuzz::GiveKey(keys), true);
  (void)keyed;
  if (size == 0) return 0;
  const int status = data[0] & 1 ? 200 : 201 + data[0] % 198;
  fuzz::SetAnswer("/v1/orders", status, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  for (bool long_side : {true, false}) {
    int got = 0;
    double notional = 0;
    const double filled =
        vq::PlaceOrder(keys, "fuzz-market", long_side, "0.55", 10, got, long_side ? &notional : nullptr);
    if (got != status || std::isnan(filled)) {
      std::fprintf(stderr, "status %d, filled %g\n", got, filled);
      std::abort();
    }
  }
  return 0;
}
