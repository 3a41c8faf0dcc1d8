#include "exchange/signed_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <vector>

#include "app/notify.h"
#include "base/clock.h"
#include "exchange/endpoints.h"
#include "store/contact.h"
#include "update/base64.h"

namespace vq {

namespace {

// A header value must stay on its own line: a Key ID holding a line break or
// another control character would let pasted text add headers of its own.
bool SafeHeaderValue(const std::string& v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Wipes a copy of the secret before its memory is released.
struct SecretCopy {
  std::string bytes;
  ~SecretCopy() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

constexpr long kPlainTimeoutSeconds = 30;
std::atomic<long> g_plain_timeout{kPlainTimeoutSeconds};

}  // namespace

void SetSignedRequestTimeout(long seconds) { g_plain_timeout.store(seconds > 0 ? seconds : kPlainTimeoutSeconds); }

bool SignEd25519(const std::string& seed, const std::string& message, std::string& signature) {
  signature.clear();
  if (seed.size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) {
    EVP_PKEY_free(pkey);
    return false;
  }
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            sig_len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (ok) signature.assign(reinterpret_cast<const char*>(sig), sig_len);
  return ok;
}

std::string TimestampMillisText() {
  long long ms = WallNowMillis();
  if (ms < 0) ms = 0;
  return std::to_string(ms);
}

HttpResponse SignedRequest(KeyStore& key, const std::string& method, const std::string& path,
                           const std::optional<Json>& body, long timeout_s) {
  std::string key_id;
  SecretCopy secret;
  CopyKey(key, key_id, secret.bytes);
  if (key_id.empty() || secret.bytes.size() != 32) return {};
  if (!SafeHeaderValue(key_id)) return {};

  std::string timestamp = TimestampMillisText();
  std::string message = timestamp + method + path.substr(0, path.find('?'));
  std::string signature;
  if (!SignEd25519(secret.bytes, message, signature)) return {};

  std::vector<std::string> headers = {
      "Accept: application/json",
      "Content-Type: application/json",
      "X-PM-Access-Key: " + key_id,
      "X-PM-Timestamp: " + timestamp,
      "X-PM-Signature: " + EncodeBase64(signature),
  };

  std::string url = ApiUrl() + path;
  HttpResponse res;
  if (body) {
    // Compact, members in ascending key order, UTF-8 written as is. Text that is
    // not valid UTF-8 throws out of dump() to the caller.
    std::string text = body->dump();
    std::optional<std::string> send;
    if (!((method == "GET" || method == "DELETE") && text.empty())) send = text;
    res = PerformRequest(method, url, send, headers, timeout_s > 0 ? timeout_s : 45);
  } else {
    const long limit = timeout_s > 0 ? timeout_s : g_plain_timeout.load();
    res = method == "GET" ? HttpGet(url, headers, limit) : HttpRequest(method, url, std::string(), headers, limit);
  }
  // The exchange out of reach and the program's key refused: said once in the
  // activity log and sent as alerts (a key being tried is not the program's).
  NotifyContact(Service::kExchange, res.status);
  if (!key.trial) {
    NoteKeyAnswer(res.status);
    NotifyKeyAnswer(res.status);
  }
  return res;
}

}  // namespace vq
