// The exchange API key held for the whole process.
#pragma once

#include <mutex>
#include <string>

namespace vq {

struct KeyStore {
  std::mutex lock;       // leaf lock: guards the two fields below
  std::string key_id;    // exactly as the user typed it
  std::string secret;    // Ed25519 seed: exactly 32 bytes when a key is held
};

// A complete key: non-empty Key ID and a 32-byte secret.
bool HasCompleteKey(KeyStore& ks);

}  // namespace vq
