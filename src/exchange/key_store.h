// The exchange API key held for the whole process, and its file poly_key.bin.
//
// The file is one per-user encryption blob (platform::ProtectForUser) of the
// compact JSON {"k":Key ID,"s":standard base64 of the 32-byte secret}: useless
// to another user or on another machine. The secret never appears in a log, a
// message or a file in the clear.
#pragma once

#include <mutex>
#include <string>

namespace vq {

struct KeyStore {
  std::mutex lock;       // leaf lock: guards the two fields below
  std::string key_id;    // exactly as the user typed it
  std::string secret;    // Ed25519 seed: exactly 32 bytes when a key is held
  bool trial = false;    // a key being tested before it is saved: its refusal is no alert
};

// A complete key: non-empty Key ID and a 32-byte secret.
bool HasCompleteKey(KeyStore& ks);

// Copies Key ID and secret under the lock, so a key replaced or erased
// meanwhile is never seen half-written.
void CopyKey(KeyStore& ks, std::string& key_id, std::string& secret);

// Reads data/poly_key.bin at start-up. True when a complete key was loaded; a
// missing, foreign or damaged file means no key (paper trading only).
bool LoadKey(KeyStore& ks);

// Decodes `secret_text` (standard or URL-safe base64, padding optional, blanks
// and line breaks ignored, first 32 bytes used), tests the key against the
// exchange (one signed balances read), encrypts it for this user, writes
// data/poly_key.bin and only then holds it. `message` is shown to the user in
// both outcomes. On failure the key held before and its file stay as they were.
// `unreachable`, when given, is set when the test got no answer or a server
// error (5xx): the exchange said nothing about the key.
bool SaveKey(KeyStore& ks, const std::string& key_id, const std::string& secret_text,
             std::string& message, bool* unreachable = nullptr);

// Deletes data/poly_key.bin (failures ignored) and forgets the key, zeroing the
// secret's bytes first.
void EraseKey(KeyStore& ks);

}  // namespace vq
