// Identity of this installation towards the maker's service, the program's own
// build number, the one signature check on data the maker signs, and the POST
// transfer to the service (rules download and fill reports).
#pragma once

#include <cstdint>
#include <string>

#include "exchange/http.h"
#include "velquor_config.h"

namespace vq {

// Product identifier: the query key `p` and the JSON member "product".
inline constexpr const char* ProductId = "velquor";

// User agent of the POST requests to the maker's service.
inline constexpr const char* VendorUserAgent = "dunmarrow/1.0";

// This program's build (the configuration value VELQUOR_BUILD_NUMBER). An
// update is taken only when the offered build is greater. Defined alone in
// build_number.cpp, so a build with another number recompiles only that file.
extern const int32_t BuildNumber;

// Seven characters hashed in front of the machine identifier source.
inline constexpr const char* MachineIdPrefix = config::kMachineIdPrefix;

// The maker's Ed25519 public key, base64 of 32 raw bytes.
inline constexpr const char* MakerPublicKey = config::kMakerPublicKey;

// True when `key_b64` decodes, as the program decodes keys, to the bytes of a
// development key of maker/devkeys (the rules key or the maker's public key):
// with or without "=" padding, other unused low bits, blanks or line breaks.
bool IsDevelopmentKey(const std::string& key_b64);

// True when this build's rules key or maker public key is a development key.
// A production build refuses to start with one.
bool BuiltWithDevelopmentKey();

// Scheme and host of the maker's service, no trailing slash; paths such as
// "/v1/presets" are appended directly. The configured value unless a test has
// pointed it elsewhere.
std::string VendorBaseUrl();

// Tests only: points VendorBaseUrl at a loopback service. Empty restores the
// configured value.
void SetVendorBaseUrl(const std::string& url);

// 32 lower-case hexadecimal characters: the first 16 bytes of
// SHA-256(MachineIdPrefix + machine identifier text). Computed afresh on every
// call, never stored. The source is the platform's machine identifier; when it
// cannot be read, "unknown-machine" is hashed instead.
std::string ComputeMachineId();

// The same from a given source text (UTF-8). Each UTF-16 unit of the text
// contributes its low seven bits, up to the first zero unit; an empty result
// is replaced by "unknown-machine".
std::string MachineIdFromSource(const std::string& source_utf8);

// True only when `signature_b64` (standard or URL-safe base64, padding
// optional, no blanks or line breaks) is a valid Ed25519 signature of exactly
// `message` under MakerPublicKey.
bool VerifyMakerSignature(const std::string& message, const std::string& signature_b64);

// The same check under a given public key (base64 of 32 bytes).
bool VerifyEd25519Signature(const std::string& message, const std::string& signature_b64,
                            const std::string& public_key_b64);

// One POST of a JSON body to VendorBaseUrl() + path, with the vendor user
// agent and the header "Content-Type: application/json". Status 0 when no
// answer arrived within `timeout_s` seconds (or the transfer failed).
HttpResponse VendorPost(const std::string& path, const std::string& body, long timeout_s);

}  // namespace vq
