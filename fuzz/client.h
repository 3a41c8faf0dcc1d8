// Client-side set-up shared by the targets that fuzz the program's readers of
// exchange, price-feed and maker answers.
#pragma once

#include <string>

#include "engines/price_feed.h"
#include "exchange/endpoints.h"
#include "exchange/key_store.h"
#include "harness.h"
#include "update/identity.h"

namespace fuzz {

// Points the exchange, the price feed and the maker's service at the loopback server.
inline void PointClientAtLoopback() {
  const std::string url = LoopbackUrl();
  vq::SetExchangeEndpoints(vq::ExchangeEndpoints{url, url});
  vq::SetPriceFeedBaseUrl(url);
  vq::SetVendorBaseUrl(url);
}

// A complete key, so signed requests are sent (the loopback server checks no signature).
inline void GiveKey(vq::KeyStore& keys) {
  std::lock_guard<std::mutex> g(keys.lock);
  keys.key_id = "fuzz-key";
  keys.secret = std::string(32, '\x11');
}

}  // namespace fuzz
