// Recording and replay, end to end: the real velquor without a display trades
// on paper against velquor-sandbox with --record; velquor-replay runs the
// recording and must book the same bets and settlements (its whole reason to
// exist), give the same bytes twice, and say clearly what is wrong with bad
// input; its report opens in Debian's chromium with the ledger's figures.
//
// [SECTION] Fixture: one live recording for the whole suite
// [SECTION] Fidelity and determinism
// [SECTION] Bad input
// [SECTION] The report in a browser
#include <gtest/gtest.h>
#include <signal.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "store/recording.h"
#include "support/devtools.h"
#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"

using vq::Json;
namespace fs = std::filesystem;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

// One-minute crypto windows settled a second after they end, games that run
// ten times faster and settle a world minute after the whistle: bets and
// settlements within two minutes.
std::string ScenarioText() {
  Json sc = Json::parse(vqtest::DefaultScenarioText());
  sc["windows"] = Json::array({Json{{"name", "1m"}, {"minutes", 1}, {"fee_coefficient", 0.07}}});
  sc["crypto_settle_s"] = 1;
  sc["settle_after_min"] = 1;
  return sc.dump(1);
}

const char* kRules = R"({
  "sports": [["nba", "NBA"], ["nfl", "NFL"]], "block": [],
  "max_spread": 0.05, "slip": 0.01, "retry_s": 5,
  "fav": [{"sport": "NBA", "min_minutes": 0, "max_minutes": 10000, "lo": 0.55, "hi": 0.97},
          {"sport": "NFL", "min_minutes": 0, "max_minutes": 10000, "lo": 0.55, "hi": 0.97}],
  "fav_max_open": 6,
  "closer": {"sports": {"NBA": [120, 10000], "NFL": [150, 10000]}, "lo": 0.9, "hi": 0.98, "max_open": 4},
  "parlay": {"max_open": 0, "min_legs": 2, "max_legs": 3, "max_markup": 0.02},
  "crypto": {"coins": {"btc": "BTC-USD", "xrp": "XRP-USD"},
             "rules": {"1m": {"step": 1, "a": 0, "b": 1, "z": 0}},
             "z": 0, "lo": 0.05, "hi": 0.99, "max_open": 1000, "vol_cap": 1000,
             "one_per_window": 0, "slip": 0.02, "retry_s": 3}})";

const char* const kLiveZone = "Pacific/Kiritimati";

// A live run, made once for the suite: its program folder and recording.
struct LiveRun {
  std::unique_ptr<vqtest::TempDir> tmp;
  std::string app, state, log;
  std::vector<std::string> recordings;
  std::string failure;
};
// g_live: the maker's service answers from the start. g_late: it starts only
// after the program's first passes, so the rules arrive between two crypto
// passes, after some have run without them.
LiveRun* g_live = nullptr;
LiveRun* g_late = nullptr;

void MakeLiveRun(LiveRun& r, int seconds, int vendor_late_s) {
  r.tmp = std::make_unique<vqtest::TempDir>();
  const std::string dir = r.tmp->path();
  vqtest::SandboxProcess sandbox;
  vqtest::VendorService vendor;
  if (!sandbox.Start(dir + "/sandbox", ScenarioText(), 0, /*fixed_ports=*/true)) {
    r.failure = "sandbox: " + vqtest::ReadFile(dir + "/sandbox/sandbox.err");
    return;
  }
  auto start_vendor = [&] {
    if (!vendor.Start(dir + "/vendor", /*fixed_port=*/true)) {
      r.failure = "vendor: " + vendor.Log();
      return false;
    }
    vqtest::WriteFile(dir + "/vendor/rules.json.new", kRules);
    fs::rename(dir + "/vendor/rules.json.new", dir + "/vendor/rules.json");
    return true;
  };
  if (vendor_late_s == 0 && !start_vendor()) {
    sandbox.Stop();
    return;
  }
  r.app = dir + "/app";
  fs::create_directories(r.app);
  fs::copy_file(vqtest::BuiltProgram("velquor"), r.app + "/velquor");
  vqtest::WriteFile(r.app + "/data/vq_settings.json",
                    "{\n \"accepted\": true,\n \"bet\": 10.0,\n \"closer\": true,\n \"crypto\": true,\n"
                    " \"day_stop\": 1000.0,\n \"favorites\": true,\n \"paper_start\": 500.0,\n"
                    " \"parlay\": false,\n \"real_money\": false\n}");
  vqtest::SpawnOptions o;
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  // A zone far from UTC (UTC+14): the live run's dates are often not the
  // UTC dates, and the replay must take them from the recording.
  o.set_env = {"ASAN_OPTIONS=detect_leaks=0", std::string("TZ=") + kLiveZone};
  o.stdout_path = dir + "/live.out";
  o.stderr_path = dir + "/live.err";
  const pid_t pid = vqtest::Spawn({r.app + "/velquor", "--headless", "--record"}, o);
  const auto begun = std::chrono::steady_clock::now();
  bool vendor_up = vendor_late_s == 0;
  const auto until = begun + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!vendor_up && std::chrono::steady_clock::now() - begun >= std::chrono::seconds(vendor_late_s)) {
      vendor_up = true;
      if (!start_vendor()) break;
    }
  }
  kill(pid, SIGTERM);
  int code = -1;
  if ((!vqtest::WaitExit(pid, 60000, &code) || code != 0) && r.failure.empty())
    r.failure = "velquor --headless --record ended with " + std::to_string(code) + ": " +
                vqtest::ReadFile(dir + "/live.err");
  sandbox.Stop();
  vendor.Stop();
  r.state = vqtest::ReadFile(r.app + "/data/vq_state.json");
  r.log = vqtest::ReadFile(r.app + "/data/vq_log.txt");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(r.app + "/data/recordings", ec))
    r.recordings.push_back(e.path().string());
  std::sort(r.recordings.begin(), r.recordings.end());
  if (r.recordings.empty() && r.failure.empty()) r.failure = "no recording written";
}

class ReplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Long enough for a few one-minute windows to be bought and settled.
    g_live = new LiveRun;
    MakeLiveRun(*g_live, 150, 0);
    g_late = new LiveRun;
    MakeLiveRun(*g_late, 110, 12);
  }
  void TearDown() override {
    delete g_live;
    g_live = nullptr;
    delete g_late;
    g_late = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ReplayEnvironment);

struct Replay : ::testing::Test {
  vqtest::TempDir tmp;
  void SetUp() override { ASSERT_TRUE(g_live && g_live->failure.empty()) << (g_live ? g_live->failure : ""); }

  // Runs velquor-replay; its standard output, `code` and its error output in `err`.
  std::string Run(std::vector<std::string> args, int* code, std::string* err = nullptr) {
    args.insert(args.begin(), vqtest::BuiltProgram("velquor-replay"));
    vqtest::SpawnOptions o;
    o.stderr_path = tmp / "replay.err";
    const std::string out = vqtest::RunCapture(args, o, code, 300000);
    if (err) *err = vqtest::ReadFile(tmp / "replay.err");
    return out;
  }
  std::vector<std::string> Recording() { return g_live->recordings; }
};

// The messages of the activity log's purchase and settlement lines (without
// their time stamps), in order within each worker loop: the crypto loop's
// purchases first, then the sports loop's purchases and every settlement. The
// two loops' lines interleave in a live log as their threads happened to run.
std::vector<std::string> BetLines(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.size() > 15 && (line.find(" BOUGHT ") != std::string::npos || line.find("SETTLED") != std::string::npos))
      out.push_back(line.substr(15));
    start = end + 1;
  }
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string& l) { return l.find(" CRYPTO BOUGHT ") != std::string::npos; });
  return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Fidelity and determinism
//-----------------------------------------------------------------------------

// Replays `live`'s recording at its amounts into `out`: the ledger must be
// the live run's, bet for bet, with the same purchase and settlement lines,
// and every read answered from its own pass. Returns what was printed.
std::string ExpectTheLiveRun(Replay& t, const LiveRun& run, const std::string& out, size_t least_settled = 2) {
  int code = -1;
  std::vector<std::string> args = run.recordings;
  args.insert(args.end(), {"--out", out, "--bet", "10", "--day-stop", "1000"});
  const std::string printed = t.Run(args, &code);
  EXPECT_EQ(code, 0) << printed << vqtest::ReadFile(t.tmp / "replay.err");

  const Json live = Json::parse(run.state);
  const Json replayed = Json::parse(vqtest::ReadFile(out + "/data/vq_state.json"));
  size_t bets = 0, settled = 0;
  std::map<std::string, int> engines;
  for (const auto& [slug, bet] : live.at("bets").items()) {
    ++bets;
    settled += !bet.at("result").get<std::string>().empty();
    ++engines[bet.at("engine").get<std::string>()];
    SCOPED_TRACE(slug);
    EXPECT_TRUE(replayed.at("bets").contains(slug));
    if (!replayed.at("bets").contains(slug)) continue;
    const Json& r = replayed["bets"][slug];
    for (const char* member : {"engine", "mode", "title", "pick", "long", "filled", "price", "cost", "fee",
                               "result", "pnl", "end"})
      EXPECT_EQ(r.at(member), bet.at(member)) << member;
    // Times come from the recording: the moment of the answer the purchase
    // read last, a few milliseconds before the live run's own clock read.
    EXPECT_NEAR(r.at("ts").get<double>(), bet.at("ts").get<double>(), 0.5);
  }
  EXPECT_EQ(replayed.at("bets").size(), live.at("bets").size()) << replayed.dump(1);
  EXPECT_EQ(replayed.at("paper_cash"), live.at("paper_cash"));
  EXPECT_EQ(replayed.at("day_paper"), live.at("day_paper"));
  // The recording names the live program's zone, and the replay's dates are
  // in it whatever the zone of the machine that replays.
  EXPECT_EQ(replayed.at("day"), live.at("day"));
  EXPECT_NE(printed.find(std::string("Time zone: ") + kLiveZone + " (from the recording)\n"), std::string::npos)
      << printed;
  {
    vq::RecordingReader reader(run.recordings.at(0));
    vq::RecordingLine header;
    EXPECT_TRUE(reader.Next(header));
    EXPECT_EQ(header.kind, vq::RecordingLine::kHeader);
    EXPECT_EQ(header.tz, kLiveZone);
  }
  // The run had something to replay: purchases of two engines and settlements.
  EXPECT_GE(bets, 3u) << run.log;
  EXPECT_GE(engines["CRYPTO"], 2) << run.log;
  EXPECT_GE(settled, least_settled) << run.log;
  // The same purchase and settlement lines, in the same order.
  EXPECT_EQ(BetLines(vqtest::ReadFile(out + "/data/vq_log.txt")), BetLines(run.log));
  // Every read of every pass was answered from that pass.
  EXPECT_NE(printed.find("recorded passes; reads not answered from their own pass: 0;"), std::string::npos)
      << printed;
  return printed;
}

TEST_F(Replay, TheReplayBooksTheLiveRunsBetsAndSettlementsAndTheSameBytesTwice) {
  int code = -1;
  const std::string printed = ExpectTheLiveRun(*this, *g_live, tmp / "one");
  const Json live = Json::parse(g_live->state);
  const size_t bets = live.at("bets").size();
  std::vector<std::string> args;

  // The summary table agrees with the ledger.
  int wins = 0, losses = 0;
  for (const auto& [slug, bet] : live.at("bets").items()) {
    wins += bet.at("result") == "WIN";
    losses += bet.at("result") == "LOSS";
  }
  char total[64];
  std::snprintf(total, sizeof total, "TOTAL      %5zu %5d %6d", bets, wins, losses);
  EXPECT_NE(printed.find(total), std::string::npos) << printed;
  EXPECT_NE(printed.find("Parlays were not replayed"), std::string::npos);
  // The engines got through every pass, as they did live.
  EXPECT_NE(printed.find("\nEngine errors: 0 of "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" sports passes, 0 of "), std::string::npos) << printed;

  // A second run: byte for byte the same files.
  args = Recording();
  args.insert(args.end(), {"--out", tmp / "two", "--bet", "10", "--day-stop", "1000"});
  Run(args, &code);
  ASSERT_EQ(code, 0);
  for (const char* f : {"data/vq_state.json", "data/vq_log.txt", "data/vq_equity_paper.csv", "data/vq_settings.json",
                        "report.html"}) {
    SCOPED_TRACE(f);
    const std::string a = vqtest::ReadFile(tmp / (std::string("one/") + f));
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == vqtest::ReadFile(tmp / (std::string("two/") + f)));
  }
}

TEST_F(Replay, RulesThatArriveBetweenCryptoPassesAreReplayedWhereTheyArrived) {
  // The maker's service was down for the first passes: the crypto loop ran
  // passes without rules, then the rules came in between two of its passes.
  ASSERT_TRUE(g_late && g_late->failure.empty()) << (g_late ? g_late->failure : "");
  // Its passes with rules are fewer: one settlement is enough to compare.
  ExpectTheLiveRun(*this, *g_late, tmp / "late", 1);
}

// --latency in the faithful replay: the purchase's own book read is still
// answered as recorded, so the feed stays in step with the live run. One
// millisecond later the book is the one the live purchase met, so the live
// run's bets come back.
TEST_F(Replay, ALatencyOfOneMillisecondKeepsTheFaithfulReplayInStep) {
  int code = -1;
  std::vector<std::string> args = Recording();
  args.insert(args.end(), {"--out", tmp / "late", "--bet", "10", "--day-stop", "1000", "--latency", "1"});
  const std::string printed = Run(args, &code);
  ASSERT_EQ(code, 0) << printed << vqtest::ReadFile(tmp / "replay.err");
  EXPECT_NE(printed.find("Fills: best price within the limit (paper rule); latency 1 ms\n"), std::string::npos)
      << printed;
  EXPECT_EQ(BetLines(vqtest::ReadFile(tmp / "late/data/vq_log.txt")), BetLines(g_live->log));
}

TEST_F(Replay, OtherRulesAndAmountsRunOnTheSameDays) {
  // The same rules as a plain file take the time-based feed; a smaller bet
  // and only the crypto engine change what is bought.
  vqtest::WriteFile(tmp / "rules.json", kRules);
  int code = -1;
  std::vector<std::string> args = Recording();
  args.insert(args.end(), {"--rules", tmp / "rules.json", "--bet", "3", "--engines", "crypto", "--out", tmp / "out"});
  const std::string printed = Run(args, &code);
  ASSERT_EQ(code, 0) << printed << vqtest::ReadFile(tmp / "replay.err");
  EXPECT_NE(printed.find("rules from the file"), std::string::npos) << printed;
  const Json state = Json::parse(vqtest::ReadFile(tmp / "out/data/vq_state.json"));
  ASSERT_FALSE(state.at("bets").empty()) << printed;
  for (const auto& [slug, bet] : state.at("bets").items()) {
    EXPECT_EQ(bet.at("engine"), "CRYPTO") << slug;
    EXPECT_LE(bet.at("cost").get<double>(), 3.0) << slug;
  }
  EXPECT_EQ(vqtest::ReadFile(tmp / "out/data/vq_settings.json"),
            "{\n \"accepted\": true,\n \"bet\": 3.0,\n \"closer\": false,\n \"crypto\": true,\n"
            " \"day_stop\": 30.0,\n \"favorites\": false,\n \"paper_start\": 500.0,\n \"parlay\": false,\n"
            " \"real_money\": false\n}");
}

//-----------------------------------------------------------------------------
// [SECTION] Bad input
//-----------------------------------------------------------------------------

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST_F(Replay, BadInputGetsAClearAnswer) {
  const std::string whole = vqtest::ReadFile(Recording().at(0));
  ASSERT_GT(whole.size(), 2000u);
  vqtest::WriteFile(tmp / "cut.jsonl.zst", whole.substr(0, whole.size() - 700));
  // Damage inside a late frame of some size (found by the frame magic), so the
  // frames before it, the rules among them, are read.
  const std::string magic("\x28\xb5\x2f\xfd", 4);
  size_t last_frame = whole.rfind(magic), frame_end = whole.size();
  while (last_frame != std::string::npos && last_frame > 0 && frame_end - last_frame < 200) {
    frame_end = last_frame;
    last_frame = whole.rfind(magic, last_frame - 1);
  }
  ASSERT_NE(last_frame, std::string::npos);
  ASSERT_GT(last_frame, 0u) << "the recording has one frame only";
  ASSERT_GT(frame_end - last_frame, 200u);
  std::string damaged = whole;
  for (size_t i = last_frame + 40; i < last_frame + 104; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  vqtest::WriteFile(tmp / "damaged.jsonl.zst", damaged);
  vqtest::WriteFile(tmp / "empty.jsonl.zst", "");
  vqtest::WriteFile(tmp / "future.jsonl.zst",
                    Zstd("{\"build\":99,\"format\":\"velquor-recording\",\"started\":1,\"version\":3}\n"));
  vqtest::WriteFile(tmp / "other.jsonl.zst", Zstd("{\"hello\":\"world\"}\n"));
  vqtest::WriteFile(tmp / "plain.txt", "not compressed at all\n");
  vqtest::WriteFile(tmp / "no-rules.jsonl.zst",
                    Zstd("{\"build\":0,\"format\":\"velquor-recording\",\"started\":1000,\"version\":1}\n"
                         "{\"body\":\"{}\",\"src\":\"gateway\",\"status\":200,\"t\":2000,\"target\":\"/v1/x\"}\n"));
  vqtest::WriteFile(tmp / "bad-rules.json", "{\"crypto\": {\"rules\": ");
  fs::create_directories(tmp / "taken");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string says;   // in the error output (code != 0) or the printed summary (code 0)
  } cases[] = {
      {"cut short by a kill", {tmp / "cut.jsonl.zst"}, 0, "is cut short: its last frame"},
      {"damaged bytes", {tmp / "damaged.jsonl.zst"}, 0, "Recording damage, read up to it"},
      {"empty", {tmp / "empty.jsonl.zst"}, 1, "the recording is empty"},
      {"another format version", {tmp / "future.jsonl.zst"}, 1,
       "is in recording format 3, which this build does not read (it reads formats 1 to 2)"},
      {"not a recording", {tmp / "other.jsonl.zst"}, 1, "not a Velquor recording"},
      {"not compressed", {tmp / "plain.txt"}, 1, "the recording is damaged at byte 0"},
      {"no rules in it (an export)", {tmp / "no-rules.jsonl.zst"}, 1, "give a rules document with --rules FILE"},
      {"missing file", {tmp / "nothing.jsonl.zst"}, 2, "no such recording"},
      {"rules that do not parse", {Recording().at(0), "--rules", tmp / "bad-rules.json"}, 2, "parse error"},
      {"an output folder that exists", {Recording().at(0), "--out", tmp / "taken"}, 2,
       "exists; give --force to replace it"},
      {"a bet out of range", {Recording().at(0), "--bet", "0"}, 2, "--bet must be a number of dollars"},
      {"an unknown engine", {Recording().at(0), "--engines", "crypto,parlay"}, 2, "unknown engine \"parlay\""},
      {"no recording", {"--bet", "5"}, 2, "no recording given"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::find(c.args.begin(), c.args.end(), "--out") == c.args.end())
      c.args.insert(c.args.end(), {"--out", tmp / ("out-" + std::to_string(n++))});
    int code = -1;
    std::string err;
    const std::string printed = Run(c.args, &code, &err);
    EXPECT_EQ(code, c.code) << printed << err;
    EXPECT_NE((c.code == 0 ? printed : err).find(c.says), std::string::npos) << printed << err;
    // A refused replay leaves no output folder (the taken one was there before).
    const std::string out = *(std::find(c.args.begin(), c.args.end(), "--out") + 1);
    if (c.code != 0 && out != tmp / "taken") {
      EXPECT_FALSE(fs::exists(out)) << out;
    }
  }
  // With --force the taken folder is used.
  int code = -1;
  Run({Recording().at(0), "--out", tmp / "taken", "--force"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(tmp / "taken/report.html"));
}

//-----------------------------------------------------------------------------
// [SECTION] The report in a browser
//-----------------------------------------------------------------------------

TEST_F(Replay, TheReportShowsTheLedgersFiguresInABrowser) {
  int code = -1;
  std::vector<std::string> args = Recording();
  args.insert(args.end(), {"--out", tmp / "out", "--day-stop", "1000"});
  Run(args, &code);
  ASSERT_EQ(code, 0);
  const Json state = Json::parse(vqtest::ReadFile(tmp / "out/data/vq_state.json"));
  double pnl = 0, open_cost = 0, won = 0, lost = 0, fees = 0;
  int bets = 0, wins = 0, losses = 0, voids = 0;
  for (const auto& [slug, bet] : state.at("bets").items()) {
    ++bets;
    voids += bet.at("result") == "VOID";
    pnl += bet.at("pnl").get<double>();
    fees += bet.at("fee").get<double>();
    (bet.at("pnl").get<double>() > 0 ? won : lost) += bet.at("pnl").get<double>();
    wins += bet.at("result") == "WIN";
    losses += bet.at("result") == "LOSS";
    if (bet.at("result") == "") open_cost += bet.at("cost").get<double>();
  }
  const double balance = state.at("paper_cash").get<double>() + open_cost;

  vqtest::Browser browser(tmp / "profile");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.Navigate("file://" + (tmp / "out/report.html"))) << browser.error();
  // Every bet is listed, and the TOTAL row holds the ledger's counts and profit.
  EXPECT_EQ(browser.Eval("document.querySelectorAll('#bets tr[data-slug]').length"), bets);
  EXPECT_EQ(browser.Text("#engines tr[data-engine=TOTAL] td:nth-child(2)"), std::to_string(bets));
  EXPECT_EQ(browser.Text("#engines tr[data-engine=TOTAL] td:nth-child(3)"), std::to_string(wins));
  EXPECT_EQ(browser.Text("#engines tr[data-engine=TOTAL] td:nth-child(4)"), std::to_string(losses));
  EXPECT_EQ(browser.Text("#engines tr[data-engine=TOTAL] td:nth-child(5)"), std::to_string(voids));
  char money[32];
  std::snprintf(money, sizeof money, "%s$%.2f", pnl < 0 ? "-" : "+", std::fabs(std::round(pnl * 100) / 100));
  EXPECT_EQ(browser.Text("#engines tr[data-engine=TOTAL] td.pnl"), money);
  // The balance curve is drawn and ends at the ledger's balance.
  const Json curve = browser.Eval(
      "(() => { const s = document.querySelector('svg#balance'); const p = s.querySelector('polyline');"
      " const r = p.getBoundingClientRect();"
      " return {last: s.dataset.last, points: p.points.numberOfItems, width: r.width}; })()");
  ASSERT_TRUE(curve.is_object()) << browser.error();
  std::snprintf(money, sizeof money, "%.2f", balance);
  EXPECT_EQ(curve.at("last"), money);
  EXPECT_GE(curve.at("points").get<int>(), 2);
  EXPECT_GT(curve.at("width").get<double>(), 400);
  // The time axis in the recording's zone, the statistics, the calibration
  // and the days agree with the ledger; market names are left-aligned.
  const Json page = browser.Eval(
      "(() => { const sum = (sel, col) => [...document.querySelectorAll(sel)].reduce((n, r) =>"
      "   n + Number(r.children[col].textContent.replace(/[$+,]/g, '')), 0);"
      " const axis = [...document.querySelectorAll('svg#balance .time-axis text')].map(t => t.textContent);"
      " return {zone: document.getElementById('zone').textContent, axis: axis,"
      "  pf: document.querySelector('#stats tr[data-engine=TOTAL] td:nth-child(6)').textContent,"
      "  calibrated: sum('#calibration tr[data-lo]', 1), calibrated_won: sum('#calibration tr[data-lo]', 2),"
      "  day_bets: sum('#days tr[data-day]', 1), day_voids: sum('#days tr[data-day]', 4),"
      "  day_fees: sum('#days tr[data-day]', 7),"
      "  market_align: getComputedStyle(document.querySelector('#bets tr[data-slug] td:nth-child(3)')).textAlign};"
      " })()");
  ASSERT_TRUE(page.is_object()) << browser.error();
  EXPECT_EQ(page.at("zone"), kLiveZone);
  ASSERT_GE(page.at("axis").size(), 3u) << page.dump();
  EXPECT_EQ(page.at("axis").back(), std::string("Time (") + kLiveZone + ")");
  char pf[32] = "-";
  if (lost < 0) std::snprintf(pf, sizeof pf, "%.2f", won / -lost);
  EXPECT_EQ(page.at("pf"), pf);
  EXPECT_EQ(page.at("calibrated"), wins + losses);
  EXPECT_EQ(page.at("calibrated_won"), wins);
  EXPECT_EQ(page.at("day_bets"), bets);
  EXPECT_EQ(page.at("day_voids"), voids);
  EXPECT_NEAR(page.at("day_fees").get<double>(), fees, 0.005 * bets);
  EXPECT_EQ(page.at("market_align"), "left");
  // Nothing was fetched from anywhere: the page is whole by itself.
  EXPECT_EQ(browser.Eval("performance.getEntriesByType('resource').length"), 0);
  // The screenshot shows the curve's blue (#5fa8ff), read back with ImageMagick.
  ASSERT_TRUE(browser.Screenshot(tmp / "report.png", true));
  const std::string rgb = vqtest::RunCapture({"/usr/bin/convert", tmp / "report.png", "-depth", "8", "rgb:-"});
  size_t blue = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const auto r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
               b = static_cast<unsigned char>(rgb[i + 2]);
    blue += r < 0x80 && g > 0x90 && b > 0xe0;
  }
  EXPECT_GT(blue, 200u);
}

}  // namespace
