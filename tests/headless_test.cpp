// The real velquor executable from a terminal, without a display: the set-up
// commands (key, terms, settings, status) with good and bad input, then
// `velquor --headless` trading live against velquor-sandbox and
// velquor-vendor on the fixed addresses a sandbox build is made for, a second
// copy refused, SIGTERM with the state saved, and the ledger compared with the
// sandbox's own positions. And the self-update without a window: a signed
// newer build installed by itself and started with "--updated --headless".
//
// [SECTION] Fixture: the program in a folder of its own, the services
// [SECTION] Set-up commands
// [SECTION] Headless run
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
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
  // service manager sees it failed) and prints nothing else; a setting is
  // refused too; status reads.
  const std::string second = Run({"--headless"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(second, "");
  EXPECT_EQ(Err(), "Velquor is already running in this folder.\n");
  Run({"set", "bet", "5"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(Err().find("Velquor is running in this folder"), std::string::npos) << Err();
  EXPECT_EQ(Settings(), settings_text);
  out = Run({"status"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("REAL MONEY (live)"), std::string::npos) << out;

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

  // Status after the stop prints the ledger's figures.
  out = Run({"status"}, &code);
  EXPECT_EQ(code, 0);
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

pid_t FindProcess(const std::vector<std::string>& cmdline, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (CmdLine(pid) == cmdline) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

TEST_F(Headless, ASignedNewerBuildTakesOverWithoutADisplay) {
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
                          tmp / "vendor/keys", "--data", tmp / "vendor/data", "--notes", "The next build."},
                         {}, &code);
  ASSERT_EQ(code, 0) << signed_out;
  ASSERT_TRUE(vendor.Start(tmp / "vendor", /*fixed_port=*/true)) << vendor.Log();

  // The new build is started by the old one: once that exits, it becomes our
  // child, so its exit can be read.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string exe = app + "/velquor";
  vqtest::SpawnOptions po = Options();
  po.stdout_path = tmp / "headless.out";
  po.stderr_path = tmp / "headless.err";
  const pid_t first = vqtest::Spawn({exe, "--headless"}, po);
  ASSERT_GT(first, 0);
  // The check at start, the download, 30 s without an open bet, the install.
  int exit_code = -1;
  ASSERT_TRUE(vqtest::WaitExit(first, 120000, &exit_code)) << vqtest::ReadFile(tmp / "headless.out");
  EXPECT_EQ(exit_code, 0);
  const pid_t next = FindProcess({exe, "--updated", "--headless"}, 10000);
  ASSERT_GT(next, 0) << vqtest::ReadFile(tmp / "headless.out");
  // The new build prints to the same output once it has taken the folder over.
  const std::string started = "Velquor build " + std::to_string(VELQUOR_NEXT_BUILD) + " running without a window";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vqtest::ReadFile(tmp / "headless.out").find(started) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string out = vqtest::ReadFile(tmp / "headless.out");
  const std::string n = std::to_string(VELQUOR_NEXT_BUILD);
  const std::vector<std::string> steps = {
      "Velquor build 10 running without a window",
      "update: build " + n + " downloaded and verified; it installs once no bet is open for 30 s",
      "update: installing build " + n,
      "update: build " + n + " started; this copy stops",
      "Velquor stopped in ",
      started};
  size_t at = 0;
  for (const std::string& step : steps) {
    const size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "\n" << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(vq::FileSha256Hex(exe), vq::FileSha256Hex(vqtest::BuiltProgram("velquor_next_build")));

  kill(next, SIGTERM);
  EXPECT_TRUE(vqtest::WaitExit(next, 30000, &exit_code));
  EXPECT_EQ(exit_code, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
