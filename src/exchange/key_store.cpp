// [SECTION] Reading the key
// [SECTION] LoadKey
// [SECTION] SaveKey
// [SECTION] EraseKey
#include "exchange/key_store.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "base/common.h"
#include "exchange/account.h"
#include "platform/platform.h"
#include "store/files.h"
#include "update/base64.h"

namespace vq {

namespace {

std::string KeyFilePath() { return DataDir() + "/poly_key.bin"; }

// Overwrites a buffer that held secret material, then empties it.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes the strings it guards when the scope ends, on every return path.
struct WipeOnExit {
  std::string* a;
  std::string* b;
  std::string* c;
  ~WipeOnExit() {
    for (std::string* s : {a, b, c})
      if (s) Wipe(*s);
  }
};

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Reading the key
//-----------------------------------------------------------------------------

bool HasCompleteKey(KeyStore& ks) {
  std::lock_guard<std::mutex> g(ks.lock);
  return !ks.key_id.empty() && ks.secret.size() == 32;
}

void CopyKey(KeyStore& ks, std::string& key_id, std::string& secret) {
  std::lock_guard<std::mutex> g(ks.lock);
  key_id = ks.key_id;
  secret = ks.secret;
}

//-----------------------------------------------------------------------------
// [SECTION] LoadKey
//-----------------------------------------------------------------------------

bool LoadKey(KeyStore& ks) {
  std::string blob = ReadWholeFile(KeyFilePath());
  if (blob.empty()) return false;
  std::string plain;
  std::string secret;
  std::string encoded;
  WipeOnExit wipe{&plain, &secret, &encoded};
  if (!platform::UnprotectForUser(blob, plain)) return false;

  Json doc = Json::parse(plain, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::string key_id;
  if (auto k = doc.find("k"); k != doc.end()) {
    if (!k->is_string()) return false;
    key_id = k->get<std::string>();
  }
  if (auto s = doc.find("s"); s != doc.end()) {
    if (!s->is_string()) return false;
    encoded = s->get<std::string>();
    Wipe(s->get_ref<std::string&>());
  }
  secret = DecodeBase64Lenient(encoded);
  if (secret.size() > 32) {
    OPENSSL_cleanse(secret.data() + 32, secret.size() - 32);
    secret.resize(32);
  }
  bool complete = !key_id.empty() && secret.size() == 32;
  {
    std::lock_guard<std::mutex> g(ks.lock);
    Wipe(ks.secret);
    ks.key_id = key_id;
    ks.secret = secret;
  }
  return complete;
}

//-----------------------------------------------------------------------------
// [SECTION] SaveKey
//-----------------------------------------------------------------------------

bool SaveKey(KeyStore& ks, const std::string& key_id, const std::string& secret_text,
             std::string& message, bool* unreachable) {
  if (unreachable) *unreachable = false;
  std::string secret = DecodeBase64Lenient(secret_text);
  std::string encoded;
  std::string plain;
  WipeOnExit wipe{&secret, &encoded, &plain};
  if (secret.size() < 32) {
    message = "That secret key doesn't look right - paste the whole secret.";
    return false;
  }
  OPENSSL_cleanse(secret.data() + 32, secret.size() - 32);
  secret.resize(32);

  // Test the key on a temporary store: the key held now is not touched yet.
  double buying_power = 0;
  bool accepted = false;
  int status = 0;
  {
    KeyStore trial;
    trial.trial = true;
    trial.key_id = key_id;
    trial.secret = secret;
    accepted = GetBuyingPower(trial, buying_power, &status);
    Wipe(trial.secret);
  }
  if (!accepted) {
    if (unreachable) *unreachable = status == 0 || (status >= 500 && status <= 599);
    message = "Polymarket didn't accept that key. Check the Key ID and secret and try again.";
    return false;
  }

  encoded = EncodeBase64(secret);
  Json doc = Json::object();
  doc["k"] = key_id;
  doc["s"] = encoded;
  plain = doc.dump();  // {"k":...,"s":...}: keys in ascending order, compact
  Wipe(doc["s"].get_ref<std::string&>());

  std::string blob;
  if (!platform::ProtectForUser(plain, blob)) {
    message = platform::KeyProtectionFailure();
    return false;
  }
  // The file is replaced atomically, and the key is held only once it is on
  // disk: a key that would be gone after a restart is not reported as saved.
  if (!WriteFileAtomic(KeyFilePath(), blob)) {
    message = "The key could not be written to disk, so it was not saved.";
    return false;
  }

  {
    std::lock_guard<std::mutex> g(ks.lock);
    Wipe(ks.secret);
    ks.key_id = key_id;
    ks.secret = secret;
  }
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", buying_power);
  message = std::string("Key saved. Polymarket cash: $") + amount;
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] EraseKey
//-----------------------------------------------------------------------------

void EraseKey(KeyStore& ks) {
  std::remove(KeyFilePath().c_str());
  std::lock_guard<std::mutex> g(ks.lock);
  ks.key_id.clear();
  Wipe(ks.secret);
}

}  // namespace vq
