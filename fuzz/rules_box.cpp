// The rules download: the maker's reply, the box inside it and the document in
// the box, through RefreshRules against a loopback service.
//
// The first byte picks the road. Even: the rest is the service's reply as it
// stands (almost always refused at the tag). Odd: the rest is sealed here
// under the build's rules key, the way the maker seals a document, so the
// opener's deciphering and the document parse see arbitrary plaintexts too.
// OpenRulesBoxWithKey also gets the bytes as a box under a key from the input.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "app/bot.h"
#include "engines/rules.h"
#include "client.h"
#include "update/base64.h"
#include "velquor_config.h"

namespace {

std::string Sha256(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::string Seal(const std::string& plain, const std::string& key) {
  const std::string nonce = "fuzz-nonce-16-by";
  std::string box = nonce;
  for (size_t i = 0; i < plain.size(); ++i) {
    uint32_t j = static_cast<uint32_t>(i / 32);
    std::string counter = {static_cast<char>(j >> 24), static_cast<char>(j >> 16),
                           static_cast<char>(j >> 8), static_cast<char>(j)};
    box.push_back(static_cast<char>(plain[i] ^ Sha256(key + nonce + counter)[i % 32]));
  }
  unsigned char tag[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(box.data()),
       box.size(), tag, &n);
  return box + std::string(reinterpret_cast<char*>(tag), 32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  static const std::string kKey = vq::DecodeBase64Lenient(vq::config::kRulesKey);
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The opener alone, under a key taken from the input: key | NUL | box.
  {
    const std::vector<std::string> parts = fuzz::SplitInput(data + 1, size - 1, 2);
    std::string plain;
    const vq::BoxResult r = vq::OpenRulesBoxWithKey(parts[1], parts[0], plain);
    if (r != vq::BoxResult::kOpened && !plain.empty()) {
      std::fprintf(stderr, "a refused box left plaintext behind\n");
      std::abort();
    }
  }

  std::string reply = rest;
  if (data[0] & 1) reply = vq::Json{{"box", vq::EncodeBase64(Seal(rest, kKey))}}.dump();
  fuzz::SetAnswer("/v1/presets", 200, reply);

  vq::Bot bot(keys, settings);
  vq::RefreshRules(bot);
  return 0;
}
