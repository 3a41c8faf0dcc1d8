// Where exchange requests go, and how outside text is put into a request path.
//
// The two base URLs are build-time constants (velquor_config.h). They are read
// through one small record so that tests can point the client at a loopback
// server; the program itself never changes them.
#pragma once

#include <string>

namespace vq {

struct ExchangeEndpoints {
  std::string gateway_url;  // public, unsigned reads; no trailing slash
  std::string api_url;      // signed account and order requests; no trailing slash
};

// A copy of the base URLs in force (the configured ones unless a test set others).
ExchangeEndpoints CurrentEndpoints();
std::string GatewayUrl();
std::string ApiUrl();

// Tests only: replace the base URLs, or go back to the configured ones.
void SetExchangeEndpoints(const ExchangeEndpoints& endpoints);
void ResetExchangeEndpoints();

// Percent-encodes `text` for use as one path segment: A-Z, a-z, 0-9, '-', '_'
// and '~' pass unchanged, every other byte (including '/', '.', '?', '%', '#')
// becomes %XX. Real slugs ([a-z0-9-]) come out unchanged, and no slug or id can
// add a segment, climb with "..", or start a query.
std::string EncodePathSegment(const std::string& text);

// The same encoding for a query value ('&', '=', '+' and blanks are encoded too).
std::string EncodeQueryValue(const std::string& text);

}  // namespace vq
