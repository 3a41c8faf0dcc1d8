#include "update/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace vq {

namespace {

std::string Decode(std::string s, bool drop_blanks) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  if (drop_blanks) {
    std::string kept;
    kept.reserve(s.size());
    for (char c : s)
      if (c != ' ' && c != '\r' && c != '\n') kept.push_back(c);
    s.swap(kept);
  }
  // Only the alphabet and "=" may reach the block decoder: it would itself
  // skip blanks and tabs at the front and white space at the end, so a tab or
  // a padded signature would quietly pass.
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return {};
  }
  while (s.size() % 4 != 0) s.push_back('=');
  if (s.empty()) return {};
  std::vector<unsigned char> out(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock yields three bytes per group, padding included: drop one
  // trailing byte per "=" among the last two characters.
  int pad = 0;
  if (s[s.size() - 1] == '=') ++pad;
  if (s[s.size() - 2] == '=') ++pad;
  if (n < pad) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n - pad));
}

}  // namespace

std::string DecodeBase64Lenient(const std::string& text) { return Decode(text, true); }
std::string DecodeBase64Strict(const std::string& text) { return Decode(text, false); }

std::string EncodeBase64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace vq
