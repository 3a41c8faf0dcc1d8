// The read-only web view of a run without a window (`--http`): a page of the
// dashboard's figures that follows them live, the same figures as JSON at
// /api/status, and the operator's counters in the Prometheus text format at
// /metrics. Served by cpp-httplib on its own threads from the view snapshot
// the window draws (TakeSnapshot), taken at most twice a second whatever the
// number of requests, so a busy browser or scraper never holds the ledger's
// lock longer than the window would.
#pragma once

#include <string>
#include <vector>
#include <utility>

#include "base/metrics.h"
#include "store/settings.h"
#include "ui/snapshot.h"

namespace vq {

struct Bot;

// Where the web view listens. Only IP addresses (and "localhost"), so no name
// lookup decides which network sees the ledger.
struct WebViewAddress {
  std::string host = "127.0.0.1";  // IPv4 dotted quad or IPv6 without brackets
  int port = 0;                    // 0: any free port (the one chosen is printed)
  bool loopback = true;            // 127.0.0.0/8 or ::1
};

// "PORT" (loopback), "ADDRESS:PORT" or "[IPV6]:PORT". False with the reason.
bool ParseWebViewAddress(const std::string& text, WebViewAddress* out, std::string* why);

// Binds the listening socket (before the Bot starts, so a port in use stops
// the program before it trades). False with the reason.
bool OpenWebView(const WebViewAddress& address, std::string* why);
// The URL of the page once open, e.g. "http://127.0.0.1:8080/".
std::string WebViewUrl();
// Starts answering on the web view's own threads, reading `bot`.
void ServeWebView(Bot& bot);
// Stops answering and joins the threads; call before the Bot is destroyed.
void CloseWebView();

// The page, the status document and the counters, from a snapshot (pure: the
// tests feed them made-up snapshots).
const std::string& WebViewPage();
std::string StatusJson(const ViewSnapshot& snap, const Settings& settings,
                       const std::vector<std::pair<double, double>>& equity, double now);
std::string MetricsText(const ViewSnapshot& snap, const MetricsFigures& figures);

// A label value in the exposition format: backslash, double quote and line
// feed escaped.
std::string PromLabelValue(const std::string& text);

}  // namespace vq
