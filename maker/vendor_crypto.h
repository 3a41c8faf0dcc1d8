// The maker's cryptography: base64, SHA-256, the sealed rules box and Ed25519
// keys and signatures. Written for the service alone (it shares no code with
// the program), so a fault on one side cannot hide the same fault on the other.
#pragma once

#include <cstdint>
#include <string>

namespace vq::vendor {

// Standard base64 with "=" padding.
std::string Base64Encode(const std::string& bytes);
// Standard base64; surrounding white space is ignored, padding is required.
// False when the text is not base64.
bool Base64Decode(const std::string& text, std::string& bytes);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);
// The same over a file's bytes; false when it cannot be read.
bool FileSha256Hex(const std::string& path, std::string& hex);

// `n` bytes from the system's random source; false when it fails.
bool RandomBytes(size_t n, std::string& out);

// The sealed box of `plain` under the 32-byte `key` with a 16-byte `nonce`:
// nonce | plain XOR keystream | HMAC-SHA256(key, nonce | ciphertext). The
// keystream block j is SHA-256(key | nonce | j as 4 bytes big-endian).
// Raw bytes; empty when the key or nonce has the wrong length.
std::string SealBox(const std::string& plain, const std::string& key, const std::string& nonce);
// The same with a fresh random nonce, as base64 text; empty on failure.
std::string SealBoxBase64(const std::string& plain, const std::string& key);

// Ed25519 public key (32 raw bytes) of a 32-byte seed; false on failure.
bool Ed25519PublicFromSeed(const std::string& seed, std::string& public_key);
// Ed25519 signature (64 raw bytes) of `message` under the 32-byte seed.
bool Ed25519Sign(const std::string& seed, const std::string& message, std::string& signature);
// True when `signature` (64 raw bytes) is valid for `message` under `public_key`.
bool Ed25519Verify(const std::string& public_key, const std::string& message,
                   const std::string& signature);

// Wipes a secret held in a string.
void Wipe(std::string& secret);

}  // namespace vq::vendor
