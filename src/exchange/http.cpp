// [SECTION] PerformRequest and its wrappers
// [SECTION] PublicGetJson
// [SECTION] JsonNumberOr
#include "exchange/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/metrics.h"
#include "app/notify.h"
#include "exchange/endpoints.h"
#include "store/contact.h"
#include "velquor_config.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] PerformRequest and its wrappers
//-----------------------------------------------------------------------------

namespace {

size_t AppendChunk(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::atomic<PublicAnswerObserver> g_observer{nullptr};
std::atomic<PublicAnswerSource> g_source{nullptr};
std::atomic<bool> g_network_closed{false};

bool StartsWithBase(const std::string& url, const std::string& base) {
  if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
  return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?';
}

// The outside service a URL belongs to, for the operator's counters (the
// maker's service has transfers of its own, which count themselves).
const char* ServiceOf(const std::string& url) {
  const ExchangeEndpoints ep = CurrentEndpoints();
  if (StartsWithBase(url, ep.api_url)) return "api";
  if (StartsWithBase(url, ep.gateway_url)) return "gateway";
  if (StartsWithBase(url, config::kPriceFeedUrl)) return "feed";
  return "other";
}

}  // namespace

void SetPublicAnswerObserver(PublicAnswerObserver fn) { g_observer.store(fn); }
void SetPublicAnswerSource(PublicAnswerSource fn) { g_source.store(fn); }
void SetNetworkClosed(bool closed) { g_network_closed.store(closed); }

// One easy handle per call: no pool, no shared state, no retry. Redirects are
// not followed and certificate checks stay at libcurl's defaults.
HttpResponse PerformRequest(const std::string& method, const std::string& url,
                            const std::optional<std::string>& body,
                            const std::vector<std::string>& headers, long timeout_s) {
  HttpResponse res;
  if (g_network_closed.load()) return res;
  CURL* curl = curl_easy_init();
  if (!curl) return res;

  curl_slist* list = nullptr;
  for (const std::string& h : headers) {
    curl_slist* grown = curl_slist_append(list, h.c_str());
    if (!grown) {  // out of memory: send nothing rather than a request missing headers
      curl_slist_free_all(list);
      curl_easy_cleanup(curl);
      return res;
    }
    list = grown;
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  // Worker threads call this in parallel: libcurl must not use signals for its
  // time-outs, which are process-wide and not thread-safe.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velquor/1.0");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // offer every encoding, decode it
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
  }

  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Whether the exchange answers at all is watched across every request to it.
  auto starts_with = [&url](const std::string& base) {
    return !base.empty() && url.compare(0, base.size(), base) == 0;
  };
  if (starts_with(GatewayUrl()) || starts_with(ApiUrl())) NoteContact(Peer::kExchange, res.status);
  NoteHttpAnswer(ServiceOf(url), res.status);
  return res;
}

HttpResponse HttpGet(const std::string& url, const std::vector<std::string>& headers,
                     long timeout_s) {
  return PerformRequest("GET", url, std::nullopt, headers, timeout_s);
}

HttpResponse HttpRequest(const std::string& method, const std::string& url,
                         const std::string& body, const std::vector<std::string>& headers,
                         long timeout_s) {
  // A body-less GET or DELETE carries no body at all; a body-less POST or PUT
  // carries a zero-length one.
  std::optional<std::string> send;
  if (!((method == "GET" || method == "DELETE") && body.empty())) send = body;
  return PerformRequest(method, url, send, headers, timeout_s);
}

//-----------------------------------------------------------------------------
// [SECTION] PublicGetJson
//-----------------------------------------------------------------------------

HttpResponse PublicGet(const char* source, const std::string& base, const std::string& target,
                       const std::vector<std::string>& headers, long timeout_s) {
  if (PublicAnswerSource answer = g_source.load()) return answer(source, target);
  HttpResponse r = HttpGet(base + target, headers, timeout_s);
  if (std::string(source) == "gateway") NotifyContact(Service::kExchange, r.status);
  if (PublicAnswerObserver observe = g_observer.load()) observe(source, target, r);
  return r;
}

Json PublicGetJson(const std::string& path, int* status) {
  HttpResponse r = PublicGet("gateway", GatewayUrl(), path, {"Accept: application/json"}, 20);
  if (status) *status = r.status;
  return PublicAnswerJson(r);
}

Json PublicAnswerJson(const HttpResponse& r) {
  if (r.status < 200 || r.status > 299) return Json::object();
  Json parsed = Json::parse(r.body, nullptr, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (parsed.is_discarded()) return Json::object();
  return parsed;
}

//-----------------------------------------------------------------------------
// [SECTION] JsonNumberOr
//-----------------------------------------------------------------------------

// Reads the decimal number at the start of `text` (after white space), ignoring
// whatever follows it. Hexadecimal forms read only their leading "0"; infinities,
// NaN and values out of a double's range give `def`, so no reader ever takes a
// price or a quantity that would poison later arithmetic.
double ParseLeadingNumber(const std::string& text, double def) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] == '+' || text[i] == '-') return def;
  double v = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr == first || !std::isfinite(v)) return def;
  return negative ? -v : v;
}

double JsonNumberOr(const Json& value, const std::string& name, double def) {
  if (!value.is_object()) return def;
  auto it = value.find(name);
  if (it == value.end()) return def;
  if (it->is_string()) return ParseLeadingNumber(it->get_ref<const std::string&>(), def);
  if (it->is_number()) return it->get<double>();
  return def;
}

}  // namespace vq
