// Signed requests: every call to the exchange API base URL, authenticated with
// the user's Ed25519 API key in three "X-PM-" headers.
#pragma once

#include <optional>
#include <string>

#include "base/common.h"
#include "exchange/http.h"
#include "exchange/key_store.h"

namespace vq {

// Builds, signs and sends one request to API base URL + `path` (query included).
// The signature covers timestamp + method + path up to the first '?'; the body
// is not signed. Without a complete key, or when signing fails, nothing is sent
// and the answer has status 0. A JSON body is sent compactly (45 s time-out);
// without a body GET and DELETE send none and POST and PUT a zero-length one
// (30 s time-out). A `timeout_s` above 0 replaces either time-out.
HttpResponse SignedRequest(KeyStore& key, const std::string& method, const std::string& path,
                           const std::optional<Json>& body = std::nullopt, long timeout_s = 0);

// Replaces the 30 s time-out of requests without a body, which the key test
// of the account page waits for on the window's thread (tests only, so a
// silent exchange need not hold a test for half a minute). 0 restores it.
void SetSignedRequestTimeout(long seconds);

// Pure Ed25519 signature (64 bytes) of `message` under the 32-byte `seed`.
// False, with `signature` empty, when the seed is not 32 bytes or OpenSSL fails.
bool SignEd25519(const std::string& seed, const std::string& message, std::string& signature);

// Whole milliseconds since 1970 of the wall clock (the fraction is cut off),
// in decimal: the "X-PM-Timestamp" text.
std::string TimestampMillisText();

}  // namespace vq
