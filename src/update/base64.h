// Base64 as the program reads and writes it.
#pragma once

#include <string>

namespace vq {

// Accepts the standard and the URL-safe alphabet, drops blanks, carriage
// returns and line feeds, pads with "=". Empty result: not valid base64 (a tab
// or any other character outside the alphabet, wherever it stands).
std::string DecodeBase64Lenient(const std::string& text);

// The same decoding without dropping blanks or line breaks: a blank, tab,
// carriage return or line feed anywhere, even at either end, makes the text
// invalid. Used where a stray line break must not be tolerated.
std::string DecodeBase64Strict(const std::string& text);

// Standard base64 with "=" padding.
std::string EncodeBase64(const std::string& bytes);

}  // namespace vq
