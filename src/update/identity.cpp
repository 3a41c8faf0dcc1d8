// [SECTION] Vendor base URL
// [SECTION] Machine identifier
// [SECTION] Maker signature check
// [SECTION] POST to the maker's service
#include "update/identity.h"


#include <curl/curl.h>
#include <openssl/evp.h>

#include <mutex>

#include "base/metrics.h"
#include "app/notify.h"
#include "platform/platform.h"
#include "store/contact.h"
#include "update/base64.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Vendor base URL
//-----------------------------------------------------------------------------

namespace {
std::mutex g_vendor_url_lock;
std::string g_vendor_url_override;  // empty: the configured value
}  // namespace

std::string VendorBaseUrl() {
  std::lock_guard<std::mutex> g(g_vendor_url_lock);
  return g_vendor_url_override.empty() ? std::string(config::kVendorUrl) : g_vendor_url_override;
}

void SetVendorBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> g(g_vendor_url_lock);
  g_vendor_url_override = url;
}

//-----------------------------------------------------------------------------
// [SECTION] Machine identifier
//-----------------------------------------------------------------------------

namespace {

// UTF-8 to UTF-16 units. A byte that does not start a well-formed sequence
// stands for itself as one unit, so no input is ever rejected.
std::u16string Utf16Units(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogate code points and values past U+10FFFF are not well-formed.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string MachineIdFromSource(const std::string& source_utf8) {
  // The identifier was first defined over a UTF-16 registry text: every unit
  // keeps its low seven bits, and the text ends at the first zero unit.
  std::string narrow;
  for (char16_t unit : Utf16Units(source_utf8)) {
    if (unit == 0) break;
    narrow.push_back(static_cast<char>(unit & 0x7F));
  }
  if (narrow.empty()) narrow = "unknown-machine";

  std::string input = std::string(MachineIdPrefix) + narrow;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);

  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (int i = 0; i < 16; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

std::string ComputeMachineId() { return MachineIdFromSource(platform::MachineIdSource()); }

//-----------------------------------------------------------------------------
// [SECTION] Maker signature check
//-----------------------------------------------------------------------------

bool VerifyEd25519Signature(const std::string& message, const std::string& signature_b64,
                            const std::string& public_key_b64) {
  // No blank or line break is tolerated in either text: a signature that was
  // damaged in transit must not be quietly repaired.
  std::string key = DecodeBase64Strict(public_key_b64);
  std::string sig = DecodeBase64Strict(signature_b64);
  if (key.size() != 32 || sig.size() != 64) return false;

  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool VerifyMakerSignature(const std::string& message, const std::string& signature_b64) {
  return VerifyEd25519Signature(message, signature_b64, MakerPublicKey);
}

//-----------------------------------------------------------------------------
// [SECTION] POST to the maker's service
//-----------------------------------------------------------------------------

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// Its own transfer rather than PerformRequest: the service expects its own
// user agent, and the exchange transport always sends the program's.
HttpResponse VendorPost(const std::string& path, const std::string& body, long timeout_s) {
  HttpResponse res;
  CURL* curl = curl_easy_init();
  if (!curl) return res;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!headers) {
    curl_easy_cleanup(curl);
    return res;
  }
  std::string url = VendorBaseUrl() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // called from several threads
  curl_easy_setopt(curl, CURLOPT_USERAGENT, VendorUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  NoteContact(Peer::kMaker, res.status);
  NoteHttpAnswer("vendor", res.status);
  NotifyContact(Service::kMaker, res.status);
  return res;
}

}  // namespace vq
