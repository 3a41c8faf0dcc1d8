// HTTP transport: one blocking request primitive over libcurl, its two thin
// wrappers, the unsigned JSON GET for public exchange data, and the lenient
// number reader every JSON reader uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/common.h"

namespace vq {

struct HttpResponse {
  int status = 0;     // HTTP status; 0 when no response was received
  std::string body;   // whole body after content decoding
};

// One transfer. `body` absent: no request body. Headers are complete lines.
HttpResponse PerformRequest(const std::string& method, const std::string& url,
                            const std::optional<std::string>& body,
                            const std::vector<std::string>& headers, long timeout_s);

// GET without a body.
HttpResponse HttpGet(const std::string& url, const std::vector<std::string>& headers,
                     long timeout_s);

// GET and DELETE pass an empty body on as no body; other methods always send it.
HttpResponse HttpRequest(const std::string& method, const std::string& url,
                         const std::string& body, const std::vector<std::string>& headers,
                         long timeout_s);

// GET gateway base URL + path; an empty object unless a 2xx answer parses as JSON.
Json PublicGetJson(const std::string& path, int* status = nullptr);
// What PublicGetJson makes of an answer already at hand.
Json PublicAnswerJson(const HttpResponse& answer);

// One public read: GET `base` + `target`, where `source` names the service
// ("gateway" for the exchange's market data, "feed" for the price feed).
// Every read of public market data goes through here, so it can be recorded
// (an observer sees every answer) or answered from a recording (a source
// answers instead of the network).
HttpResponse PublicGet(const char* source, const std::string& base, const std::string& target,
                       const std::vector<std::string>& headers, long timeout_s);
using PublicAnswerObserver = void (*)(const std::string& source, const std::string& target,
                                      const HttpResponse& answer);
using PublicAnswerSource = HttpResponse (*)(const std::string& source, const std::string& target);
// Null removes them. Set before the loops start.
void SetPublicAnswerObserver(PublicAnswerObserver fn);
void SetPublicAnswerSource(PublicAnswerSource fn);
// With true, every request that is not a public read answers status 0 at once
// without touching the network (a replay trades on paper only).
void SetNetworkClosed(bool closed);

// Member `name` of `value` as a double: numbers as they are, strings read as a
// leading decimal number; anything else, or no such member, gives `def`.
double JsonNumberOr(const Json& value, const std::string& name, double def);

// The decimal number at the start of `text` (leading white space skipped, any
// trailing characters ignored); `def` when there is none or it is not finite.
// JsonNumberOr reads text members with it.
double ParseLeadingNumber(const std::string& text, double def);

}  // namespace vq
