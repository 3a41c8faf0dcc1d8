// The development keys of maker/devkeys, known to the program only so that a
// production build can refuse to start with them, however they were written.
#include <openssl/crypto.h>

#include "update/base64.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace vq {

bool IsDevelopmentKey(const std::string& key_b64) {
  const std::string key = DecodeBase64Lenient(key_b64);
  if (key.size() != 32) return false;
  for (const char* dev_b64 : {VELQUOR_DEV_RULES_KEY, VELQUOR_DEV_MAKER_PUBLIC_KEY}) {
    const std::string dev = DecodeBase64Lenient(dev_b64);
    if (dev.size() == 32 && CRYPTO_memcmp(dev.data(), key.data(), 32) == 0) return true;
  }
  return false;
}

bool BuiltWithDevelopmentKey() {
  return IsDevelopmentKey(config::kRulesKey) || IsDevelopmentKey(config::kMakerPublicKey);
}

}  // namespace vq
