/*
 * Keeps one process-wide pair of base URLs behind a mutex, handed out only as copies, and
 * percent-encodes text byte by byte.
 */
#include "exchange/endpoints.h"

#include <mutex>

#include "velquor_config.h"

namespace vq {

namespace {

std::mutex g_endpoints_lock;

// Callers hold g_endpoints_lock while they use the returned reference, since it points at the
// shared record itself.
ExchangeEndpoints& Endpoints() {
  static ExchangeEndpoints e{config::kGatewayUrl, config::kApiUrl};
  return e;
}

std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would make c >> 4 index before kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

ExchangeEndpoints CurrentEndpoints() {
  std::lock_guard<std::mutex> g(g_endpoints_lock);
  return Endpoints();
}

std::string GatewayUrl() { return CurrentEndpoints().gateway_url; }
std::string ApiUrl() { return CurrentEndpoints().api_url; }

void SetExchangeEndpoints(const ExchangeEndpoints& endpoints) {
  std::lock_guard<std::mutex> g(g_endpoints_lock);
  Endpoints() = endpoints;
}

void ResetExchangeEndpoints() {
  // The lock is taken inside SetExchangeEndpoints; std::mutex is not recursive, so it must not be
  // held here.
  SetExchangeEndpoints(ExchangeEndpoints{config::kGatewayUrl, config::kApiUrl});
}

std::string EncodePathSegment(const std::string& text) { return Encode(text); }
std::string EncodeQueryValue(const std::string& text) { return Encode(text); }

}  // namespace vq
