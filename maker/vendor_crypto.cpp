// [SECTION] Base64
// [SECTION] Digests and random bytes
// [SECTION] Sealed box
// [SECTION] Ed25519
#include "vendor_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

namespace vq::vendor {

//-----------------------------------------------------------------------------
// [SECTION] Base64
//-----------------------------------------------------------------------------

std::string Base64Encode(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9 and n
  // is 8, so the NUL stays out of the result.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  // Only whitespace around the text is tolerated, such as the newline that ends a key file. A line
  // break inside it fails the alphabet check below.
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string s = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  // Blank text counts as a valid encoding of zero bytes, so a caller that needs a fixed length
  // must check the size itself.
  if (s.empty()) {
    bytes.clear();
    return true;
  }
  // With empty text handled above, this also guarantees at least 4 characters, which the size() -
  // 2 indexing below relies on.
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // Padding may stand only in the last two positions; "A===" fails here at index 1.
    bool pad = c == '=' && i + 2 >= s.size();
    if (!alpha && !pad) return false;
  }
  // Catches what the loop lets through: "AB=C" has its '=' in an allowed position but a data
  // character after it.
  if (s[s.size() - 2] == '=' && s[s.size() - 1] != '=') return false;
  std::vector<unsigned char> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3 with two pads,
  // leaving the single byte 'A'.
  size_t pad = (s[s.size() - 1] == '=') + (s[s.size() - 2] == '=');
  bytes.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
  // The decoded text may be a key, so the scratch copy is erased before its memory is released;
  // wiping `bytes` is up to the caller.
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Digests and random bytes
//-----------------------------------------------------------------------------

namespace {

// Writes the high nibble first, in lower case: byte 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return Hex(d, n);
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file. `hex` is left untouched on
// failure.
bool FileSha256Hex(const std::string& path, std::string& hex) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(65536);
  while (ok) {
    size_t got = std::fread(buf.data(), 1, buf.size(), f);
    if (got > 0 && EVP_DigestUpdate(ctx, buf.data(), got) != 1) ok = false;
    // A short read means end of file or an error, and only ferror tells them apart; without it a
    // partly read file would get a plausible digest. A file of exactly 65536 bytes ends on a
    // second read that returns 0.
    if (got < buf.size()) {
      if (std::ferror(f)) ok = false;
      break;
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (ok && EVP_DigestFinal_ex(ctx, d, &n) != 1) ok = false;
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  if (ok) hex = Hex(d, n);
  return ok;
}

// `out` has n bytes even on failure, so the result must be checked before they are used.
bool RandomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1;
}

//-----------------------------------------------------------------------------
// [SECTION] Sealed box
//-----------------------------------------------------------------------------

std::string SealBox(const std::string& plain, const std::string& key, const std::string& nonce) {
  // A finished box has at least 16 + 32 = 48 bytes, even for empty plain text, so an empty string
  // can only mean failure.
  if (key.size() != 32 || nonce.size() != 16) return {};
  std::string box = nonce;
  box.reserve(16 + plain.size() + 32);
  // Hash input for the key stream: key in bytes 0-31, nonce in 32-47, big-endian block counter in
  // 48-51. The same key and nonce repeat the same stream, so a nonce must not be reused under one
  // key.
  std::string block_input = key + nonce + std::string(4, '\0');
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int block_len = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // Each SHA-256 digest covers 32 bytes of text. Byte 70 uses block 2, offset 6.
    if (i % 32 == 0) {
      uint32_t j = static_cast<uint32_t>(i / 32);
      block_input[48] = static_cast<char>(j >> 24);
      block_input[49] = static_cast<char>(j >> 16);
      block_input[50] = static_cast<char>(j >> 8);
      block_input[51] = static_cast<char>(j);
      EVP_Digest(block_input.data(), block_input.size(), block, &block_len, EVP_sha256(), nullptr);
    }
    box.push_back(static_cast<char>(plain[i] ^ static_cast<char>(block[i % 32])));
  }
  // This buffer holds a copy of the key, and `block` holds key stream that would reveal the text
  // it covered.
  Wipe(block_input);
  OPENSSL_cleanse(block, sizeof block);

  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  // The tag is computed over nonce and ciphertext together, so it must come after the loop and
  // before the append; changing either part makes it mismatch.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(box.data()), box.size(), tag, &tag_len) ||
      tag_len != 32)
    return {};
  box.append(reinterpret_cast<const char*>(tag), 32);
  return box;
}

// Draws a fresh nonce per call, so sealing the same text twice gives different boxes. Empty means
// failure.
std::string SealBoxBase64(const std::string& plain, const std::string& key) {
  std::string nonce;
  if (!RandomBytes(16, nonce)) return {};
  std::string box = SealBox(plain, key, nonce);
  return box.empty() ? std::string() : Base64Encode(box);
}

//-----------------------------------------------------------------------------
// [SECTION] Ed25519
//-----------------------------------------------------------------------------

namespace {

// The caller owns the returned key and must free it with EVP_PKEY_free. Null if the seed is not 32
// raw bytes; base64 text has to be decoded first.
EVP_PKEY* PrivateKey(const std::string& seed) {
  if (seed.size() != 32) return nullptr;
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(seed.data()), 32);
}

}  // namespace

bool Ed25519PublicFromSeed(const std::string& seed, std::string& public_key) {
  EVP_PKEY* key = PrivateKey(seed);
  if (!key) return false;
  unsigned char pub[32];
  size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (ok) public_key.assign(reinterpret_cast<const char*>(pub), 32);
  return ok;
}

bool Ed25519Sign(const std::string& seed, const std::string& message, std::string& signature) {
  EVP_PKEY* key = PrivateKey(seed);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call. `len` goes in as the buffer size and comes back as the signature length.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (ok) signature.assign(reinterpret_cast<const char*>(sig), 64);
  return ok;
}

bool Ed25519Verify(const std::string& public_key, const std::string& message,
                   const std::string& signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 only for a match; 0 or a negative value is a mismatch or an error,
  // so a plain truth test would accept errors.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

void Wipe(std::string& secret) {
  // Erasing must precede clear(), which only resets the length and would leave the bytes in
  // memory. OPENSSL_cleanse is used because a plain memset could be optimized away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace vq::vendor
