// The account readers over arbitrary answers: GetPosition with "positions" as
// an object keyed by slug or as an array of entries (the input decides), and
// GetBuyingPower.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "exchange/account.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static bool keyed = (fuzz::GiveKey(keys), true);
  (void)keyed;
  const std::string body(reinterpret_cast<const char*>(data), size);
  fuzz::SetAnswer("/v1/portfolio/positions", 200, body);
  fuzz::SetAnswer("/v1/account/balances", 200, body);

  double quantity = -1, cost = -1;
  if (vq::GetPosition(keys, "fuzz-market", quantity, cost) && !(quantity > 0)) {
    std::fprintf(stderr, "position of %g shares\n", quantity);
    std::abort();
  }
  double amount = 0;
  vq::GetBuyingPower(keys, amount);
  return 0;
}
