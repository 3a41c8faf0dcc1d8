// The web view of `velquor --headless --http`: the real program trading on
// paper against velquor-sandbox and velquor-vendor on the fixed addresses a
// sandbox build is made for, read by Debian's chromium (headless, over its
// DevTools protocol), by plain HTTP for /api/status, and through a small
// strict parser of the Prometheus text format for /metrics. The page must show
// the ledger's figures (the state file the program writes), follow a new bet
// without a reload, and put market texts in as text, never as markup.
//
// [SECTION] A strict parser of the Prometheus text format
// [SECTION] Addresses and the exposition text
// [SECTION] Fixture: the program in a folder of its own, the services
// [SECTION] The real program in a browser
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "base/metrics.h"
#include "cli/web_view.h"
#include "support/devtools.h"
#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
#include "ui/snapshot.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] A strict parser of the Prometheus text format
//-----------------------------------------------------------------------------

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;  // unescaped values
  double value = 0;
};

struct PromText {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> helps;  // family -> help (unescaped)
  std::vector<PromSample> samples;
  // The value of the one sample with this name and these labels; NaN when none.
  double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const PromSample& s : samples)
      if (s.name == name && s.labels == labels) return s.value;
    return std::nan("");
  }
};

bool MetricName(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == ':')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  return true;
}

bool LabelName(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  if (s.rfind("__", 0) == 0) return false;  // reserved
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool PromValue(const std::string& s, double* v) {
  if (s == "NaN") *v = std::nan("");
  else if (s == "+Inf") *v = INFINITY;
  else if (s == "-Inf") *v = -INFINITY;
  else {
    if (s.empty()) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(*v)) return false;
    for (char c : s)  // strtod also reads hex and "inf": the format has neither
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
        return false;
  }
  return true;
}

// The family a sample belongs to: its own name, or a summary's or
// histogram's name for the _sum, _count and _bucket series.
std::string FamilyOf(const PromText& t, const std::string& name) {
  if (t.types.count(name)) return name;
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    const std::string sfx = suffix;
    if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
      const std::string base = name.substr(0, name.size() - sfx.size());
      auto it = t.types.find(base);
      if (it != t.types.end() && (it->second == "histogram" || (it->second == "summary" && sfx != "_bucket")))
        return base;
    }
  }
  return "";
}

// Parses the whole text; false with the line and the reason at the first fault.
bool ParseProm(const std::string& text, PromText* out, std::string* why) {
  PromText t;
  if (text.empty() || text.back() != '\n') {
    *why = "the text must end with a line feed";
    return false;
  }
  std::set<std::string> done;        // families closed (another family began after them)
  std::set<std::string> series;      // name + labels seen
  std::string current;               // family of the lines being read
  size_t at = 0;
  int line_no = 0;
  auto fail = [&](const std::string& w) {
    *why = "line " + std::to_string(line_no) + ": " + w;
    return false;
  };
  auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (done.count(family)) return false;  // a family's lines must stay together
    if (!current.empty()) done.insert(current);
    current = family;
    return true;
  };
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    if (line.empty()) return fail("empty line");
    if (line[0] == '#') {
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        const bool help = line[2] == 'H';
        const size_t sp = line.find(' ', 7);
        const std::string name = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
        if (!MetricName(name)) return fail("bad metric name \"" + name + "\"");
        if (!enter(name)) return fail("family " + name + " comes back after another");
        const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (help) {
          if (t.helps.count(name)) return fail("second HELP for " + name);
          std::string h;
          for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\\') {
              h += rest[i];
              continue;
            }
            if (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')) return fail("bad escape in HELP");
            h += rest[++i] == 'n' ? '\n' : '\\';
          }
          t.helps[name] = h;
        } else {
          if (t.types.count(name)) return fail("second TYPE for " + name);
          static const std::set<std::string> kinds{"counter", "gauge", "histogram", "summary", "untyped"};
          if (!kinds.count(rest)) return fail("unknown type \"" + rest + "\"");
          for (const PromSample& s : t.samples)
            if (FamilyOf(t, s.name) == name || s.name == name) return fail("TYPE after samples of " + name);
          t.types[name] = rest;
        }
      }
      continue;  // any other comment
    }
    PromSample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!MetricName(s.name)) return fail("bad metric name \"" + s.name + "\"");
    std::string key = s.name + "{";
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (true) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) return fail("label without =");
        const std::string lname = line.substr(i, eq - i);
        if (!LabelName(lname)) return fail("bad label name \"" + lname + "\"");
        if (eq + 1 >= line.size() || line[eq + 1] != '"') return fail("label value without quotes");
        std::string value;
        i = eq + 2;
        bool closed = false;
        for (; i < line.size(); ++i) {
          if (line[i] == '"') {
            closed = true;
            ++i;
            break;
          }
          if (line[i] == '\\') {
            if (i + 1 >= line.size()) return fail("escape at line end");
            const char e = line[++i];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else return fail(std::string("bad escape \\") + e);
          } else {
            value += line[i];
          }
        }
        if (!closed) return fail("unclosed label value");
        if (s.labels.count(lname)) return fail("label " + lname + " twice");
        s.labels[lname] = value;
        if (i < line.size() && line[i] == ',') ++i;
        else if (i >= line.size() || line[i] != '}') return fail("expected , or } after a label");
      }
    }
    for (const auto& [k, v] : s.labels) key += k + "=" + v + "\x1f";
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    std::string rest = line.substr(i + 1);
    const size_t sp = rest.find(' ');
    if (sp != std::string::npos) {  // an optional timestamp: an integer
      const std::string ts = rest.substr(sp + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string::npos) return fail("bad timestamp");
      rest = rest.substr(0, sp);
    }
    if (!PromValue(rest, &s.value)) return fail("bad value \"" + rest + "\"");
    const std::string family = FamilyOf(t, s.name);
    if (family.empty()) return fail("sample " + s.name + " without a TYPE");
    if (!enter(family)) return fail("family " + family + " comes back after another");
    if (t.types[family] == "counter" && !(s.value >= 0)) return fail("negative counter");
    if (!series.insert(key).second) return fail("series twice: " + s.name);
    t.samples.push_back(std::move(s));
  }
  *out = std::move(t);
  return true;
}

TEST(PromParser, RefusesWhatTheFormatForbids) {
  PromText t;
  std::string why;
  const std::string ok = "# HELP a_total Things.\n# TYPE a_total counter\na_total{x=\"1\"} 2\n";
  ASSERT_TRUE(ParseProm(ok, &t, &why)) << why;
  // Each of these must be refused: the parser is what makes the later checks mean something.
  for (const std::string& bad : {
           std::string("a 1\n"),                                                      // no TYPE
           ok.substr(0, ok.size() - 1),                                               // no final line feed
           ok + "a_total{x=\"1\"} 3\n",                                               // the same series twice
           ok + "# TYPE a_total counter\n",                                           // TYPE twice
           std::string("# TYPE a gauge\na{x=\"a\"b\"} 1\n"),                          // quote unescaped
           std::string("# TYPE a gauge\na{x=\"a\\tb\"} 1\n"),                         // unknown escape
           std::string("# TYPE a gauge\na{1x=\"a\"} 1\n"),                            // bad label name
           std::string("# TYPE a gauge\na one\n"),                                    // not a number
           std::string("# TYPE a gauge\n# TYPE b gauge\nb 1\na 1\n"),                 // a family split
           std::string("# TYPE a counter\na -1\n"),                                   // a counter below 0
           std::string("# TYPE a gauge\na 1\n\n"),                                    // an empty line
       }) {
    EXPECT_FALSE(ParseProm(bad, &t, &why)) << bad;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Addresses and the exposition text
//-----------------------------------------------------------------------------

TEST(WebViewAddress, LoopbackUnlessAnAddressIsGiven) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080, true},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"localhost:9", true, "127.0.0.1", 9, true},
      {"127.1.2.3:80", true, "127.1.2.3", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
      {"[::]:8080", true, "::", 8080, false},
      {"", false, "", 0, false},
      {"65536", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"example.com:80", false, "", 0, false},  // names are not looked up
      {"256.0.0.1:80", false, "", 0, false},
      {"127.0.0.01:80", false, "", 0, false},
      {"::1:8080", false, "", 0, false},        // IPv6 only in brackets
      {"[::1]8080", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vq::WebViewAddress a;
    std::string why;
    ASSERT_EQ(vq::ParseWebViewAddress(c.text, &a, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.loopback, c.loopback);
  }
}

// Texts from the ledger reach the labels: whatever they hold, the text parses
// and the label reads back as the same text.
TEST(WebViewMetrics, LabelsOfAnyTextParseBackToTheSameText) {
  vq::ViewSnapshot snap;
  snap.mode = "paper";
  snap.equity = 512.35;
  snap.cash = -1;  // never read: no cash sample
  const std::string odd = "we\"ird\\na\nme {x=\"1\"}";
  snap.ledger_counts[{"paper", odd}] = vq::LedgerCount{2, 1, 0, 3};
  snap.open_bets.push_back(vq::OpenBetRow{odd, "s", "t", "p", 0.8, 12.5, 10.0});
  vq::MetricsFigures f;
  f.http[{"gateway", 200}] = 7;
  f.http[{"api", 0}] = 1;
  f.orders[201] = 2;
  f.last_contact["gateway"] = 1797000000.25;
  f.loops["sports"] = vq::LoopPassFigures{3, 1.5, 0.25};
  PromText t;
  std::string why;
  const std::string text = vq::MetricsText(snap, f);
  ASSERT_TRUE(ParseProm(text, &t, &why)) << why << "\n" << text;
  EXPECT_EQ(t.Value("velquor_bets_open", {{"engine", odd}, {"mode", "paper"}}), 2);
  EXPECT_EQ(t.Value("velquor_bets_settled", {{"engine", odd}, {"mode", "paper"}, {"result", "void"}}), 3);
  EXPECT_EQ(t.Value("velquor_bets_open", {{"engine", "CRYPTO"}, {"mode", "live"}}), 0);  // present before any bet
  EXPECT_EQ(t.Value("velquor_balance_dollars", {{"mode", "paper"}}), 512.35);
  EXPECT_EQ(t.Value("velquor_in_play_dollars", {{"mode", "paper"}}), 10.0);
  EXPECT_TRUE(std::isnan(t.Value("velquor_cash_dollars", {{"mode", "paper"}})));
  EXPECT_EQ(t.Value("velquor_http_responses_total", {{"service", "gateway"}, {"status", "200"}}), 7);
  EXPECT_EQ(t.Value("velquor_http_responses_total", {{"service", "api"}, {"status", "0"}}), 1);
  EXPECT_EQ(t.Value("velquor_orders_total", {{"status", "201"}}), 2);
  EXPECT_EQ(t.Value("velquor_last_contact_timestamp_seconds", {{"service", "gateway"}}), 1797000000.25);
  EXPECT_EQ(t.Value("velquor_loop_pass_seconds_sum", {{"loop", "sports"}}), 1.5);
  EXPECT_EQ(t.Value("velquor_loop_pass_seconds_count", {{"loop", "sports"}}), 3);
  EXPECT_EQ(t.types["velquor_loop_pass_seconds"], "summary");
  EXPECT_EQ(t.types["velquor_orders_total"], "counter");
  for (const auto& [name, type] : t.types) EXPECT_FALSE(t.helps[name].empty()) << name;
}

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

// Live games frozen in time; the favorites engine buys a leader at 80c when
// its book is tight (a wide book is skipped for its spread).
const char* kRules = R"({
  "sports": [["nba", "NBA"], ["nfl", "NFL"]], "block": [],
  "max_spread": 0.03, "slip": 0.01, "retry_s": 3,
  "fav": [{"sport": "NBA", "min_minutes": -10000, "max_minutes": 10000, "lo": 0.5, "hi": 0.99},
          {"sport": "NFL", "min_minutes": -10000, "max_minutes": 10000, "lo": 0.5, "hi": 0.99}],
  "fav_max_open": 4,
  "closer": {"sports": {"NBA": [20000, 20100], "NFL": [20000, 20100]}, "lo": 0.92, "hi": 0.97, "max_open": 3},
  "parlay": {"max_open": 0, "min_legs": 2, "max_legs": 3, "max_markup": 0.02},
  "crypto": {"rules": {}, "coins": {}, "z": 0, "lo": 0.05, "hi": 0.99, "max_open": 0, "vol_cap": 1000,
             "one_per_window": 1, "slip": 0.02, "retry_s": 3}})";

// Markup in every team name: the page must show it as text.
const std::string kInjected = "<img id=\"injected\" src=\"x\" onerror=\"document.body.dataset.hacked=1\">";

// The figures of the paper ledger in the state file the program wrote.
struct LedgerFigures {
  double balance = 0, in_play = 0;
  std::set<std::string> open;  // slugs
};
LedgerFigures PaperFigures(const std::string& state_path) {
  LedgerFigures f;
  const std::string text = vqtest::ReadFile(state_path);
  if (text.empty()) return f;
  const Json state = Json::parse(text);
  f.balance = state.value("paper_cash", 500.0);
  for (const auto& [slug, bet] : state.at("bets").items()) {
    if (bet.at("mode") != "paper" || !(bet.at("filled").get<double>() > 0) || !bet.value("result", "").empty())
      continue;
    f.in_play += bet.at("cost").get<double>();
    f.open.insert(slug);
  }
  f.balance += f.in_play;
  return f;
}

std::string Dollars(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}

struct WebView : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  vqtest::VendorService vendor;
  std::string app;
  std::vector<std::string> markets;  // open games' market slugs
  std::string secret;

  void SetUp() override {
    Json sc = Json::parse(vqtest::DefaultScenarioText());
    sc["time_scale"] = 0;
    for (Json& sport : sc["sports"])
      for (Json& team : sport["teams"]) team[1] = team[1].get<std::string>() + " " + kInjected;
    ASSERT_TRUE(sandbox.Start(tmp / "sandbox", sc.dump(1), 0, /*fixed_ports=*/true))
        << vqtest::ReadFile(tmp / "sandbox/sandbox.err");
    ASSERT_TRUE(vendor.Start(tmp / "vendor", /*fixed_port=*/true)) << vendor.Log();
    vqtest::WriteFile(tmp / "vendor/rules.json.new", kRules);
    std::filesystem::rename(tmp / "vendor/rules.json.new", tmp / "vendor/rules.json");
    const Json world = sandbox.Admin("GET", "/admin/world");
    for (const Json& g : world.value("games", Json::array()))
      if (g.value("phase", "") == "open" && g.contains("league")) markets.push_back(g.value("market", ""));
    ASSERT_GE(markets.size(), 2u);
    // One game to buy at once; the others too wide to buy for now.
    for (size_t i = 0; i < markets.size(); ++i) Book(markets[i], i == 0);
    app = tmp / "app";
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(vqtest::BuiltProgram("velquor"), app + "/velquor");
  }
  void TearDown() override {
    EXPECT_EQ(sandbox.Stop(), 0);
    EXPECT_EQ(vendor.Stop(), 0);
  }
  void Book(const std::string& slug, bool tight) {
    sandbox.Admin("POST", "/admin/books", {{"slug", slug},
                                           {"offers", Json::array({Json::array({"0.800", 500})})},
                                           {"bids", Json::array({Json::array({tight ? "0.790" : "0.700", 500})})}});
  }
  vqtest::SpawnOptions Options(const std::string& name, const std::string& input = "") {
    vqtest::SpawnOptions o;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.set_env = {"ASAN_OPTIONS=detect_leaks=0"};
    o.stdout_path = tmp / (name + ".out");
    o.stderr_path = tmp / (name + ".err");
    if (!input.empty()) {
      vqtest::WriteFile(tmp / (name + ".in"), input);
      o.stdin_path = tmp / (name + ".in");
    }
    return o;
  }
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{app + "/velquor"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    vqtest::SpawnOptions o = Options("command", input);
    o.stdout_path.clear();
    vqtest::RunCapture(argv, o, &code, 60000);
    return code;
  }
  std::string Err() { return vqtest::ReadFile(tmp / "command.err"); }

  // Starts `velquor --headless --http WHERE` and waits for its address line;
  // the page's URL, or empty.
  std::string StartHeadless(const std::string& where, const std::string& name, pid_t* pid) {
    *pid = vqtest::Spawn({app + "/velquor", "--headless", "--http", where}, Options(name));
    if (*pid <= 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = vqtest::ReadFile(tmp / (name + ".out"));
      const size_t at = out.find("web view: http://");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const size_t from = at + 10;  // after "web view: "
        return out.substr(from, out.find(' ', from) - from);
      }
      if (vqtest::HasExited(*pid)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  int Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int code = -1;
    EXPECT_TRUE(vqtest::WaitExit(pid, 60000, &code));
    return code;
  }
};

// host:port of a URL "http://host:port/".
std::pair<std::string, int> HostPort(const std::string& url) {
  const std::string hp = url.substr(7, url.size() - 8);
  const size_t colon = hp.rfind(':');
  return {hp.substr(0, colon), std::stoi(hp.substr(colon + 1))};
}

//-----------------------------------------------------------------------------
// [SECTION] The real program in a browser
//-----------------------------------------------------------------------------

TEST_F(WebView, ThePageShowsTheLedgerAndFollowsANewBet) {
  // Paper money with a key connected: the key must stay out of every answer.
  ASSERT_EQ(Run({"terms"}, "yes\n"), 0) << Err();
  const Json key = sandbox.Admin("POST", "/admin/keys", {{"cash", 300}});
  secret = key.at("secret");
  ASSERT_EQ(Run({"key", "set", key.at("key_id")}, secret + "\n"), 0) << Err();

  // Bad uses of --http: the usage, exit 2, nothing started.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--http", "127.0.0.1:8080"}, {"--headless", "--http"},
        {"--headless", "--http", "example.com:80"}, {"--headless", "--http", "127.0.0.1:70000"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(Err().find("usage: velquor"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_state.json"));
  }
  // A port already taken: exit 1 before anything trades.
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(Run({"--headless", "--http", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}), 1);
    EXPECT_NE(Err().find("the web view cannot listen on 127.0.0.1"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_state.json"));
    close(fd);
  }

  // Two points of an earlier run: the balance chart has a line from the start.
  const long long t0 = static_cast<long long>(std::time(nullptr)) - 600;
  vqtest::WriteFile(app + "/data/vq_equity_paper.csv",
                    std::to_string(t0) + ",480.5\n" + std::to_string(t0 + 300) + ",490.25\n");

  pid_t pid = -1;
  const std::string url = StartHeadless("127.0.0.1:0", "run", &pid);
  ASSERT_FALSE(url.empty()) << vqtest::ReadFile(tmp / "run.out") << vqtest::ReadFile(tmp / "run.err");
  EXPECT_EQ(vqtest::ReadFile(tmp / "run.err").find("warning"), std::string::npos);
  const auto [host, port] = HostPort(url);
  ASSERT_EQ(host, "127.0.0.1");
  const std::string state_path = app + "/data/vq_state.json";

  // The first bet is bought on the first pass.
  auto wait_open = [&](size_t n, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (PaperFigures(state_path).open.size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return PaperFigures(state_path).open.size();
  };
  ASSERT_EQ(wait_open(1, 60), 1u) << vqtest::ReadFile(tmp / "run.out");

  auto browser = std::make_unique<vqtest::Browser>(tmp / "chromium");
  ASSERT_TRUE(browser->ok()) << browser->error();
  ASSERT_TRUE(browser->Navigate(url)) << browser->error();
  EXPECT_EQ(browser->status(), 200);

  // The page, polled until it shows what the ledger holds (it follows on its own).
  auto page_matches = [&](const LedgerFigures& f, std::string* seen) {
    const Json slugs = browser->Eval(
        "Array.from(document.querySelectorAll('#open-bets li')).map(l => l.dataset.slug || '').filter(s => s)");
    std::set<std::string> shown;
    if (slugs.is_array())
      for (const Json& s : slugs) shown.insert(s.get<std::string>());
    const std::string fav_open = browser->Text(".engine[data-name=FAVORITES] .open");
    *seen = browser->Text("#balance") + " | " + browser->Text("#in-play") + " | " + browser->Text("#open-count") +
            " | " + fav_open + " | " + std::to_string(shown.size()) + " rows";
    return browser->Text("#balance") == Dollars(f.balance) && browser->Text("#in-play") == Dollars(f.in_play) &&
           browser->Text("#open-count") == std::to_string(f.open.size()) + " open bets" &&
           fav_open == std::to_string(f.open.size()) + " open" && shown == f.open;
  };
  auto wait_page = [&](const LedgerFigures& want) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!page_matches(want, &seen) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return page_matches(want, &seen) ? std::string() : seen;
  };
  LedgerFigures first = PaperFigures(state_path);
  std::string seen = wait_page(first);
  EXPECT_EQ(seen, "") << "ledger " << Dollars(first.balance) << " " << Dollars(first.in_play);
  EXPECT_EQ(browser->Text("#balance-label"), "PAPER BALANCE");
  EXPECT_EQ(browser->Text("#record"), "0-0");
  EXPECT_EQ(browser->Text("#settled"), "settled +$0.00");
  EXPECT_EQ(browser->Text("#today"), "+$0.00");
  EXPECT_EQ(browser->Text("#bet"), "$10");
  EXPECT_EQ(browser->Text(".engine[data-name=PARLAY] .state"), "OFF");
  // The chart: a line through the file's points (the run's own first point may follow).
  const Json line = browser->Eval("document.querySelector('#chart polyline')?.getAttribute('points') || ''");
  ASSERT_TRUE(line.is_string());
  const std::string points = line.get<std::string>();
  EXPECT_GE(std::count(points.begin(), points.end(), ','), 2) << points;
  const std::string last = browser->Text("#chart-label");
  EXPECT_TRUE(last == "$490.25" || last == Dollars(first.balance)) << last;
  // The market's markup came as text: shown literally, never made an element.
  EXPECT_NE(browser->Text("#open-bets").find(kInjected), std::string::npos) << browser->Text("#open-bets");
  EXPECT_NE(browser->Text("#activity li").find("BOUGHT"), std::string::npos) << browser->Text("#activity li");
  EXPECT_EQ(browser->Eval("document.querySelectorAll('#injected').length"), Json(0));
  EXPECT_EQ(browser->Eval("document.body.dataset.hacked === undefined"), Json(true));

  // A new bet: the page follows without being loaded again.
  ASSERT_TRUE(browser->Eval("window.__same_page = 1; 1").is_number());
  Book(markets[1], true);
  ASSERT_EQ(wait_open(2, 90), 2u) << vqtest::ReadFile(tmp / "run.out");
  const LedgerFigures second = PaperFigures(state_path);
  seen = wait_page(second);
  EXPECT_EQ(seen, "") << "ledger " << Dollars(second.balance) << " " << Dollars(second.in_play);
  EXPECT_EQ(browser->Eval("window.__same_page"), Json(1));
  // The page as it looked, beside the test's build, for a person checking a run.
  EXPECT_TRUE(browser->Screenshot(std::string(VELQUOR_BINARY_DIR) + "/web-view.png")) << browser->error();
  EXPECT_GT(second.in_play, first.in_play);

  // /api/status: the ledger's values.
  httplib::Client c(host, port);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const Json st = Json::parse(r->body);
  EXPECT_EQ(st.at("mode"), "paper");
  EXPECT_NEAR(st.at("balance").get<double>(), second.balance, 1e-9);
  EXPECT_NEAR(st.at("in_play").get<double>(), second.in_play, 1e-9);
  EXPECT_EQ(st.at("open_count"), second.open.size());
  const Json state = Json::parse(vqtest::ReadFile(state_path));
  EXPECT_NEAR(st.at("cash").get<double>(), state.at("paper_cash").get<double>(), 1e-9);
  std::set<std::string> api_open;
  for (const Json& b : st.at("open_bets")) {
    api_open.insert(b.at("slug").get<std::string>());
    const Json& ledger = state.at("bets").at(b.at("slug").get<std::string>());
    EXPECT_EQ(b.at("cost"), ledger.at("cost"));
    EXPECT_EQ(b.at("filled"), ledger.at("filled"));
    EXPECT_EQ(b.at("title"), ledger.at("title"));
    EXPECT_EQ(b.at("engine"), "FAVORITES");
  }
  EXPECT_EQ(api_open, second.open);

  // /metrics: well-formed, with the same figures and the counters moving.
  r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u)
      << r->get_header_value("Content-Type");
  PromText m;
  std::string why;
  ASSERT_TRUE(ParseProm(r->body, &m, &why)) << why << "\n" << r->body;
  EXPECT_NEAR(m.Value("velquor_balance_dollars", {{"mode", "paper"}}), second.balance, 1e-9);
  EXPECT_NEAR(m.Value("velquor_in_play_dollars", {{"mode", "paper"}}), second.in_play, 1e-9);
  EXPECT_EQ(m.Value("velquor_day_result_dollars", {{"mode", "paper"}}), 0);
  EXPECT_EQ(m.Value("velquor_bets_open", {{"engine", "FAVORITES"}, {"mode", "paper"}}),
            static_cast<double>(second.open.size()));
  EXPECT_EQ(m.Value("velquor_bets_open", {{"engine", "FAVORITES"}, {"mode", "live"}}), 0);
  EXPECT_EQ(m.Value("velquor_rules_loaded"), 1);
  EXPECT_GE(m.Value("velquor_http_responses_total", {{"service", "gateway"}, {"status", "200"}}), 2);
  double vendor_answers = 0;  // the rules document and the update check
  for (const PromSample& sm : m.samples)
    if (sm.name == "velquor_http_responses_total" && sm.labels.at("service") == "vendor" &&
        sm.labels.at("status")[0] == '2')
      vendor_answers += sm.value;
  EXPECT_GE(vendor_answers, 1) << r->body;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(m.Value("velquor_last_contact_timestamp_seconds", {{"service", "gateway"}}), now, 120);
  EXPECT_GE(m.Value("velquor_loop_pass_seconds_count", {{"loop", "sports"}}), 2);
  EXPECT_GT(m.Value("velquor_loop_pass_seconds_sum", {{"loop", "sports"}}), 0);
  EXPECT_GE(m.Value("velquor_loop_last_pass_seconds", {{"loop", "account"}}), 0);

  // Read only, for this machine's names only; no key in any answer.
  for (const char* path : {"/", "/api/status", "/metrics"}) {
    SCOPED_TRACE(path);
    auto post = c.Post(path, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    auto del = c.Delete(path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405);
    auto head = c.Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    for (const std::string& bad_host : {std::string("evil.example:") + std::to_string(port), std::string("evil.example"),
                                        std::string("127.0.0.1:") + std::to_string(port + 1)}) {
      auto g = c.Get(path, {{"Host", bad_host}});
      ASSERT_TRUE(g);
      EXPECT_EQ(g->status, 421) << bad_host;
      EXPECT_EQ(g->body.find("balance"), std::string::npos);
    }
    auto good = c.Get(path, {{"Host", "LocalHost:" + std::to_string(port)}});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(good->body.find(secret), std::string::npos);
    EXPECT_EQ(good->body.find(key.at("key_id").get<std::string>()), std::string::npos);
  }
  auto missing = c.Get("/data/vq_state.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  browser.reset();
  EXPECT_EQ(Stop(pid), 0) << vqtest::ReadFile(tmp / "run.err");
  EXPECT_NE(vqtest::ReadFile(tmp / "run.out").find("Velquor stopped in "), std::string::npos);

  // An address given explicitly: served to any Host (a reverse proxy's), with a warning.
  const std::string open_url = StartHeadless("0.0.0.0:0", "open", &pid);
  ASSERT_FALSE(open_url.empty()) << vqtest::ReadFile(tmp / "open.err");
  EXPECT_NE(vqtest::ReadFile(tmp / "open.err").find("warning: the web view listens on 0.0.0.0"), std::string::npos)
      << vqtest::ReadFile(tmp / "open.err");
  httplib::Client oc("127.0.0.1", HostPort(open_url).second);
  auto any = oc.Get("/api/status", {{"Host", "velquor.example.org"}});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 200);
  EXPECT_EQ(Json::parse(any->body).at("open_count"), second.open.size());
  EXPECT_EQ(Stop(pid), 0) << vqtest::ReadFile(tmp / "open.err");
}

}  // namespace
