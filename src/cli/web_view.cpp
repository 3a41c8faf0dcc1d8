// The web view of a run without a window.
//
// Index
// [SECTION] Address
// [SECTION] Figures: the status document
// [SECTION] Figures: the counters in the exposition format
// [SECTION] The page
// [SECTION] Server
//
// Safety: the server only reads. GET and HEAD are answered, every other method
// gets 405. Bound to loopback, it answers only requests whose Host names
// loopback with its own port, so a web site whose name was pointed at
// 127.0.0.1 (DNS rebinding) cannot read the figures through the user's
// browser. Nothing of the key store is read here, so no answer can carry a
// key or secret. The page is one static file: every text from the ledger and
// the log reaches it as JSON and is put in with textContent.
#include "cli/web_view.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "store/equity.h"
#include "store/files.h"
#include "ui/dashboard.h"
#include "ui/equity_chart.h"
#include "ui/palette.h"
#include "ui/widgets.h"
#include "update/identity.h"

namespace vq {

namespace {

// The sign of a negative amount lands after the dollar sign, so -3.5 gives "$-3.50". Results that
// can go below zero are therefore written with SignedDollars in the status document, and this one
// serves balances, cash and costs.
std::string Dollars(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}

// Turns channels of 0 to 1 into "#rrggbb"; the alpha channel is dropped. The clamp keeps each
// channel within two hex digits, and rounding takes 0.5 to 127.5, then 128, written as 80.
std::string CssColour(const ImVec4& c) {
  char buf[16];
  auto ch = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch(c.x), ch(c.y), ch(c.z));
  return buf;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Address
//-----------------------------------------------------------------------------

namespace {

// Accepts plain decimal digits only, so a sign or a space is refused, while leading zeros pass
// ("00080" is 80). The output is written only on success.
bool ParsePort(const std::string& text, int* port) {
  // At most five digits keeps the running value at or below 99999, so the sum below cannot
  // overflow an int before the range test sees it.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

// Four decimal parts of 0..255, no sign, no leading zeros beyond a single 0.
bool ParseIpv4(const std::string& text, int* first) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Refuses an empty part ("1..2.3"), more than three digits, and a leading zero ("010"), which
    // some address parsers read as octal. The three-digit limit also means the std::stoi below
    // cannot throw.
    if (j == i || j - i > 3 || (j - i > 1 && text[i] == '0')) return false;
    const int v = std::stoi(text.substr(i, j - i));
    if (v > 255) return false;
    if (parts == 0) *first = v;
    ++parts;
    if (parts < 4) {
      if (j >= text.size() || text[j] != '.') return false;
      i = j + 1;
    } else if (j != text.size()) {
      return false;
    }
  }
  return true;
}

// Hex digits and colons with at most one "::" (the socket layer checks the rest).
bool LooksLikeIpv6(const std::string& text) {
  // The colon is required so that a bare hex word such as "beef" does not pass. Dots are let
  // through below because an IPv6 address may end in IPv4 form, as in ::ffff:1.2.3.4.
  if (text.size() < 2 || text.find(':') == std::string::npos) return false;
  for (char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  // The second search starts one character after the first hit, not two, so overlapping pairs
  // count as well: ":::" is refused because a second "::" begins at its second colon.
  const size_t dc = text.find("::");
  return dc == std::string::npos || text.find("::", dc + 1) == std::string::npos;
}

}  // namespace

// Splits the text into host and port in one of three forms: digits alone, [IPv6]:PORT, or
// IPV4:PORT with "localhost" also taken as the host. The digits-only test has to come first, since
// such a text has no colon to split at. On success only *out is written, and on failure only *why,
// so a caller's earlier address survives a bad input.
bool ParseWebViewAddress(const std::string& text, WebViewAddress* out, std::string* why) {
  WebViewAddress a;
  std::string host, port;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    port = text;  // only a port: loopback
  } else if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The bounds test comes before the read of the character after the bracket, so "[::1]" without
    // a port is refused here rather than read past its end. "[::1]:" passes this point and fails
    // later, as an empty port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "an IPv6 address is written [ADDRESS]:PORT";
      return false;
    }
    // For "[::1]:8080" the closing bracket is at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6, after the bracket and the colon.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!LooksLikeIpv6(host)) {
      *why = "\"" + host + "\" is not an IPv6 address";
      return false;
    }
  } else {
    // Splitting at the last colon leaves any earlier colons in the host. An IPv6 address without
    // brackets, such as "::1:80", thus becomes host "::1", which the IPv4 test below refuses.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *why = "give PORT or ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    int first = 0;
    // The name is replaced by its number, so no name lookup is needed and the listener is on IPv4
    // loopback. The comparison is exact: "Localhost" falls through to the IPv4 test and is
    // refused.
    if (host == "localhost") {
      host = "127.0.0.1";
    } else if (!ParseIpv4(host, &first)) {
      *why = "\"" + host + "\" is not an IP address (give one, such as 127.0.0.1 or 0.0.0.0)";
      return false;
    }
  }
  // Port 0 is valid here: OpenWebView then asks the system for a free port.
  if (!ParsePort(port, &a.port)) {
    *why = "\"" + port + "\" is not a port number (0 to 65535)";
    return false;
  }
  // The host is empty only in the digits-only form, where the default host of WebViewAddress stays
  // in place.
  if (!host.empty()) a.host = host;
  int first = 0;
  // Worked out from the final host, so the default host goes through the same test as a typed one.
  // Any 127.x.x.x address counts. HostAllowed relies on this flag to decide whether the Host
  // header is checked.
  a.loopback = (ParseIpv4(a.host, &first) && first == 127) || a.host == "::1" || a.host == "0:0:0:0:0:0:0:1";
  *out = a;
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Figures: the status document
//-----------------------------------------------------------------------------

std::string StatusJson(const ViewSnapshot& s, const Settings& settings,
                       const std::vector<std::pair<double, double>>& equity, double now) {
  // The totals are summed over the engines in the snapshot, and the money in play over its open
  // bets, so these figures agree with each other within one answer. The settings are read
  // separately and may be newer than the snapshot.
  const bool live = s.mode == "live";
  int wins = 0, losses = 0;
  double settled = 0, in_play = 0;
  for (const auto& [name, st] : s.engines) {
    wins += st.wins;
    losses += st.losses;
    settled += st.pnl;
  }
  for (const OpenBetRow& b : s.open_bets) in_play += b.cost;

  // The page's script reads these keys by name (mode, time, text, engines, open_bets, activity,
  // equity), so renaming one means changing WebViewPage too. Raw numbers stand beside the
  // ready-made texts: the page shows the texts, and other readers of the document can use the
  // numbers.
  Json doc = Json::object();
  doc["build"] = static_cast<int>(BuildNumber);
  doc["mode"] = s.mode;
  // In seconds; the page multiplies it by 1000 for a JavaScript Date.
  doc["time"] = now;
  doc["balance"] = s.equity;
  // Negative cash marks a balance that has not been read yet. It goes out as null, so a reader
  // cannot take the marker for an amount; the text below says "reading..." in the same case.
  doc["cash"] = s.cash >= 0 ? Json(s.cash) : Json(nullptr);
  doc["in_play"] = in_play;
  doc["open_count"] = s.open_bets.size();
  doc["today"] = s.today_pnl;
  doc["day_stop"] = settings.day_stop.load();
  doc["bet"] = settings.bet.load();
  doc["record"] = Json{{"wins", wins}, {"losses", losses}, {"pnl", settled}};
  doc["rules_loaded"] = s.rules_loaded;
  doc["rules_status"] = s.rules_status;

  // The tiles' texts, written as the dashboard writes them.
  std::string rules_line = s.rules_status;
  // The fallback applies only while no rules are loaded and there is no status to show. A status
  // that is present, such as a failure message, is kept as it is.
  if (!s.rules_loaded && rules_line.empty()) rules_line = "Downloading the trading rules...";
  doc["text"] = Json{
      {"balance_label", live ? "BALANCE" : "PAPER BALANCE"},
      {"balance", Dollars(s.equity)},
      {"cash", s.cash >= 0 ? "cash " + Dollars(s.cash) : std::string("reading...")},
      {"in_play", Dollars(in_play)},
      {"open", std::to_string(s.open_bets.size()) + " open bets"},
      {"today", SignedDollars(s.today_pnl)},
      {"today_colour", CssColour(s.today_pnl >= 0 ? UiGreen : UiRed)},
      {"day_stop", Format("stops at -$%.0f", settings.day_stop.load())},
      {"record", std::to_string(wins) + "-" + std::to_string(losses)},
      {"settled", "settled " + SignedDollars(settled)},
      {"bet", Format("$%.0f", settings.bet.load())},
      {"rules", rules_line},
  };

  Json engines = Json::array();
  // Walks the fixed list of cards rather than the snapshot's engines, so an engine that is
  // switched off still gets its card, which the page dims.
  for (const EngineCard& card : EngineCards) {
    const EngineStats st = StatsOf(s, card.name);
    // card.swtch is a pointer to a member of Settings, so each card names its own atomic switch
    // and a new card needs no extra case here.
    const bool on = (settings.*card.swtch).load();
    engines.push_back(Json{{"name", card.name},
                           {"subtitle", card.subtitle},
                           {"colour", CssColour(card.colour)},
                           {"on", on},
                           {"wins", st.wins},
                           {"losses", st.losses},
                           {"open", st.open},
                           {"pnl", st.pnl},
                           {"record_text", Format("%d-%d", st.wins, st.losses)},
                           {"pnl_text", SignedDollars(st.pnl)},
                           {"pnl_colour", CssColour(st.pnl >= 0 ? UiGreen : UiRed)},
                           {"open_text", Format("%d open", st.open)}});
  }
  doc["engines"] = std::move(engines);

  Json open = Json::array();
  for (const OpenBetRow& b : s.open_bets)
    open.push_back(Json{{"engine", b.engine},
                        {"colour", CssColour(EngineColour(b.engine))},
                        {"slug", b.slug},
                        {"title", b.title},
                        {"pick", b.pick},
                        {"price", b.price},
                        {"filled", b.filled},
                        {"cost", b.cost},
                        {"cost_text", Dollars(b.cost)},
                        {"pays_text", Dollars(b.filled)}});
  doc["open_bets"] = std::move(open);

  // The activity list shows the lines the window's list shows, in its colours.
  Json activity = Json::array();
  for (const std::string& line : s.log_tail) {
    ImVec4 colour;
    // The colour is used only when ActivityLineColour returns true; a line for which it returns
    // false is left out of the list.
    if (ActivityLineColour(line, &colour)) activity.push_back(Json{{"line", line}, {"colour", CssColour(colour)}});
  }
  doc["activity"] = std::move(activity);

  Json points = Json::array();
  // Each point is a [time, value] pair, which drawChart reads as p[0] and p[1]. Order matters: the
  // script takes the first and last points as the ends of the time axis.
  for (const auto& [t, v] : equity) points.push_back(Json::array({t, v}));
  doc["equity"] = std::move(points);
  // Ledger and log texts may hold bytes that are not UTF-8: replaced, never a failed answer.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

//-----------------------------------------------------------------------------
// [SECTION] Figures: the counters in the exposition format
//-----------------------------------------------------------------------------

std::string PromLabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the characters escapes each exactly once. Replacing quotes first and
    // backslashes afterwards would double the backslashes just added. For example, a"b becomes
    // a\"b, and a\b becomes a\\b.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

namespace {

// Shortest text that reads back as the same double; the format's own words
// for the values a number cannot write.
std::string PromNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // std::to_chars ignores the locale, so the decimal mark is always a point, as the format
  // requires. It writes no terminating zero, which is why the string is built from the returned
  // end pointer. The shortest form of a double fits well within 64 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Builds the text by appending. Family writes the HELP and TYPE lines and has to come before the
// samples of that name, and the samples of one family must stay together, so callers finish one
// family before starting the next. Help text and label names are written unescaped and should stay
// plain fixed text; label values are escaped.
struct Exposition {
  std::string text;
  void Family(const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
  }
  // Gives a line such as velquor_bets_open{engine="crypto",mode="live"} 3. Without labels the
  // braces are left out. The newline at the end is required even on the last line of the answer.
  void Sample(const std::string& name, const std::vector<std::pair<const char*, std::string>>& labels, double v) {
    text += name;
    if (!labels.empty()) {
      text += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i) text += ',';
        text += labels[i].first;
        text += "=\"";
        text += PromLabelValue(labels[i].second);
        text += '"';
      }
      text += '}';
    }
    text += ' ';
    text += PromNumber(v);
    text += '\n';
  }
};

}  // namespace

// Renders one snapshot plus the counters in f and changes neither. Scrapers identify a series by
// its name and labels, so changing either starts a new series and breaks queries on the old one.
std::string MetricsText(const ViewSnapshot& s, const MetricsFigures& f) {
  Exposition e;
  double in_play = 0;
  for (const OpenBetRow& b : s.open_bets) in_play += b.cost;

  e.Family("velquor_build_info", "gauge", "The running build and the mode it trades in (always 1).");
  // The information is in the labels and the value stays 1, so a query can join the build or mode
  // onto other series.
  e.Sample("velquor_build_info", {{"build", std::to_string(BuildNumber)}, {"mode", s.mode}}, 1);
  e.Family("velquor_balance_dollars", "gauge", "Balance of the mode being traded: cash plus open bets at cost.");
  e.Sample("velquor_balance_dollars", {{"mode", s.mode}}, s.equity);
  e.Family("velquor_cash_dollars", "gauge", "Cash of the mode being traded (absent until a live balance was read).");
  // The sample is skipped while cash is negative, since a marker value would be charted as real
  // money. The HELP and TYPE lines still appear, which the format allows.
  if (s.cash >= 0) e.Sample("velquor_cash_dollars", {{"mode", s.mode}}, s.cash);
  e.Family("velquor_in_play_dollars", "gauge", "Money in open bets of the mode being traded, at cost.");
  e.Sample("velquor_in_play_dollars", {{"mode", s.mode}}, in_play);
  e.Family("velquor_day_result_dollars", "gauge", "Realised profit (negative: loss) of today's settled bets.");
  e.Sample("velquor_day_result_dollars", {{"mode", s.mode}}, s.today_pnl);
  e.Family("velquor_rules_loaded", "gauge", "1 once a trading rules document is installed.");
  e.Sample("velquor_rules_loaded", {}, s.rules_loaded ? 1 : 0);

  // Every engine in both modes, so a series exists before its first bet.
  std::map<std::pair<Mode, std::string>, LedgerCount> counts = s.ledger_counts;
  // Indexing the map adds an empty count for a missing pair and leaves existing ones alone. If the
  // ledger holds only paper bets of one engine, that engine's live series is still written, with
  // 0. It works on a copy because the snapshot is const. Engines in the ledger without a card keep
  // their series, and the map's order keeps the lines in the same order from one scrape to the
  // next.
  for (const char* mode : {"live", "paper"})
    for (const EngineCard& card : EngineCards) counts[{mode, card.name}];
  e.Family("velquor_bets_open", "gauge", "Filled bets without a result, by engine and mode.");
  for (const auto& [key, c] : counts) e.Sample("velquor_bets_open", {{"engine", key.second}, {"mode", key.first}}, c.open);
  e.Family("velquor_bets_settled", "gauge", "Settled bets in the ledger, by engine, mode and result.");
  for (const auto& [key, c] : counts)
    for (const auto& [result, n] : {std::pair<const char*, int32_t>{"win", c.won}, {"loss", c.lost}, {"void", c.voided}})
      e.Sample("velquor_bets_settled", {{"engine", key.second}, {"mode", key.first}, {"result", result}}, n);

  e.Family("velquor_orders_total", "counter", "Live orders sent since start, by HTTP status of the answer (0: no answer).");
  for (const auto& [status, n] : f.orders)
    e.Sample("velquor_orders_total", {{"status", std::to_string(status)}}, static_cast<double>(n));
  e.Family("velquor_http_responses_total", "counter",
           "Requests to outside services since start, by service and HTTP status (0: no answer).");
  for (const auto& [key, n] : f.http)
    e.Sample("velquor_http_responses_total", {{"service", key.first}, {"status", std::to_string(key.second)}},
             static_cast<double>(n));
  e.Family("velquor_last_contact_timestamp_seconds", "gauge",
           "Unix time of the latest answer from each outside service.");
  for (const auto& [service, t] : f.last_contact)
    e.Sample("velquor_last_contact_timestamp_seconds", {{"service", service}}, t);
  e.Family("velquor_loop_pass_seconds", "summary", "Time the worker loops' passes took, pauses not counted.");
  // The _sum and _count suffixes belong to the summary family declared above; no quantiles are
  // given. The mean pass time is the growth of the sum divided by the growth of the count: 12
  // seconds over 40 passes is 0.3.
  for (const auto& [loop, p] : f.loops) {
    e.Sample("velquor_loop_pass_seconds_sum", {{"loop", loop}}, p.sum);
    e.Sample("velquor_loop_pass_seconds_count", {{"loop", loop}}, static_cast<double>(p.count));
  }
  e.Family("velquor_loop_last_pass_seconds", "gauge", "Time the latest pass of each worker loop took.");
  // A second walk over the loops, because these samples belong to another family and may not be
  // mixed with the sums and counts above.
  for (const auto& [loop, p] : f.loops) e.Sample("velquor_loop_last_pass_seconds", {{"loop", loop}}, p.last);
  return e.text;
}

//-----------------------------------------------------------------------------
// [SECTION] The page
//-----------------------------------------------------------------------------

const std::string& WebViewPage() {
  // The PAGE delimiter lets the script contain a parenthesis followed by a quote without ending
  // the literal. The string is built once, on first use, and that is thread-safe for a local
  // static. The script asks for api/status by a relative path and sets its next timer only after
  // an answer or an error, so slow answers do not pile up.
  static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velquor</title>
<style>
body { margin: 0; padding: 16px; background: #070a14; color: #f0f5ff; font: 14px/1.4 "DejaVu Sans", sans-serif; }
h1 { font-size: 18px; margin: 0 8px 12px 0; display: inline-block; letter-spacing: 2px; }
#state { color: #7a8cb3; font-size: 12px; }
#state.lost { color: #ff4d6b; }
.pill { display: inline-block; border: 1px solid; border-radius: 10px; padding: 1px 8px; font-size: 12px; margin-right: 8px; }
.row { display: flex; gap: 10px; margin-bottom: 10px; flex-wrap: wrap; }
.card { background: #0e1322; border: 1px solid #212e52; border-radius: 12px; padding: 12px 14px; flex: 1 1 0; min-width: 160px; }
.label { color: #7a8cb3; font-size: 12px; }
.value { font-size: 26px; margin: 2px 0; }
.small { color: #7a8cb3; font-size: 12px; }
.engine { border-left: 5px solid; }
.engine.off { opacity: .55; }
.engine .name { font-weight: bold; }
.title { color: #73bfff; font-weight: bold; margin-bottom: 6px; }
#rules { color: #ffcc47; margin: 0 0 10px 0; min-height: 1em; }
ul { list-style: none; margin: 0; padding: 0; max-height: 320px; overflow-y: auto; overflow-x: hidden;
     overflow-wrap: anywhere; scrollbar-color: #212e52 #0e1322; }
#open-bets li { border-left: 3px solid; padding: 2px 0 2px 8px; margin-bottom: 8px; }
#activity li { font-size: 12px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
svg { width: 100%; height: 220px; display: block; }
</style>
</head>
<body>
<h1>VELQUOR</h1><span id="mode" class="pill"></span><span id="state">connecting...</span>
<div class="row">
  <div class="card"><div class="label" id="balance-label">BALANCE</div><div class="value" id="balance"></div><div class="small" id="cash"></div></div>
  <div class="card"><div class="label">IN PLAY</div><div class="value" id="in-play" style="color:#73bfff"></div><div class="small" id="open-count"></div></div>
  <div class="card"><div class="label">TODAY</div><div class="value" id="today"></div><div class="small" id="day-stop"></div></div>
  <div class="card"><div class="label">RECORD</div><div class="value" id="record"></div><div class="small" id="settled"></div></div>
  <div class="card"><div class="label">BET SIZE</div><div class="value" id="bet" style="color:#ffcc47"></div><div class="small">change it with velquor set bet</div></div>
</div>
<div id="rules"></div>
<div class="row" id="engines"></div>
<div class="row">
  <div class="card"><div class="title">BALANCE</div><svg id="chart" viewBox="0 0 600 220" preserveAspectRatio="none"></svg><div class="small" id="chart-label"></div></div>
  <div class="card"><div class="title" id="open-title">OPEN BETS</div><ul id="open-bets"></ul></div>
  <div class="card" style="flex:2 1 0"><div class="title">ACTIVITY</div><ul id="activity"></ul></div>
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const SVG = "http://www.w3.org/2000/svg";
function put(id, text, colour) {
  const el = $(id);
  el.textContent = text;
  if (colour) el.style.color = colour;
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function drawEngines(list) {
  const row = $("engines");
  row.replaceChildren();
  for (const g of list) {
    const card = el("div", "card engine" + (g.on ? "" : " off"));
    card.dataset.name = g.name;
    card.style.borderLeftColor = g.colour;
    const head = el("div");
    const name = el("span", "name", g.name);
    name.style.color = g.on ? g.colour : "#7a8cb3";
    const pill = el("span", "pill state", g.on ? "ON" : "OFF");
    pill.style.color = g.on ? "#3dd68c" : "#7a8cb3";
    head.append(name, " ", pill);
    const rec = el("div", "value");
    const pnl = el("span", "pnl", g.pnl_text);
    pnl.style.color = g.pnl_colour;
    rec.append(el("span", "record", g.record_text), " ", pnl);
    card.append(head, el("div", "small", g.subtitle), rec, el("div", "small open", g.open_text));
    row.append(card);
  }
}
function drawOpenBets(list) {
  put("open-title", "OPEN BETS  (" + list.length + ")");
  const ul = $("open-bets");
  ul.replaceChildren();
  if (list.length === 0) ul.append(el("li", "small", "nothing open"));
  for (const b of list) {
    const li = el("li");
    li.dataset.slug = b.slug;
    li.style.borderLeftColor = b.colour;
    const eng = el("span", "engine-name", b.engine);
    eng.style.color = b.colour;
    li.append(el("span", "pick", b.pick), " ", eng,
              el("div", "small", b.title + "   " + b.cost_text + "  pays " + b.pays_text));
    ul.append(li);
  }
}
function drawActivity(list) {
  const ul = $("activity");
  const follow = ul.scrollTop >= ul.scrollHeight - ul.clientHeight - 30;
  ul.replaceChildren();
  for (const a of list) {
    const li = el("li", "", a.line);
    li.style.color = a.colour;
    ul.append(li);
  }
  if (follow) ul.scrollTop = ul.scrollHeight;
}
function drawChart(points) {
  const svg = $("chart");
  svg.replaceChildren();
  if (points.length < 2) {
    put("chart-label", "your balance line fills in as Velquor runs");
    return;
  }
  const W = 600, H = 220;
  let vmin = Infinity, vmax = -Infinity;
  for (const p of points) { vmin = Math.min(vmin, p[1]); vmax = Math.max(vmax, p[1]); }
  const pad = Math.max(0.15 * (vmax - vmin), 0.5), lo = vmin - pad, r = vmax - vmin + 2 * pad;
  const t0 = points[0][0], s = Math.max(points[points.length - 1][0] - t0, 1);
  const xy = (p) => ((p[0] - t0) / s * W).toFixed(1) + "," + (H - 6 - (p[1] - lo) / r * (H - 12)).toFixed(1);
  const line = points.map(xy).join(" ");
  const area = document.createElementNS(SVG, "polygon");
  area.setAttribute("points", "0," + H + " " + line + " " + W + "," + H);
  area.setAttribute("fill", "rgba(77,140,255,0.18)");
  const path = document.createElementNS(SVG, "polyline");
  path.setAttribute("points", line);
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "#73bfff");
  path.setAttribute("stroke-width", "2");
  path.setAttribute("vector-effect", "non-scaling-stroke");
  svg.append(area, path);
  const last = points[points.length - 1][1];
  put("chart-label", "$" + last.toFixed(2), last >= points[0][1] ? "#3dd68c" : "#ff4d6b");
}
function show(d) {
  const t = d.text;
  put("mode", d.mode === "live" ? "REAL MONEY" : "PAPER", d.mode === "live" ? "#3dd68c" : "#ffcc47");
  put("balance-label", t.balance_label);
  put("balance", t.balance);
  put("cash", t.cash);
  put("in-play", t.in_play);
  put("open-count", t.open);
  put("today", t.today, t.today_colour);
  put("day-stop", t.day_stop);
  put("record", t.record);
  put("settled", t.settled);
  put("bet", t.bet);
  put("rules", t.rules);
  drawEngines(d.engines);
  drawOpenBets(d.open_bets);
  drawActivity(d.activity);
  drawChart(d.equity);
  const state = $("state");
  state.className = "";
  state.textContent = "updated " + new Date(d.time * 1000).toLocaleTimeString();
}
async function poll() {
  try {
    const r = await fetch("api/status", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    show(await r.json());
  } catch (e) {
    const state = $("state");
    state.className = "lost";
    state.textContent = "no answer from Velquor (" + e.message + "); trying again";
  }
  setTimeout(poll, 1500);
}
poll();
</script>
</body>
</html>
)PAGE";
  return page;
}

//-----------------------------------------------------------------------------
// [SECTION] Server
//-----------------------------------------------------------------------------

namespace {

// Shared by the thread that opens and closes the view and the server's workers. server, address
// and port are set before the listening thread starts and are then read without a lock. A null bot
// means that figures cannot be served yet. The thread must be joined through CloseWebView before
// the program ends, because destroying a joinable std::thread terminates the process.
struct WebViewState {
  std::unique_ptr<httplib::Server> server;
  WebViewAddress address;
  int port = 0;
  std::thread thread;
  std::atomic<Bot*> bot{nullptr};

  // The snapshot the answers read, refreshed at most twice a second.
  std::mutex snap_lock;
  // snap_lock guards this and every field below it, the chart's points included.
  ViewSnapshot snap;
  std::chrono::steady_clock::time_point snap_at{};
  // Makes the first request take a snapshot whatever the clock reads, as a zero snap_at alone
  // would not prove that none exists.
  bool have_snap = false;

  // The balance chart's points, reloaded at most every 30 s (or when the mode changes).
  std::vector<std::pair<double, double>> equity;
  Mode equity_mode;
  // The zero time point means the points were never loaded; CurrentSnapshot tests for it.
  std::chrono::steady_clock::time_point equity_at{};
};

WebViewState g_web;

// The lock is held through the snapshot and the file read, so of two requests arriving together
// the second waits and then reuses the first one's result. Both results are copied out under the
// lock, and callers format their answers without it. A null equity, as /metrics passes, skips the
// chart file altogether.
ViewSnapshot CurrentSnapshot(Bot& bot, std::vector<std::pair<double, double>>* equity) {
  std::lock_guard<std::mutex> g(g_web.snap_lock);
  const auto now = std::chrono::steady_clock::now();
  if (!g_web.have_snap || now - g_web.snap_at >= std::chrono::milliseconds(500)) {
    g_web.snap = TakeSnapshot(bot);
    g_web.snap_at = now;
    g_web.have_snap = true;
  }
  if (equity) {
    // Runs after the snapshot refresh, so the mode compared is the one being returned. After a
    // switch from paper to live, the points are reloaded at once rather than showing the old
    // mode's line for up to 30 s.
    if (g_web.equity_mode != g_web.snap.mode || g_web.equity_at == std::chrono::steady_clock::time_point{} ||
        now - g_web.equity_at >= std::chrono::seconds(30)) {
      g_web.equity.clear();
      const std::string text = ReadWholeFile(EquityPath(g_web.snap.mode));
      size_t start = 0;
      // The <= lets a last line without a newline be read and still ends: for "a\nb\n" (4
      // characters) start takes 0, 2 and 4, the last giving an empty line, and then 5 stops the
      // loop. Lines that ParseEquityLine refuses are skipped.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        double t = 0, v = 0;
        if (ParseEquityLine(text.substr(start, end - start), &t, &v)) g_web.equity.emplace_back(t, v);
        start = end + 1;
      }
      // Drops points from the front, keeping the latest in the file. With 5 points and a limit of
      // 3, the first 2 go. The size test is needed because with fewer points the end of the range
      // would fall before the beginning.
      if (g_web.equity.size() > kEquityPointsKept)
        g_web.equity.erase(g_web.equity.begin(),
                           g_web.equity.end() - static_cast<std::ptrdiff_t>(kEquityPointsKept));
      g_web.equity_mode = g_web.snap.mode;
      // Set even when the file gave no points, so a missing or empty file is tried again after 30
      // s and not on each request.
      g_web.equity_at = now;
    }
    *equity = g_web.equity;
  }
  return g_web.snap;
}

// Changes ASCII letters only and does not depend on the locale. Host names ignore case, so
// "LocalHost:8080" has to match.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Bound to loopback, the Host must name loopback with this port, as a
// browser sent here by its own user writes it.
bool HostAllowed(const httplib::Request& req) {
  // On any other address, clients may reach this machine under names the program does not know, so
  // there is no list to compare with.
  if (!g_web.address.loopback) return true;
  const std::string host = Lower(req.get_header_value("Host"));
  // Uses the port actually bound, since the requested one may have been 0.
  const std::string port = std::to_string(g_web.port);
  // With port 8080, "localhost:8080" passes while "localhost", "localhost:81" and
  // "example.com:8080" do not. Browsers leave out port 80 in http addresses, so the bare name is
  // accepted on that port alone. A request without a Host header matches nothing.
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == std::string(name) + ":" + port || (g_web.port == 80 && host == name)) return true;
  return false;
}

// Called first in the pre-routing handler, so refusals carry these headers as well as normal
// answers. no-store matters because the figures change constantly and are private to the user.
void CommonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

// Binds on the caller's thread so that a failure can be reported through *why, then registers the
// handlers, and only then starts the listening thread. A failed call leaves g_web untouched. Once
// it has succeeded, call CloseWebView before opening again: assigning to a thread that is still
// joinable terminates the process.
bool OpenWebView(const WebViewAddress& address, std::string* why) {
  auto server = std::make_unique<httplib::Server>();
  // httplib takes ownership of the pool. A worker stays with its connection while that is kept
  // alive, so with two workers the one-second keep-alive below matters: idle clients soon give
  // their worker back.
  server->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_payload_max_length(4096);
  int port = address.port;
  // bind_to_any_port returns the chosen port, or a negative number on failure. The other branch
  // sets -1 itself, so a single test below covers both.
  if (port == 0) {
    port = server->bind_to_any_port(address.host);
  } else if (!server->bind_to_port(address.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    *why = "cannot listen on " + address.host + " port " + std::to_string(address.port) +
           " (in use, or not an address of this machine)";
    return false;
  }
  // Must be set before the thread starts, because HostAllowed and the 421 text read them without a
  // lock.
  g_web.address = address;
  g_web.port = port;

  // Runs before routing; Handled sends the answer as it stands and Unhandled goes on to the
  // routes. The checks go from method to Host to readiness, so a wrong method or Host gets its own
  // status even during start-up. Because of the last check, the routes below can use the bot
  // pointer without testing it.
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    CommonHeaders(res);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("read only: GET and HEAD\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!HostAllowed(req)) {
      res.status = 421;
      res.set_content("This view is served at http://127.0.0.1:" + std::to_string(g_web.port) + "/ only.\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!g_web.bot.load()) {
      res.status = 503;
      res.set_content("starting\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib also routes HEAD requests to handlers registered with Get.
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    // Script and style are written inside the page, hence 'unsafe-inline'; connect-src 'self'
    // permits the api/status request. Anything else is blocked, so adding an image, a font or a
    // separate script file to the page means extending this policy.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(WebViewPage(), "text/html; charset=utf-8");
  });
  server->Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    Bot* bot = g_web.bot.load();
    std::vector<std::pair<double, double>> equity;
    // The snapshot may be up to half a second old while bot->settings is read at once, so a
    // changed bet size can show before the other figures move.
    const ViewSnapshot snap = CurrentSnapshot(*bot, &equity);
    res.set_content(StatusJson(snap, bot->settings, equity, WallNow()), "application/json");
  });
  server->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    const ViewSnapshot snap = CurrentSnapshot(*g_web.bot.load(), nullptr);
    // ReadMetrics runs on each scrape, unlike the snapshot, which is shared for a short time.
    res.set_content(MetricsText(snap, ReadMetrics()), "text/plain; version=0.0.4; charset=utf-8");
  });
  // httplib calls this for error statuses. The 405, 421 and 503 answers already have a body and
  // are left alone; only an unknown path gets its text here.
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status == 404) res.set_content("not found\n", "text/plain; charset=utf-8");
  });
  // The thread below reaches the server through g_web, so the move has to come first. Moving the
  // pointer does not move the server object.
  g_web.server = std::move(server);
  // Listening already: connections wait in the queue until ServeWebView.
  g_web.thread = std::thread([] { g_web.server->listen_after_bind(); });
  return true;
}

std::string WebViewUrl() {
  const bool v6 = g_web.address.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + g_web.address.host + "]" : g_web.address.host) + ":" + std::to_string(g_web.port) +
         "/";
}

// Ends the 503 "starting" answers. Only the address is stored, so the bot must outlive the view:
// call CloseWebView before destroying it.
void ServeWebView(Bot& bot) { g_web.bot.store(&bot); }

// The order matters: stop makes listen_after_bind return, the join waits for that, and only then
// is the bot pointer cleared, because a route still running would dereference it. The server goes
// last, as the thread was using it. Without an open view, or on a second call, this does nothing.
void CloseWebView() {
  if (!g_web.server) return;
  g_web.server->stop();
  if (g_web.thread.joinable()) g_web.thread.join();
  g_web.bot.store(nullptr);
  g_web.server.reset();
}

}  // namespace vq
