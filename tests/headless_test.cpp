// The real velquor executable from a terminal, without a display: the set-up
// commands (key, terms, settings, status) with good and bad input, then
// `velquor --headless` trading live against velquor-sandbox and
// velquor-vendor on the fixed addresses a sandbox build is made for, a second
// copy refused, SIGTERM with the state saved, and the ledger compared with the
// sandbox's own positions. And the self-update without a window: a signed
// newer build installed by itself, replacing the running process with the
// options it was started with. And alerts: the events' messages received by a
// webhook on loopback.
//
// [SECTION] Fixture: the program in a folder of its own, the services
// [SECTION] Set-up commands
// [SECTION] Headless run
// [SECTION] Alerts to a webhook
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <cmath>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
#include "store/recording.h"
#include "update/updater.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

// Live games frozen in time whose leaders sit at 80c: one favorites purchase
// per game on the first pass of the sports loop.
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

struct Headless : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  vqtest::VendorService vendor;
  std::string app;  // the program folder: the executable and its data folder
  std::string key_id, secret;

  void SetUp() override {
    Json sc = Json::parse(vqtest::DefaultScenarioText());
    sc["time_scale"] = 0;
    ASSERT_TRUE(sandbox.Start(tmp / "sandbox", sc.dump(1), 0, /*fixed_ports=*/true))
        << vqtest::ReadFile(tmp / "sandbox/sandbox.err");
    ASSERT_TRUE(vendor.Start(tmp / "vendor", /*fixed_port=*/true)) << vendor.Log();
    vqtest::WriteFile(tmp / "vendor/rules.json.new", kRules);
    std::filesystem::rename(tmp / "vendor/rules.json.new", tmp / "vendor/rules.json");
    Json key = sandbox.Admin("POST", "/admin/keys", {{"cash", 300}});
    key_id = key.at("key_id");
    secret = key.at("secret");
    Json world = sandbox.Admin("GET", "/admin/world");
    for (const Json& g : world.value("games", Json::array())) {
      if (g.value("phase", "") != "open" || !g.contains("league")) continue;
      sandbox.Admin("POST", "/admin/books", {{"slug", g.value("market", "")},
                                             {"offers", Json::array({Json::array({"0.800", 500})})},
                                             {"bids", Json::array({Json::array({"0.790", 500})})}});
    }
    app = tmp / "app";
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(vqtest::BuiltProgram("velquor"), app + "/velquor");
  }
  void TearDown() override {
    EXPECT_EQ(sandbox.Stop(), 0);
    EXPECT_EQ(vendor.Stop(), 0);
  }

  // No display: whatever the test's environment has.
  vqtest::SpawnOptions Options(const std::string& input = "") {
    vqtest::SpawnOptions o;
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.set_env = {"ASAN_OPTIONS=detect_leaks=0"};
    o.stderr_path = tmp / "command.err";
    if (!input.empty()) {
      vqtest::WriteFile(tmp / "command.in", input);
      o.stdin_path = tmp / "command.in";
    }
    return o;
  }
  // Runs `velquor ARGS` to its end; its standard output, and `code`.
  std::string Run(const std::vector<std::string>& args, int* code, const std::string& input = "") {
    std::vector<std::string> argv{app + "/velquor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vqtest::RunCapture(argv, Options(input), code, 60000);
  }
  std::string Err() { return vqtest::ReadFile(tmp / "command.err"); }
  std::string Settings() { return vqtest::ReadFile(app + "/data/vq_settings.json"); }
  std::string KeyFile() { return vqtest::ReadFile(app + "/data/poly_key.bin"); }
};

//-----------------------------------------------------------------------------
// [SECTION] Set-up commands, then the headless run
//-----------------------------------------------------------------------------

TEST_F(Headless, SetUpFromATerminalThenTradeLiveWithoutADisplay) {
  int code = -1;
  // Bad values and unknown words: usage, exit 2, no file touched.
  const std::vector<std::vector<std::string>> bad = {
      {"set", "bet", "abc"},  {"set", "bet", "-5"},        {"set", "bet", "nan"},
      {"set", "bet", "0"},    {"set", "day-stop", "inf"},  {"set", "day-stop", ""},
      {"set", "bet"},         {"set", "crypto", "maybe"},  {"set", "rockets", "on"},
      {"set", "real-money"},  {"key", "frobnicate"},       {"key", "erase", "now"},
      {"terms", "yes"},       {"status", "--all"},         {"set"},
      // Out of range or not whole: refused, never clamped or rounded.
      {"set", "bet", "1001"}, {"set", "bet", "5.5"},       {"set", "day-stop", "1000001"},
      {"set", "day-stop", "2.5"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Run(args, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(Err().find("usage: velquor"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_settings.json"));
  }
  Run({"set", "bet", "1001"}, &code);
  EXPECT_NE(Err().find("set bet takes whole dollars from 1 to 1000, not 1001"), std::string::npos) << Err();
  Run({"set", "day-stop", "2.5"}, &code);
  EXPECT_NE(Err().find("set day-stop takes whole dollars from 1 to 1000000, not 2.5"), std::string::npos) << Err();

  // Real money before a key: refused, nothing written.
  Run({"set", "real-money", "on"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(Err().find("Real money needs your Polymarket US key"), std::string::npos) << Err();
  EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_settings.json"));

  // A wrong secret: the exchange's refusal, as on the account page; no key file.
  std::string out = Run({"key", "set", key_id}, &code, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Polymarket didn't accept that key. Check the Key ID and secret and try again.\n");
  EXPECT_FALSE(std::filesystem::exists(app + "/data/poly_key.bin"));
  // The exchange not answering the key's test is no refusal: it says so.
  sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/account/balances"}, {"status", 503}});
  out = Run({"key", "set", key_id}, &code, secret + "\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Polymarket could not be reached, so the key could not be tested; it was not saved. Try again later.\n");
  EXPECT_FALSE(std::filesystem::exists(app + "/data/poly_key.bin"));

  // The real key from a pipe; the secret never reaches the output.
  out = Run({"key", "set", key_id}, &code, secret + "\n");
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Key saved. Polymarket cash: $300.00\n");
  EXPECT_EQ(Err().find(secret), std::string::npos);
  const std::string key_file = KeyFile();
  EXPECT_FALSE(key_file.empty());
  EXPECT_EQ(key_file.find(secret), std::string::npos);

  // Terms: anything but "yes" accepts nothing.
  out = Run({"terms"}, &code, "no\n");
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("Welcome to Velquor"), std::string::npos);
  EXPECT_NE(out.find("http://127.0.0.1:27010/terms"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_settings.json"));
  out = Run({"terms"}, &code, " Yes \n");  // as typed, in any case
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Terms accepted."), std::string::npos) << out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "real-money", "on"}, {"set", "bet", "13"}, {"set", "day-stop", "40"},
        {"set", "crypto", "off"}, {"set", "closer", "off"}}) {
    Run(args, &code);
    EXPECT_EQ(code, 0) << args[1] << ": " << Err();
  }
  // The bytes the window writes: one-space indentation, keys in order.
  const std::string settings_text =
      "{\n \"accepted\": true,\n \"bet\": 13.0,\n \"closer\": false,\n \"crypto\": false,\n"
      " \"day_stop\": 40.0,\n \"favorites\": true,\n \"paper_start\": 500.0,\n \"parlay\": false,\n"
      " \"real_money\": true\n}";
  EXPECT_EQ(Settings(), settings_text);

  // The program without a display, live.
  vqtest::SpawnOptions po = Options();
  po.stdout_path = tmp / "headless.out";
  po.stderr_path = tmp / "headless.err";
  const pid_t pid = vqtest::Spawn({app + "/velquor", "--headless"}, po);
  ASSERT_GT(pid, 0);
  auto output = [&] { return vqtest::ReadFile(tmp / "headless.out"); };
  auto count_bought = [&] {
    const std::string o = output();
    size_t n = 0;
    for (size_t at = o.find("FAVORITES BOUGHT"); at != std::string::npos; at = o.find("FAVORITES BOUGHT", at + 1))
      ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (count_bought() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GE(count_bought(), 2u) << output() << vqtest::ReadFile(tmp / "headless.err");
  EXPECT_EQ(output().rfind("Velquor build ", 0), 0u) << output();
  EXPECT_NE(output().find("running without a window: REAL MONEY, balance "), std::string::npos) << output();
  EXPECT_NE(output().find("engines on: favorites"), std::string::npos) << output();

  // While it runs: a second copy is refused with exit 1 (a script or a
  // service manager sees it failed) and prints nothing else; terms is
  // refused; a setting goes to the running copy; status reads.
  const std::string second = Run({"--headless"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(second, "");
  EXPECT_EQ(Err(), "Velquor is already running in this folder.\n");
  Run({"terms"}, &code, "yes\n");
  EXPECT_EQ(code, 1);
  EXPECT_NE(Err().find("Velquor is running in this folder"), std::string::npos) << Err();
  out = Run({"set", "bet", "13"}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Bet size: $13 per bet.\nApplied by the running copy.\n");
  EXPECT_EQ(Settings(), settings_text);
  EXPECT_EQ(std::filesystem::status(app + "/data/vq_control.sock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The running copy says what it is in a file only its user can read,
  // rewritten every few seconds; status shows it beside the ledger's figures.
  const std::string running = app + "/data/vq_running.json";
  const auto published = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto said = [&] {
    const Json j = Json::parse(vqtest::ReadFile(running), nullptr, false);
    return j.is_object() && j.value("key", "") == "accepted" && j.value("exchange_ok", 0.0) > 0 &&
           j.value("maker_ok", 0.0) > 0 && !j.value("rules_version", "").empty();
  };
  while (!said() && std::chrono::steady_clock::now() < published)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(said()) << vqtest::ReadFile(running);
  EXPECT_EQ(std::filesystem::status(running).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  out = Run({"status"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("REAL MONEY (live)"), std::string::npos) << out;
  EXPECT_NE(out.find("Running    yes, since "), std::string::npos) << out;
  EXPECT_NE(out.find(", pid " + std::to_string(pid) + ", build 10, without a window, REAL MONEY\n"), std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nRules      version [0-9a-f]{12}, received \\d\\d-\\d\\d "))) << out;
  EXPECT_NE(out.find("\nKey        accepted\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nExchange   last answer \\d\\d-\\d\\d [0-9:]{8} \\(\\d+ s ago\\)\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nMaker      last answer \\d\\d-\\d\\d [0-9:]{8} \\("))) << out;
  EXPECT_NE(out.find("Today      "), std::string::npos) << out;

  // Settings changed while it runs: the running copy applies them itself (its
  // mode and key state follow, as its published status shows), and writes
  // the same files the command would have written.
  auto published_as = [&](const std::string& mode, const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const Json j = Json::parse(vqtest::ReadFile(running), nullptr, false);
      if (j.is_object() && j.value("mode", "") == mode && j.value("key", "") == key) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  out = Run({"key", "erase"}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Key erased. Real money is off.\nApplied by the running copy.\n");
  EXPECT_FALSE(std::filesystem::exists(app + "/data/poly_key.bin"));
  EXPECT_NE(Settings().find("\"real_money\": false"), std::string::npos) << Settings();
  EXPECT_TRUE(published_as("paper", "none")) << vqtest::ReadFile(running);
  Run({"set", "real-money", "on"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(Err(), "Real money needs your Polymarket US key: connect it first with \"velquor key set\".\n");
  Run({"set", "bet", "13.5"}, &code);  // checked before anything is sent
  EXPECT_EQ(code, 2);
  out = Run({"key", "set", key_id}, &code, secret + "\n");
  EXPECT_EQ(code, 0) << Err();
  // The cash left after the bets placed so far.
  EXPECT_TRUE(std::regex_match(out, std::regex("Key saved\\. Polymarket cash: \\$[0-9]+\\.[0-9]{2}\n"
                                                "Applied by the running copy\\.\n")))
      << out;
  EXPECT_EQ(Err().find(secret), std::string::npos);
  out = Run({"set", "real-money", "on"}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Real money is ON: Velquor places real bets on your Polymarket US account.\n"
                 "Applied by the running copy.\n");
  EXPECT_EQ(Settings(), settings_text);
  EXPECT_TRUE(published_as("live", "accepted")) << vqtest::ReadFile(running);

  // SIGTERM: a clean stop, exit 0, the state saved.
  const auto term = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(vqtest::WaitExit(pid, 60000, &exit_code));
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
  EXPECT_EQ(exit_code, 0) << vqtest::ReadFile(tmp / "headless.err");
  EXPECT_NE(output().find("Velquor stopped in "), std::string::npos) << output();
  std::printf("stopped %.2f s after SIGTERM\n", stop_s);

  // Every line the program printed is in the activity log, in order.
  const std::string log = vqtest::ReadFile(app + "/data/vq_log.txt");
  size_t from = 0;
  const std::string o = output();
  for (size_t at = o.find("FAVORITES BOUGHT"); at != std::string::npos; at = o.find("FAVORITES BOUGHT", at + 1)) {
    const size_t start = o.rfind('\n', at) + 1;
    const std::string line = o.substr(start, o.find('\n', at) - start);
    const size_t in_log = log.find(line + "\n", from);
    EXPECT_NE(in_log, std::string::npos) << line;
    if (in_log != std::string::npos) from = in_log;
  }

  // The ledger holds exactly the sandbox's positions: shares and cost.
  const Json state = Json::parse(vqtest::ReadFile(app + "/data/vq_state.json"));
  const Json account = sandbox.Admin("GET", "/admin/accounts/" + key_id);
  const Json positions = account.value("positions", Json::object());
  size_t live = 0;
  double in_play = 0;
  for (const auto& [slug, bet] : state.at("bets").items()) {
    if (bet.at("mode") != "live" || !(bet.at("filled").get<double>() > 0)) continue;
    ++live;
    in_play += bet.at("cost").get<double>();
    ASSERT_TRUE(positions.contains(slug)) << slug;
    const Json& p = positions[slug];
    EXPECT_EQ(p.at("long").get<double>() + p.at("short").get<double>(), bet.at("filled").get<double>()) << slug;
    EXPECT_NEAR(std::stod(p.at("cost").get<std::string>()), bet.at("cost").get<double>(), 0.005) << slug;
  }
  EXPECT_EQ(live, positions.size()) << positions.dump();
  EXPECT_GE(live, 2u);

  // Status after the stop prints the ledger's figures, and that no copy runs.
  EXPECT_FALSE(std::filesystem::exists(running));
  EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_control.sock"));
  out = Run({"status"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("\nRunning    no copy runs in this folder\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Key        "), std::string::npos) << out;
  char in_play_line[96];
  std::snprintf(in_play_line, sizeof in_play_line, "In play    $%.2f in %zu open bets\n", in_play, live);
  EXPECT_NE(out.find(in_play_line), std::string::npos) << out;
  EXPECT_NE(out.find("Record     0-0, settled +$0.00"), std::string::npos) << out;
  EXPECT_NE(out.find("Bet size   $13"), std::string::npos) << out;
  EXPECT_NE(out.find("Last activity:"), std::string::npos) << out;

  // A closed SSH session (SIGHUP) stops it cleanly as well.
  po.stdout_path = tmp / "hangup.out";
  po.stderr_path = tmp / "hangup.err";
  auto hangup_output = [&] { return vqtest::ReadFile(tmp / "hangup.out"); };
  const pid_t again = vqtest::Spawn({app + "/velquor", "--headless"}, po);
  ASSERT_GT(again, 0);
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hangup_output().find("running without a window") == std::string::npos &&
         std::chrono::steady_clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(again, SIGHUP);
  ASSERT_TRUE(vqtest::WaitExit(again, 60000, &exit_code));
  EXPECT_EQ(exit_code, 0) << vqtest::ReadFile(tmp / "hangup.err");
  EXPECT_NE(hangup_output().find("Velquor stopped in "), std::string::npos) << hangup_output();

  // Key erase switches real money off, as Disconnect does.
  out = Run({"key", "erase"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(app + "/data/poly_key.bin"));
  EXPECT_NE(Settings().find("\"real_money\": false"), std::string::npos);

  // Status counts a void's fees among the settled results, as "Today" does.
  vqtest::WriteFile(app + "/data/vq_state.json",
                    R"({"bets":{"a":{"cost":6.0,"end":0.0,"engine":"CRYPTO","fee":0.2,"filled":10.0,"long":true,)"
                    R"("mode":"paper","pick":"UP","pnl":4.0,"price":0.6,"result":"WIN","title":"A","ts":1.0},)"
                    R"("b":{"cost":6.31,"end":0.0,"engine":"CRYPTO","fee":0.31,"filled":10.0,"long":true,)"
                    R"("mode":"paper","pick":"UP","pnl":-0.31,"price":0.6,"result":"VOID","title":"B","ts":1.0}},)"
                    R"("day":"","day_live":0.0,"day_paper":0.0,"paper_cash":500.0,"parlays":{}})");
  out = Run({"status"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Record     1-0, settled +$3.69"), std::string::npos) << out;
}

//-----------------------------------------------------------------------------
// [SECTION] Self-update without a window
//-----------------------------------------------------------------------------

// The command line of a running process.
std::vector<std::string> CmdLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> parts;
  std::string part;
  while (std::getline(f, part, '\0')) parts.push_back(part);
  return parts;
}

TEST_F(Headless, ASignedNewerBuildReplacesTheRunningCopyInPlace) {
  // The maker's service again, now offering the next build signed with the
  // development maker key (the one a sandbox build trusts).
  ASSERT_EQ(vendor.Stop(), 0);
  const std::string src = VELQUOR_SOURCE_DIR;
  for (const char* f : {"maker_seed.b64", "maker_public.b64"})
    std::filesystem::copy_file(src + "/maker/devkeys/" + f, tmp / "vendor/keys/" + f,
                               std::filesystem::copy_options::overwrite_existing);
  int code = -1;
  const std::string signed_out =
      vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", std::to_string(VELQUOR_NEXT_BUILD),
                          vqtest::BuiltProgram("velquor_next_build"), "--platform", "linux", "--keys",
                          tmp / "vendor/keys", "--data", tmp / "vendor/data", "--notes", "The next build.",
                          "--allow-development-keys"},
                         {}, &code);
  ASSERT_EQ(code, 0) << signed_out;
  ASSERT_TRUE(vendor.Start(tmp / "vendor", /*fixed_port=*/true)) << vendor.Log();

  // Run as a service manager or a terminal would: the process it started is
  // the one it keeps watching and signalling.
  const std::string exe = app + "/velquor";
  vqtest::SpawnOptions po = Options();
  po.stdout_path = tmp / "headless.out";
  po.stderr_path = tmp / "headless.err";
  const pid_t pid = vqtest::Spawn({exe, "--headless", "--record"}, po);
  ASSERT_GT(pid, 0);
  const std::string n = std::to_string(VELQUOR_NEXT_BUILD);
  const std::string started = "Velquor build " + n + " running without a window";
  // The check at start, the download, 30 s without an open bet, the install,
  // the clean stop and the new image's start, all in the same process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (vqtest::ReadFile(tmp / "headless.out").find(started) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(vqtest::WaitExit(pid, 0, nullptr)) << vqtest::ReadFile(tmp / "headless.out")
                                                    << vqtest::ReadFile(tmp / "headless.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string out = vqtest::ReadFile(tmp / "headless.out");
  const std::vector<std::string> steps = {
      "Velquor build 10 running without a window",
      "update: build " + n + " downloaded and verified; it installs once no bet is open for 30 s",
      "update: installing build " + n,
      "update: build " + n + " installed; this copy stops and restarts as it in the same process",
      "Velquor stopped in ",
      started};
  size_t at = 0;
  for (const std::string& step : steps) {
    const size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "\n" << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(out.find("this copy stops\n"), std::string::npos) << out;
  // The same process runs the signed build with the options it was started with.
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(CmdLine(pid), (std::vector<std::string>{exe, "--updated", "--headless", "--record"}));
  EXPECT_EQ(vq::FileSha256Hex(exe), vq::FileSha256Hex(vqtest::BuiltProgram("velquor_next_build")));
  EXPECT_EQ(vq::FileSha256Hex(proc + "/exe"), vq::FileSha256Hex(vqtest::BuiltProgram("velquor_next_build")));
  // Nothing of the old image stayed open in the new one: one descriptor on
  // the folder's instance lock (the new image's own), none on the recording
  // the old image had open beyond the new image's.
  std::map<std::string, int> open_files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
    ++open_files[std::filesystem::read_symlink(e.path(), ec).string()];
  for (const auto& [target, count] : open_files)
    if (target.find("Velquor_") != std::string::npos || target.find(".jsonl.zst") != std::string::npos ||
        target.find("velquor.old") != std::string::npos) {
      EXPECT_EQ(count, 1) << target;
    }

  // The recording goes on: the new image writes a header of its own build,
  // then the answers it reads.
  const std::string rec_dir = app + "/data/recordings";
  bool new_header = false, answers_after = false;
  const auto rec_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!answers_after && std::chrono::steady_clock::now() < rec_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    new_header = answers_after = false;
    for (const auto& e : std::filesystem::directory_iterator(rec_dir, ec)) {
      vq::RecordingReader reader(e.path().string());
      vq::RecordingLine line;
      while (reader.Next(line)) {
        if (line.kind == vq::RecordingLine::kHeader) new_header = line.build == VELQUOR_NEXT_BUILD;
        if (new_header && line.kind == vq::RecordingLine::kAnswer) answers_after = true;
      }
    }
  }
  EXPECT_TRUE(answers_after) << "header of build " << n << " seen: " << new_header;

  // A termination request to that process still stops it cleanly.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int exit_code = -1;
  EXPECT_TRUE(vqtest::WaitExit(pid, 30000, &exit_code));
  EXPECT_EQ(exit_code, 0);
  const std::string end = vqtest::ReadFile(tmp / "headless.out");
  EXPECT_NE(end.find("Velquor stopped in ", end.find(started)), std::string::npos) << end;
  EXPECT_FALSE(vqtest::ReadFile(app + "/data/vq_state.json").empty());
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Alerts to a webhook
//-----------------------------------------------------------------------------

namespace {

// The JSON bodies a loopback webhook received, in order, with the given event.
std::vector<Json> Bodies(vqtest::LoopbackServer& hook, const std::string& event = "") {
  std::vector<Json> out;
  for (const auto& r : hook.requests()) {
    Json b = Json::parse(r.body, nullptr, false);
    if (b.is_object() && (event.empty() || b.value("event", "") == event)) out.push_back(b);
  }
  return out;
}

// The body without its time, after checking the time's form.
Json Timeless(Json b) {
  EXPECT_TRUE(std::regex_match(b.value("time", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << b.dump();
  b.erase("time");
  return b;
}

}  // namespace

TEST_F(Headless, AlertsReachAWebhookOnLoopback) {
  int code = -1;
  // Only http and https addresses: anything else is a usage error, no file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "notify", "ftp://127.0.0.1/hook"}, {"set", "notify", "file:///etc/passwd"},
        {"set", "notify", "127.0.0.1:9/hook"}, {"set", "notify", "http://"}, {"set", "notify", "http://a b/"},
        {"set", "notify"}}) {
    SCOPED_TRACE(args.back());
    Run(args, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(Err().find("usage: velquor"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_notify.txt"));
  }
  std::string out = Run({"set", "notify", "test"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(Err(), "No alert address is set: \"velquor set notify URL\" sets one.\n");

  // The webhook: answers 503 to the first two tries it is told to fail.
  vqtest::LoopbackServer hook;
  std::atomic<int> fail_next{0};
  hook.server.Post(R"(/hook/T[01])", [&](const httplib::Request&, httplib::Response& r) {
    if (fail_next > 0) {
      --fail_next;
      r.status = 503;
      return;
    }
    r.set_content("ok", "text/plain");
  });
  hook.Start();
  const std::string url = hook.url() + "/hook/T0";
  out = Run({"set", "notify", url}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Alerts go to " + hook.url() + " (try them with \"velquor set notify test\").\n");
  EXPECT_EQ(vqtest::ReadFile(app + "/data/vq_notify.txt"), url + "\n");
  EXPECT_EQ(std::filesystem::status(app + "/data/vq_notify.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  out = Run({"set", "notify", "test"}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Test alert delivered to " + hook.url() + " (HTTP 200).\n");
  ASSERT_EQ(Bodies(hook).size(), 1u);
  EXPECT_EQ(Timeless(Bodies(hook)[0]),
            Json({{"build", 10}, {"content", "Velquor: test alert; alerts reach this address"}, {"event", "test"},
                  {"mode", "paper"}, {"text", "Velquor: test alert; alerts reach this address"}}));

  // Live trading with a key, as an operator runs it.
  Run({"key", "set", key_id}, &code, secret + "\n");
  ASSERT_EQ(code, 0) << Err();
  Run({"terms"}, &code, "yes\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"set", "real-money", "on"},
                                               {"set", "bet", "13"}, {"set", "crypto", "off"},
                                               {"set", "closer", "off"}}) {
    Run(args, &code);
    ASSERT_EQ(code, 0) << Err();
  }

  fail_next = 2;  // the started message: two failed tries, then delivered
  vqtest::SpawnOptions po = Options();
  po.stdout_path = tmp / "headless.out";
  po.stderr_path = tmp / "headless.err";
  const pid_t pid = vqtest::Spawn({app + "/velquor", "--headless"}, po);
  ASSERT_GT(pid, 0);
  auto output = [&] { return vqtest::ReadFile(tmp / "headless.out"); };
  auto wait_for = [&](const std::string& event, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Bodies(hook, event).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return !Bodies(hook, event).empty();
  };
  ASSERT_TRUE(wait_for("fill", 90)) << output() << vqtest::ReadFile(tmp / "headless.err");

  // Started: tried three times (503, 503, 200), delivered once, first of all.
  std::string events;
  for (const Json& b : Bodies(hook)) events += b.value("event", "") + " ";
  EXPECT_EQ(events.rfind("test started started started fill ", 0), 0u) << events;
  ASSERT_EQ(Bodies(hook, "started").size(), 3u) << events;
  EXPECT_EQ(Timeless(Bodies(hook, "started")[0]),
            Json({{"build", 10}, {"content", "Velquor: build 10 started, REAL MONEY"}, {"event", "started"},
                  {"mode", "live"}, {"text", "Velquor: build 10 started, REAL MONEY"}}));

  // The fill: the activity line as the human text, the ledger's figures.
  const Json fill = Bodies(hook, "fill")[0];
  const std::string line = fill.value("text", "");
  ASSERT_EQ(line.rfind("Velquor: FAVORITES BOUGHT ", 0), 0u) << fill.dump();
  EXPECT_NE(output().find(line.substr(9) + "\n"), std::string::npos) << line << "\n" << output();
  std::string slug;
  Json bet;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slug.empty() && std::chrono::steady_clock::now() < deadline) {
    const Json state = Json::parse(vqtest::ReadFile(app + "/data/vq_state.json"), nullptr, false);
    const Json bets = state.is_object() ? state.value("bets", Json::object()) : Json::object();
    for (auto it = bets.begin(); it != bets.end(); ++it)
      if (it->is_object() && it->value("title", "") == fill.value("title", "")) slug = it.key(), bet = *it;
    if (slug.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(slug.empty()) << fill.dump();
  EXPECT_EQ(Timeless(fill), Json({{"content", line},
                                  {"cost", bet.at("cost")},
                                  {"engine", "FAVORITES"},
                                  {"event", "fill"},
                                  {"mode", "live"},
                                  {"pick", bet.at("pick")},
                                  {"price", bet.at("price")},
                                  {"shares", bet.at("filled")},
                                  {"text", line},
                                  {"title", bet.at("title")}}));

  // Its market settles the bet's way: a settlement message with the profit.
  sandbox.Admin("POST", "/admin/settle", {{"slug", slug}, {"value", bet.at("long").get<bool>() ? 1 : 0}});
  ASSERT_TRUE(wait_for("settlement", 90)) << output();
  const Json settled = Bodies(hook, "settlement")[0];
  const double profit = std::round((bet.at("filled").get<double>() - bet.at("cost").get<double>()) * 100) / 100;
  char settled_line[512];
  std::snprintf(settled_line, sizeof settled_line, "Velquor: FAVORITES SETTLED WIN %s [%s] +$%.2f",
                bet.at("title").get<std::string>().c_str(), bet.at("pick").get<std::string>().c_str(), profit);
  EXPECT_EQ(Timeless(settled), Json({{"content", settled_line},
                                     {"cost", bet.at("cost")},
                                     {"engine", "FAVORITES"},
                                     {"event", "settlement"},
                                     {"mode", "live"},
                                     {"pick", bet.at("pick")},
                                     {"profit", profit},
                                     {"result", "WIN"},
                                     {"text", settled_line},
                                     {"title", bet.at("title")}}));

  // A new address set while it runs: the running copy sends the next alerts there.
  out = Run({"set", "notify", hook.url() + "/hook/T1"}, &code);
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(out, "Alerts go to " + hook.url() + " (try them with \"velquor set notify test\").\n"
                 "Applied by the running copy.\n");
  EXPECT_EQ(vqtest::ReadFile(app + "/data/vq_notify.txt"), hook.url() + "/hook/T1\n");

  // SIGTERM: the stopped message goes out before the program ends.
  kill(pid, SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(vqtest::WaitExit(pid, 60000, &exit_code));
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(Bodies(hook, "stopped").size(), 1u);
  for (const auto& r : hook.requests())
    if (Json::parse(r.body, nullptr, false).value("event", "") == "stopped") EXPECT_EQ(r.path, "/hook/T1");
  EXPECT_EQ(Timeless(Bodies(hook, "stopped")[0]),
            Json({{"build", 10}, {"content", "Velquor: build 10 stopped"}, {"event", "stopped"}, {"mode", "live"},
                  {"text", "Velquor: build 10 stopped"}}));

  // Every delivered request was JSON, and none carries the key.
  for (const auto& r : hook.requests()) {
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    EXPECT_EQ(r.body.find(key_id), std::string::npos);
    EXPECT_FALSE(Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
  }

  // Off: the file goes, and nothing more is sent.
  out = Run({"set", "notify", "off"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "Alerts are off.\n");
  EXPECT_FALSE(std::filesystem::exists(app + "/data/vq_notify.txt"));
  hook.Stop();
}

TEST_F(Headless, AWebhookThatNeverAnswersHoldsUpNeitherTradingNorTheStop) {
  int code = -1;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Lets the held answers go however the test ends, before the server stops.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(m);
        release = true;
      }
      cv.notify_all();
    }
  };
  vqtest::LoopbackServer hook;
  Release release_at_end{m, cv, release};
  hook.server.Post("/hook", [&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(120), [&] { return release; });
    r.status = 200;
  });
  hook.Start();
  Run({"set", "notify", hook.url() + "/hook"}, &code);
  ASSERT_EQ(code, 0) << Err();
  Run({"terms"}, &code, "yes\n");
  Run({"set", "crypto", "off"}, &code);

  vqtest::SpawnOptions po = Options();
  po.stdout_path = tmp / "headless.out";
  po.stderr_path = tmp / "headless.err";
  const pid_t pid = vqtest::Spawn({app + "/velquor", "--headless"}, po);
  ASSERT_GT(pid, 0);
  auto output = [&] { return vqtest::ReadFile(tmp / "headless.out"); };
  // Paper bets are bought while the started message hangs on the wire.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (output().find("PAPER FAVORITES BOUGHT") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(output().find("PAPER FAVORITES BOUGHT"), std::string::npos) << output();
  EXPECT_GE(hook.request_count(), 1u);  // the started message, held on the wire

  const auto term = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(vqtest::WaitExit(pid, 60000, &exit_code));
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(output().find("Velquor stopped in "), std::string::npos) << output();
  // The queue gets 3 s, the try in progress is ended: no waiting for time-outs.
  EXPECT_LT(stop_s, 8.0) << output();
  std::printf("stopped %.2f s after SIGTERM with an unanswering webhook\n", stop_s);
  // Each try ends at its time-out, and the message gets only a few.
  const size_t tries = hook.request_count();
  EXPECT_LE(tries, 8u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(hook.request_count(), tries);  // nothing more once stopped
}
