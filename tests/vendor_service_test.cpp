// velquor-vendor as a real process on loopback: the rules it seals, the key
// tools, the release it offers, the fill reports it stores, the refusals, and
// the program installing its rules through the sports loop.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "exchange/fill_report.h"
#include "store/ledger.h"
#include "support/exchange_server.h"
#include "support/process_util.h"
#include "support/test_util.h"
#include "support/vendor_fixture.h"
#include "update/base64.h"
#include "update/identity.h"
#include "update/updater.h"
#include "velquor_config.h"

using namespace std::chrono_literals;

namespace {

// The comma expression runs curl_global_init while the program's globals are initialised, before
// main starts the tests and thus before a test starts threads. The int itself carries nothing; it
// only gives the call a place to run.
const int kCurlReady = (curl_global_init(CURL_GLOBAL_ALL), 0);

const std::string kMachine = "00112233445566778899aabbccddeeff";

std::string Program() { return vqtest::BuiltProgram("velquor-vendor"); }

// Runs one key tool to completion; returns its standard output.
std::string RunTool(const std::vector<std::string>& args, int* code) {
  // The tool's name (keygen, seal, sign-build, backup) is the first entry of args, so the program
  // path has to go in front of it.
  std::vector<std::string> argv = {Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return vqtest::RunCapture(argv, {}, code, 20000);
}

// Key files and tool output end in a line break that must not end up inside a compared or composed
// string. Only the end is trimmed: "abc\r\n" becomes "abc", while leading spaces stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One velquor-vendor server process.
struct VendorProcess {
  // -1 means there is no process to signal. Whoever reaps the child for good sets it back to -1,
  // so that the destructor does not send SIGKILL to a process number the system may have given to
  // another program.
  pid_t pid = -1;
  std::string url;
  std::string out_path, err_path;

  // Starts the server and waits for its "listening on" line. Returns false
  // when it exits first (`exit_code` then holds its status).
  bool Start(const std::vector<std::string>& args, const std::string& dir, int* exit_code = nullptr) {
    vqtest::SpawnOptions opt;
    pid = vqtest::Spawn(Command(args, dir, opt), opt);
    if (pid <= 0) return false;
    // The steady clock keeps the 10 s limit right even when the system time is changed during the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listening()) return true;
      int code = 0;
      // A wait of 0 ms only asks whether the child has ended. When it has, it is already reaped,
      // so pid is cleared before returning and the destructor leaves it alone.
      if (vqtest::WaitExit(pid, 0, &code)) {
        pid = -1;
        if (exit_code) *exit_code = code;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the process may still be running. pid is kept, so that Stop or the destructor
    // can end it.
    return false;
  }

  // Starts the server on a fixed address that another program (another
  // test's client in TIME-WAIT, another checkout's tests) may hold for a
  // while: a refused start is tried again for up to 75 s.
  bool StartOnFixedPort(const std::vector<std::string>& args, const std::string& dir) {
    vqtest::SpawnOptions opt;
    // The helper polls Listening, which also fills in url. pid is passed along to be set to the
    // process that finally listens, since Stop and the destructor work on it.
    return vqtest::SpawnListening(Command(args, dir, opt), opt, [this] { return Listening(); }, 10s, 75s, pid);
  }

  // The command line, with its output files in `dir` set in `opt`.
  std::vector<std::string> Command(const std::vector<std::string>& args, const std::string& dir,
                                   vqtest::SpawnOptions& opt) {
    // The file names are fixed, so two servers started at the same time with the same folder would
    // write to the same files. Tests that start several run them one after another.
    out_path = dir + "/vendor.out";
    err_path = dir + "/vendor.err";
    opt.stdout_path = out_path;
    opt.stderr_path = err_path;
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // True once the "listening on" line is out; `url` then holds its address.
  bool Listening() {
    static const std::regex line("listening on (http://[0-9.]+:[0-9]+)");
    std::smatch m;
    const std::string out = vqtest::ReadFile(out_path);
    if (!std::regex_search(out, m, line)) return false;
    url = m[1];
    return true;
  }

  // SIGTERM, then the exit status (-1 when it did not stop within 5 s).
  int Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int code = -1;
    // SIGTERM lets the server shut down by itself, and callers expect status 0 from that. If it
    // hangs, SIGKILL ends it and the second wait reaps it. The status is then forced to -1, so a
    // hang cannot look like a normal exit.
    if (!vqtest::WaitExit(pid, 5000, &code)) {
      kill(pid, SIGKILL);
      vqtest::WaitExit(pid, 5000, nullptr);
      code = -1;
    }
    pid = -1;
    return code;
  }
  bool Running() { return pid > 0 && !vqtest::WaitExit(pid, 0, nullptr); }
  std::string Log() { return vqtest::ReadFile(err_path); }
  // A failed ASSERT leaves a test early, past any Stop call. The destructor ensures that no server
  // outlives its test, and it uses SIGKILL because the exit status no longer matters to anyone.
  ~VendorProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      vqtest::WaitExit(pid, 5000, nullptr);
    }
  }
};

// count equals rows.size(), and both stay at zero when the database cannot be opened, so an
// expectation on count fails before a test indexes into missing rows.
struct Fills {
  int64_t count = 0;
  std::vector<std::vector<std::string>> rows;  // received, machine, build, id, body
};

Fills ReadFills(const std::string& db_path) {
  Fills f;
  sqlite3* db = nullptr;
  // Read-only access lets a test look into the store while the server still has it open, without
  // changing it. SQLite usually hands out a handle even when opening fails, so that path closes it
  // as well.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return f;
  }
  sqlite3_stmt* st = nullptr;
  // If the statement cannot be prepared, st stays null: the loop is skipped, finalize accepts
  // null, and the result is empty. Ordering by seq makes the row indexes used by the tests stable.
  sqlite3_prepare_v2(db, "SELECT received, machine, build, id, body FROM fills ORDER BY seq", -1,
                     &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < 5; ++i) {
      // SQLite converts each column to text, which is why the tests compare the build with "10"
      // and not with 10. The pointer is valid only until the next step, so the text is copied at
      // once, with NULL becoming an empty string.
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    f.rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  f.count = static_cast<int64_t>(f.rows.size());
  return f;
}

// The clock hook takes a plain function, which cannot capture a test's variables, so the fake time
// lives in a global. It is atomic so that it can be read from another thread while a test moves
// it.
std::atomic<double> g_now{1.8e9};
double FakeNow() { return g_now.load(); }

// A running vendor with its own folders; the rules key is the program's.
struct VendorTest : ::testing::Test {
  // The order of these members matters: they are destroyed in reverse, so the server process is
  // ended before the destructor of the temporary folder holding its keys, data and logs runs.
  vqtest::TempDir tmp;
  VendorProcess vendor;
  std::string keys, data, rules;

  void SetUp() override {
    ASSERT_TRUE(vqtest::FileExists(Program())) << "build the velquor-vendor target first";
    keys = tmp / "keys";
    data = tmp / "data";
    rules = tmp / "rules.json";
    // The server gets the same rules key that is compiled into this test program. Without that
    // match, OpenRulesBox and RefreshRules could not open what the server seals.
    vqtest::WriteFile(keys + "/rules_key.b64", std::string(vq::config::kRulesKey) + "\n");
    vqtest::WriteFile(rules, "{\"slip\": 0.01, \"sports\": [[\"nba\", \"NBA\"]]}");
  }
  void StartVendor() {
    // Many reports from one machine in a moment (the fill limits have their
    // own tests in vendor_limits_test).
    ASSERT_TRUE(vendor.Start({"--listen", "127.0.0.1:0", "--keys", keys, "--data", data,
                              "--rules", rules, "--fill-machine-rate", "100000", "--fill-address-rate", "100000"},
                             tmp.path()))
        << vendor.Log();
    // Port 0 lets the system pick a free port, so the address is known only after the start and
    // the client side has to be pointed at it here. A failed ASSERT above returns from this helper
    // only, before this line.
    vq::SetVendorBaseUrl(vendor.url);
  }
  void TearDown() override {
    // The vendor address and the wall clock are settings of the whole process. Left in place, they
    // would leak into the next test in the same run.
    vq::SetVendorBaseUrl("");
    vq::SetWallClock(nullptr);
    // Tests that use only the key tools never start the server and have pid -1. For the others,
    // each test also checks that the server ends with status 0 on SIGTERM, whatever requests it
    // has seen.
    if (vendor.pid > 0) {
      EXPECT_EQ(vendor.Stop(), 0) << vendor.Log();
    }
  }
};

}  // namespace

// [SECTION] Rules

TEST_F(VendorTest, RulesFollowTheFileAndABadFileKeepsTheLastGoodOne) {
  StartVendor();
  g_now = 1.8e9;
  vq::SetWallClock(FakeNow);
  vq::KeyStore ks;
  vq::Settings settings;
  // The bot is never started here. RefreshRules is called directly on the test's thread, so each
  // result is in place when the call returns and no waiting is needed.
  vq::Bot bot(ks, settings);
  // Each call checks that rules are loaded with no status text, then returns a copy made while the
  // lock is still held. The comparisons that follow therefore work on a value that cannot change
  // under them.
  auto installed = [&] {
    std::lock_guard<std::mutex> g(bot.state_lock);
    EXPECT_TRUE(bot.rules_loaded);
    EXPECT_EQ(bot.rules_status, "");
    return bot.rules;
  };

  vq::RefreshRules(bot);
  EXPECT_EQ(installed(), vq::Json::parse("{\"slip\":0.01,\"sports\":[[\"nba\",\"NBA\"]]}"));

  // A changed file is sealed from the next request on.
  vqtest::WriteFile(rules, "{\"slip\": 0.02, \"crypto\": {\"coins\": {\"btc\": \"BTC-USD\"}}}");
  // The fake clock moves on by 1800 s before each further refresh, so the refresh sees a time half
  // an hour later without the test having to wait.
  g_now = g_now + 1800;
  vq::RefreshRules(bot);
  const vq::Json second = vq::Json::parse("{\"slip\":0.02,\"crypto\":{\"coins\":{\"btc\":\"BTC-USD\"}}}");
  EXPECT_EQ(installed(), second);

  // A file that is not JSON: the service keeps sealing the last good document.
  vqtest::WriteFile(rules, "{\"slip\": 0.03,");
  g_now = g_now + 1800;
  vq::RefreshRules(bot);
  EXPECT_EQ(installed(), second);
  // The installed rules alone would look the same if the service had not noticed the broken file.
  // The log lines show that it read the file, rejected it and kept the old document on purpose.
  EXPECT_NE(vendor.Log().find("not valid JSON"), std::string::npos) << vendor.Log();
  EXPECT_NE(vendor.Log().find("last good document stays in force"), std::string::npos);

  // A document that parses but breaks the rules schema: the same, and a log
  // line per error, each naming the member.
  vqtest::WriteFile(rules, "{\"slip\": 0.04, \"fav\": {}, \"favx\": 1}");
  g_now = g_now + 1800;
  vq::RefreshRules(bot);
  EXPECT_EQ(installed(), second);
  // The slip value changes too, so a document taken over in part would show in the comparison
  // above. The line break right after "not {}" matters: with two errors there are two lines, and
  // only the last one adds that the old document stays in force.
  EXPECT_NE(vendor.Log().find(" rules: " + rules + ": fav: must be an array, not {}\n"), std::string::npos)
      << vendor.Log();
  EXPECT_NE(vendor.Log().find(" rules: " + rules + ": favx: unknown member; the last good document stays in force\n"),
            std::string::npos);

  // Every reply has a fresh nonce, and both open to the same document.
  httplib::Client cli(vendor.url);
  const std::string body = "{\"machine\":\"" + kMachine + "\",\"product\":\"velquor\"}";
  auto a = cli.Post("/v1/presets", body, "application/json");
  auto b = cli.Post("/v1/presets", body, "application/json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->get_header_value("Content-Type"), "application/json");
  std::string box_a = vq::Json::parse(a->body).at("box"), box_b = vq::Json::parse(b->body).at("box");
  // The first 16 decoded bytes hold the nonce. The document and the key are the same for both
  // replies, so a difference here can come only from a new nonce.
  EXPECT_NE(vq::DecodeBase64Lenient(box_a).substr(0, 16), vq::DecodeBase64Lenient(box_b).substr(0, 16));
  std::string plain_a, plain_b;
  ASSERT_TRUE(vq::OpenRulesBox(box_a, plain_a));
  ASSERT_TRUE(vq::OpenRulesBox(box_b, plain_b));
  // The comparison is with dump(), not with the file's text: what gets sealed is the compact form
  // of the parsed document, without the spaces the file was written with.
  EXPECT_EQ(plain_a, second.dump());
  EXPECT_EQ(plain_a, plain_b);
}

TEST_F(VendorTest, SealToolBoxesOpenOnlyUnderTheirKey) {
  int code = -1;
  // The fixture's key can be the development one, which the seal tool refuses without this flag.
  std::string box = Trim(RunTool({"seal", rules, "--keys", keys, "--allow-development-keys"}, &code));
  ASSERT_EQ(code, 0);
  std::string plain;
  ASSERT_TRUE(vq::OpenRulesBox(box, plain));
  EXPECT_EQ(vq::Json::parse(plain), vq::Json::parse(vqtest::ReadFile(rules)));

  // Keys of another maker: their boxes do not open in this program.
  std::string other = tmp / "other-keys";
  RunTool({"keygen", "--keys", other}, &code);
  ASSERT_EQ(code, 0);
  std::string foreign = Trim(RunTool({"seal", rules, "--keys", other}, &code));
  ASSERT_EQ(code, 0);
  // kBadTag is the result for a box that is well formed but fails authentication under the given
  // key. The next check opens the same box with the key that sealed it, which proves that the box
  // is sound and only the key was wrong.
  EXPECT_EQ(vq::OpenRulesBoxWithKey(foreign, vq::config::kRulesKey, plain), vq::BoxResult::kBadTag);
  EXPECT_EQ(vq::OpenRulesBoxWithKey(foreign, vqtest::ReadFile(other + "/rules_key.b64"), plain),
            vq::BoxResult::kOpened);

  // A rules file that is not JSON is refused by the tool.
  vqtest::WriteFile(tmp / "bad.json", "{nope");
  // The output must be empty as well as the status non-zero, so that a script which captures the
  // output cannot mistake an error for a box.
  EXPECT_EQ(RunTool({"seal", tmp / "bad.json", "--keys", keys, "--allow-development-keys"}, &code), "");
  EXPECT_NE(code, 0);
}

// [SECTION] Key tools and the release

TEST_F(VendorTest, KeygenWritesOwnerOnlyKeysAndNeverOverwrites) {
  std::string dir = tmp / "maker";
  int code = -1;
  std::string out = RunTool({"keygen", "--keys", dir}, &code);
  ASSERT_EQ(code, 0) << out;
  const std::string rules_key = Trim(vqtest::ReadFile(dir + "/rules_key.b64"));
  const std::string seed = Trim(vqtest::ReadFile(dir + "/maker_seed.b64"));
  const std::string pub = Trim(vqtest::ReadFile(dir + "/maker_public.b64"));
  // The sizes are checked after decoding, because that is what the algorithms need: an Ed25519
  // seed and public key are 32 bytes each, and the rules key has the same length.
  EXPECT_EQ(vq::DecodeBase64Lenient(rules_key).size(), 32u);
  EXPECT_EQ(vq::DecodeBase64Lenient(seed).size(), 32u);
  EXPECT_EQ(vq::DecodeBase64Lenient(pub).size(), 32u);
  // The printed options are what a build of the program needs in order to trust this maker: the
  // shared rules key and the public half of the signing key.
  EXPECT_NE(out.find("-DVELQUOR_RULES_KEY=" + rules_key + " -DVELQUOR_MAKER_PUBLIC_KEY=" + pub),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(seed), std::string::npos) << "the maker's seed is never printed";

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask 0777 keeps the permission bits and drops the file type, which stat returns in the
  // same field.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"rules_key.b64", "maker_seed.b64", "maker_public.b64"}) {
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A second run into the same folder has to fail and leave the files alone. A replaced seed would
  // no longer match the public key built into programs already handed out, and they would reject
  // every later release.
  RunTool({"keygen", "--keys", dir}, &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(Trim(vqtest::ReadFile(dir + "/maker_seed.b64")), seed);
  EXPECT_EQ(Trim(vqtest::ReadFile(dir + "/rules_key.b64")), rules_key);
}

TEST_F(VendorTest, SignedBuildIsOfferedAndStreamed) {
  // Without a manifest the offer is build 0 and there is nothing to download.
  StartVendor();
  httplib::Client cli(vendor.url);
  const std::string query = "?p=velquor&m=" + kMachine;
  auto none = cli.Get(("/v1/version" + query).c_str());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(vq::Json::parse(none->body),
            vq::Json::parse("{\"build\":0,\"notes\":\"\",\"sha256\":\"\",\"sig\":\"\"}"));
  auto nothing = cli.Get(("/v1/download" + query).c_str());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 404);
  EXPECT_TRUE(vq::Json::parse(nothing->body).contains("error"));

  // A build signed with fresh maker keys, published while the service runs.
  std::string maker = tmp / "maker";
  int code = -1;
  RunTool({"keygen", "--keys", maker}, &code);
  ASSERT_EQ(code, 0);
  std::string build_file = tmp / "velquor-new";
  const std::string bytes = vqtest::FakeWindowsProgram(300000, 7);
  vqtest::WriteFile(build_file, bytes);
  // Each entry breaks one rule for build numbers: a leading zero, zero, a negative number, one
  // more than the largest signed 32-bit value (2147483647), and trailing letters. Status 2 marks a
  // wrong command line; a refused file or number gives 1.
  for (const char* bad : {"011", "0", "-5", "2147483648", "12a"}) {
    RunTool({"sign-build", bad, build_file, "--keys", maker, "--data", data}, &code);
    EXPECT_EQ(code, 2) << bad;
  }
  EXPECT_FALSE(vqtest::FileExists(data + "/release.json"));
  std::string manifest = RunTool(
      {"sign-build", "11", build_file, "--keys", maker, "--data", data, "--notes", "Faster books"}, &code);
  ASSERT_EQ(code, 0) << manifest;

  // The same server process answers here as before the signing, so it has to pick up the new
  // manifest without a restart.
  auto offer = cli.Get(("/v1/version" + query).c_str());
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->status, 200);
  vq::Json o = vq::Json::parse(offer->body);
  EXPECT_EQ(o["build"], 11);
  EXPECT_EQ(o["notes"], "Faster books");
  const std::string sha = vqtest::Sha256Hex(bytes);
  EXPECT_EQ(o["sha256"], sha);
  const std::string pub = Trim(vqtest::ReadFile(maker + "/maker_public.b64"));
  // The signed text is the build number, a bar and the hash, here "11|" plus the hex digest.
  // Because the number is part of it, the same signature does not hold for "12|", and an old file
  // cannot be passed off as a newer build.
  EXPECT_TRUE(vq::VerifyEd25519Signature("11|" + sha, o["sig"], pub));
  EXPECT_FALSE(vq::VerifyEd25519Signature("12|" + sha, o["sig"], pub));
  // The original may change after signing; the offered copy does not.
  vqtest::WriteFile(build_file, "changed");

  auto file = cli.Get(("/v1/download" + query).c_str());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body.size(), bytes.size());
  // Comparing inside EXPECT_TRUE keeps a failing run from printing the whole binary twice, as
  // EXPECT_EQ would. The size check above gives the readable hint instead.
  EXPECT_TRUE(file->body == bytes);

  // Wrong product or machine in the query.
  for (const std::string& q : std::vector<std::string>{"?p=other&m=" + kMachine, "?m=" + kMachine,
                                                       "?p=velquor&m=XYZ", "?p=velquor"}) {
    // The four queries cover a wrong product, a missing product, a malformed machine and a missing
    // machine. Each is refused even though a valid release is on offer by now.
    auto r = cli.Get(("/v1/version" + q).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << q;
    EXPECT_TRUE(vq::Json::parse(r->body).contains("error")) << q;
  }
}

// [SECTION] Fill reports and refusals

TEST_F(VendorTest, FillReportsLandOnceEvenWhenPostedTwice) {
  StartVendor();
  const double before = static_cast<double>(std::time(nullptr));
  const std::string body =
      "{\"build\":10,\"count\":16.0,\"engine\":\"FAVORITES\",\"id\":\"nba-bos-lal|1718000000123\","
      "\"long\":true,\"machine\":\"" + kMachine + "\",\"pick\":\"Boston\",\"price\":0.81,"
      "\"product\":\"velquor\",\"slug\":\"nba-bos-lal\",\"title\":\"Celtics vs Lakers\",\"ts\":1718000000.123}";
  vq::HttpResponse first = vq::VendorPost("/v1/live_fill", body, 8);
  vq::HttpResponse again = vq::VendorPost("/v1/live_fill", body, 8);
  EXPECT_EQ(first.status, 200);
  // Both posts get status 200 and differ only in "stored". A reporter whose first reply got lost
  // can post again and take the success as final, without creating a second row.
  EXPECT_EQ(vq::Json::parse(first.body), vq::Json::parse("{\"ok\":true,\"stored\":true}"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(vq::Json::parse(again.body), vq::Json::parse("{\"ok\":true,\"stored\":false}"));

  Fills f = ReadFills(data + "/fills.sqlite3");
  ASSERT_EQ(f.count, 1);
  // The receive time is the server's own, not the report's "ts". The margins allow for std::time
  // cutting off fractions of a second and for a slow machine.
  EXPECT_GE(std::stod(f.rows[0][0]), before - 1);
  EXPECT_LE(std::stod(f.rows[0][0]), before + 60);
  EXPECT_EQ(f.rows[0][1], kMachine);
  EXPECT_EQ(f.rows[0][2], "10");
  EXPECT_EQ(f.rows[0][3], "nba-bos-lal|1718000000123");
  EXPECT_EQ(f.rows[0][4], body);  // the whole body, byte for byte

  // Many reporters at once: every distinct report once, every repeat acknowledged.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        vq::Json j = vq::Json::parse(body);
        // i % 5 gives five slugs and t % 3 gives three suffixes, so there are 15 distinct ids
        // among 60 posts. Repeats occur within a thread (i and i + 5) and between threads (t and t
        // + 3). All other members stay equal, so only the id tells the reports apart.
        j["id"] = "slug-" + std::to_string(i % 5) + "|" + std::to_string(t % 3);
        if (vq::VendorPost("/v1/live_fill", j.dump(), 8).status == 200) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
  // The 1 is the report posted before the threads started; the 15 are the distinct ids from the
  // threads.
  EXPECT_EQ(ReadFills(data + "/fills.sqlite3").count, 1 + 15);
}

TEST_F(VendorTest, BadInputGetsAJsonRefusalAndChangesNothing) {
  StartVendor();
  // One accepted report gives the store a known starting point, so the count at the end shows that
  // the refused requests added nothing and removed nothing.
  ASSERT_EQ(vq::VendorPost("/v1/live_fill", vqtest::FillReport("a"), 8).status, 200);
  const std::string m = "\"machine\":\"" + kMachine + "\"";
  vq::Json sql = vq::Json::parse(vqtest::FillReport("b"));
  sql["id"] = "x'); DROP TABLE fills;--";
  // The oversized body is 65537 spaces, which is not JSON either. Expecting 413 and not 400 shows
  // that the size is judged before the text is parsed. The id with SQL in it is a valid id and
  // must be accepted as it stands.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"presets: not JSON", "POST", "/v1/presets", "machine=1", 400},
      {"presets: an array", "POST", "/v1/presets", "[]", 400},
      {"presets: wrong product", "POST", "/v1/presets", "{" + m + ",\"product\":\"other\"}", 400},
      {"presets: no product", "POST", "/v1/presets", "{" + m + "}", 400},
      {"presets: bad machine", "POST", "/v1/presets", "{\"machine\":\"ZZ\",\"product\":\"velquor\"}", 400},
      {"presets: 64 KiB + 1", "POST", "/v1/presets", std::string(64 * 1024 + 1, ' '), 413},
      {"fill: not JSON", "POST", "/v1/live_fill", "{\"id\":", 400},
      {"fill: no id", "POST", "/v1/live_fill", "{\"build\":10," + m + ",\"product\":\"velquor\"}", 400},
      {"fill: empty id", "POST", "/v1/live_fill", "{\"build\":10,\"id\":\"\"," + m + ",\"product\":\"velquor\"}", 400},
      {"fill: id too long", "POST", "/v1/live_fill",
       "{\"build\":10,\"id\":\"" + std::string(256, 'x') + "\"," + m + ",\"product\":\"velquor\"}", 400},
      {"fill: build as text", "POST", "/v1/live_fill", "{\"build\":\"10\",\"id\":\"b|1\"," + m + ",\"product\":\"velquor\"}", 400},
      {"fill: wrong product", "POST", "/v1/live_fill", "{\"build\":10,\"id\":\"b|1\"," + m + ",\"product\":\"x\"}", 400},
      {"fill: SQL in the id is only text", "POST", "/v1/live_fill", sql.dump(), 200},
      {"unknown path", "POST", "/v1/other", "{}", 404},
      {"unknown page", "GET", "/admin", "", 404},
      {"presets by GET", "GET", "/v1/presets", "", 404},
  };
  httplib::Client cli(vendor.url);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.method == "GET" ? cli.Get(c.path.c_str()) : cli.Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // parse throws on anything that is not JSON, so this line also checks that every reply,
    // including those for unknown paths, has a JSON body.
    vq::Json j = vq::Json::parse(r->body);
    if (c.status >= 400) {
      EXPECT_TRUE(j.at("error").is_string()) << r->body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(vendor.Running());
  Fills f = ReadFills(data + "/fills.sqlite3");
  ASSERT_EQ(f.count, 2);  // the first report and the one with quotes in its id
  // The id comes back unchanged and the table still exists, so the text was stored as a value and
  // was not run as part of a statement.
  EXPECT_EQ(f.rows[1][3], "x'); DROP TABLE fills;--");

  auto terms = cli.Get("/terms");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->status, 200);
  EXPECT_NE(terms->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(terms->body.find("<title>Velquor - Terms of use</title>"), std::string::npos);
}

TEST_F(VendorTest, FillReportsAreCheckedMemberByMember) {
  StartVendor();
  // What the program really sends is stored byte for byte.
  vq::Bet bet;
  bet.engine = "CLOSER";
  bet.title = "Chiefs vs Bills \xff";  // invalid UTF-8 is replaced by the client
  bet.pick = "Kansas City";
  bet.price = 0.633;
  bet.filled = 10;
  bet.ts = 1718000123.456;
  // The body comes from the program's own report builder and not from the test helper. If the
  // builder and the server's checks drift apart, this is where it shows.
  const std::string real = vq::FillReportBody("nfl-kc-buf", bet);
  EXPECT_EQ(vq::VendorPost("/v1/live_fill", real, 8).status, 200);
  const std::string base = vqtest::FillReport("nba-bos-lal");
  // Each case changes one member of an otherwise valid report, so a refusal can only come from
  // that member. The limits are probed just outside: 0 and 2147483648 for the build, -0.01 and 1.5
  // for the price.
  struct Case {
    const char* member;
    vq::Json value;  // null: left out
  } cases[] = {
      {"build", -1},
      {"build", 0},
      {"build", vq::Json(uint64_t{18446744073709551615u})},  // -1 once read as a signed number
      {"build", int64_t{2147483648}},
      {"build", 10.5},
      {"count", 0.0},
      {"count", -16.0},
      {"count", "16"},
      {"count", 1e300},
      {"count", nullptr},
      {"price", 1.5},
      {"price", -0.01},
      {"price", "0.81"},
      {"engine", "PARLAY"},
      {"engine", 3},
      {"engine", nullptr},
      {"long", "true"},
      {"ts", -5.0},
      {"ts", "1718000000"},
      {"pick", 7},
      {"slug", ""},
      {"title", nullptr},
  };
  for (const auto& c : cases) {
    // The report is parsed anew for each case, so one case's change does not carry over into the
    // next.
    vq::Json body = vq::Json::parse(base);
    if (c.value.is_null())
      body.erase(c.member);
    else
      body[c.member] = c.value;
    SCOPED_TRACE(body.dump());
    vq::HttpResponse r = vq::VendorPost("/v1/live_fill", body.dump(), 8);
    EXPECT_EQ(r.status, 400);
    // A status of 400 alone could have another cause. The error text must name the changed member,
    // which ties the refusal to the right check.
    EXPECT_NE(vq::Json::parse(r.body).at("error").get<std::string>().find(c.member), std::string::npos) << r.body;
  }
  Fills f = ReadFills(data + "/fills.sqlite3");
  ASSERT_EQ(f.count, 1);
  EXPECT_EQ(f.rows[0][4], real);
  EXPECT_EQ(f.rows[0][2], std::to_string(vq::BuildNumber));
}

// [SECTION] Key tools: explicit keys, installable builds, rising numbers

TEST_F(VendorTest, SealAndSignBuildNeedAnExplicitKeyFolder) {
  vqtest::WriteFile(tmp / "velquor.exe", vqtest::FakeWindowsProgram(4096));
  // Without --keys both tools stop with the status for a wrong command line and print nothing, so
  // they never fall back on a default key folder as the server does.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"seal", rules},
        std::vector<std::string>{"sign-build", "11", tmp / "velquor.exe", "--data", data}}) {
    int code = -1;
    std::string out = RunTool(args, &code);
    EXPECT_EQ(code, 2) << args[0];
    EXPECT_EQ(out, "") << args[0];
  }
  EXPECT_FALSE(vqtest::FileExists(data + "/release.json"));
}

TEST_F(VendorTest, SignBuildSignsOnlyWhatAClientCanInstall) {
  std::string maker = tmp / "maker";
  int code = -1;
  RunTool({"keygen", "--keys", maker}, &code);
  ASSERT_EQ(code, 0);
  std::string random(5000, '\0');
  // The fixed seed gives the same bytes on every run, so this case cannot start with a valid
  // header by chance on some runs only.
  std::mt19937 rng(3);
  for (char& c : random) c = static_cast<char>(rng());
  std::string elf = vqtest::ReadFile("/proc/self/exe");  // this test: an x86-64 Linux program
  // In the PE format 0x8664 stands for x86-64, and the flag 0x2000, present in 0x2022 but not in
  // 0x0022, marks a library. Each fake program is valid but for one property, so the text in
  // `says` shows which check refused it.
  struct Case {
    const char* name;
    std::string bytes;
    std::string platform;
    const char* says;  // in the refusal
  } cases[] = {
      {"32-bit x86 program", vqtest::FakeWindowsProgram(8192, 1, 0x014c), "windows", "machine type 0x014c"},
      {"ARM64 program", vqtest::FakeWindowsProgram(8192, 1, 0xaa64), "windows", "machine type 0xaa64"},
      {"library", vqtest::FakeWindowsProgram(8192, 1, 0x8664, 0x2022), "windows", "not an executable image"},
      {"EFI application", vqtest::FakeWindowsProgram(8192, 1, 0x8664, 0x0022, 10), "windows", "64-bit Windows program"},
      {"random bytes", random, "windows", "no MZ header"},
      {"Linux program for Windows", elf.substr(0, 8192), "windows", "no MZ header"},
      {"Windows program for Linux", vqtest::FakeWindowsProgram(8192), "linux", "Linux executable"},
      {"empty file", "", "windows", "a client downloads 1 to 268435456 bytes"},
      {"unknown platform", vqtest::FakeWindowsProgram(8192), "macos", "--platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::WriteFile(tmp / "candidate", c.bytes);
    vqtest::SpawnOptions opt;
    opt.stderr_path = tmp / "err.txt";
    std::string out = vqtest::RunCapture({Program(), "sign-build", "11", tmp / "candidate", "--keys", maker, "--data",
                                          data, "--platform", c.platform},
                                         opt, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(vqtest::ReadFile(tmp / "err.txt").find(c.says), std::string::npos) << vqtest::ReadFile(tmp / "err.txt");
    // Checked after every case: a refused file must not leave a manifest behind, since the server
    // would start offering it at once.
    EXPECT_FALSE(vqtest::FileExists(data + "/release.json"));
  }
  // One byte over the client's download cap (a sparse file): refused before it is read.
  {
    std::string big = tmp / "big.exe";
    vqtest::WriteFile(big, vqtest::FakeWindowsProgram(4096));
    // truncate extends the file without writing the added bytes, so the test needs almost no disk
    // space. The header at its start stays valid, which leaves the size as the reason for the
    // refusal.
    ASSERT_EQ(truncate(big.c_str(), vq::kUpdateDownloadCap + 1), 0);
    RunTool({"sign-build", "11", big, "--keys", maker, "--data", data}, &code);
    EXPECT_EQ(code, 1);
  }
  // What a client installs is signed: a Windows program, and for the sandbox's
  // Linux clients a Linux program.
  vqtest::WriteFile(tmp / "velquor.exe", vqtest::FakeWindowsProgram(8192));
  // Build 11 was refused many times above and still works here, so a refused attempt does not use
  // up its number.
  RunTool({"sign-build", "11", tmp / "velquor.exe", "--keys", maker, "--data", data}, &code);
  EXPECT_EQ(code, 0);
  vqtest::WriteFile(tmp / "velquor", elf);
  RunTool({"sign-build", "12", tmp / "velquor", "--keys", maker, "--data", data, "--platform", "linux"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(vq::Json::parse(vqtest::ReadFile(data + "/release.json"))["build"], 12);
}

TEST_F(VendorTest, SignBuildNeverLowersNorReusesABuildNumber) {
  std::string maker = tmp / "maker";
  int code = -1;
  RunTool({"keygen", "--keys", maker}, &code);
  ASSERT_EQ(code, 0);
  const std::string a = tmp / "a.exe", b = tmp / "b.exe";
  vqtest::WriteFile(a, vqtest::FakeWindowsProgram(8192, 1));
  vqtest::WriteFile(b, vqtest::FakeWindowsProgram(8192, 2));
  // Returns the exit status and leaves the error text in err.txt, where the checks read it before
  // the next call.
  auto sign = [&](const char* build, const std::string& file) {
    vqtest::SpawnOptions opt;
    opt.stderr_path = tmp / "err.txt";
    vqtest::RunCapture({Program(), "sign-build", build, file, "--keys", maker, "--data", data}, opt, &code);
    return code;
  };
  auto offered = [&] { return vq::Json::parse(vqtest::ReadFile(data + "/release.json")); };
  // The digests are taken from the files up front, as they are needed both in the expected error
  // text and in the expected list of signed builds.
  const std::string sha_a = vqtest::Sha256Hex(vqtest::ReadFile(a)), sha_b = vqtest::Sha256Hex(vqtest::ReadFile(b));

  EXPECT_EQ(sign("12", a), 0);
  EXPECT_EQ(sign("12", a), 0) << "the same file under the newest number is published again";
  // Two different files under one number would leave clients on build 12 with different programs
  // and no higher number to move them on. The refusal names the digest that already holds the
  // number.
  EXPECT_EQ(sign("12", b), 1);
  EXPECT_NE(vqtest::ReadFile(tmp / "err.txt").find("build 12 was signed before for another file (sha256 " + sha_a),
            std::string::npos)
      << vqtest::ReadFile(tmp / "err.txt");
  EXPECT_EQ(offered()["sha256"], sha_a);
  EXPECT_EQ(sign("11", b), 1);
  EXPECT_NE(vqtest::ReadFile(tmp / "err.txt").find("build 11 is not higher than build 12"), std::string::npos);
  EXPECT_EQ(sign("13", b), 0);
  EXPECT_EQ(offered()["build"], 13);
  // Signing this very file as 12 worked twice before. Now 13 is the newest, and only the newest
  // number may be published again.
  EXPECT_EQ(sign("12", a), 1) << "an older build is never offered again";
  // There is one line per build that was signed, in rising order. Publishing 12 again added no
  // second line, and the refused attempts left no trace.
  EXPECT_EQ(vqtest::ReadFile(data + "/signed-builds.txt"), "12 " + sha_a + "\n13 " + sha_b + "\n");

  // A data folder signed into before the list was kept: its release counts.
  std::remove((data + "/signed-builds.txt").c_str());
  // With the list gone, release.json still names build 13 and the digest of b. That is enough to
  // refuse 13 for another file and to accept 14.
  EXPECT_EQ(sign("13", a), 1);
  EXPECT_EQ(sign("14", a), 0);
}

TEST_F(VendorTest, ServeRefusesTheDevelopmentKeysWhereClientsReachThem) {
  const std::string dev = std::string(VELQUOR_SOURCE_DIR) + "/maker/devkeys";
  const std::string copy = tmp / "copied-devkeys";
  vqtest::WriteFile(copy + "/rules_key.b64", vqtest::ReadFile(dev + "/rules_key.b64"));
  // The three key choices are no --keys at all, the folder in the source tree, and a copy
  // elsewhere. All must be refused alike, so neither the default nor the folder's path decides.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{}, std::vector<std::string>{"--keys", dev}, std::vector<std::string>{"--keys", copy}}) {
    // The object lives for one round only. If a server did start against the expectation, its
    // destructor ends it before the next round.
    VendorProcess v;
    std::vector<std::string> args = {"--listen", "0.0.0.0:0", "--data", data, "--rules", rules};
    args.insert(args.end(), keys.begin(), keys.end());
    int code = -1;
    EXPECT_FALSE(v.Start(args, tmp.path(), &code)) << v.Log();
    EXPECT_EQ(code, 1);
    EXPECT_NE(v.Log().find("refusing the development keys on 0.0.0.0:0"), std::string::npos) << v.Log();
  }
  // Behind the deployment's web server the service binds loopback, and the
  // development keys would reach every client just the same.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{}, std::vector<std::string>{"--keys", copy}}) {
    VendorProcess v;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data, "--rules", rules,
                                     "--release-redirect", "/_releases/"};
    args.insert(args.end(), keys.begin(), keys.end());
    int code = -1;
    EXPECT_FALSE(v.Start(args, tmp.path(), &code)) << v.Log();
    EXPECT_EQ(code, 1);
    EXPECT_NE(v.Log().find("refusing the development keys behind a web server (--release-redirect)"),
              std::string::npos)
        << v.Log();
  }
  // The maker's own keys serve any address, also behind a web server; the
  // development keys serve loopback, or anywhere when asked for. The log names
  // them by their bytes, wherever the folder is.
  std::string maker = tmp / "maker";
  int code = -1;
  RunTool({"keygen", "--keys", maker}, &code);
  ASSERT_EQ(code, 0);
  // The key folder has to be the fourth argument in every row, because the check below reads it as
  // args[3] to build the expected log line.
  struct Case {
    std::vector<std::string> args;
    bool development;
  } cases[] = {
      {{"--listen", "0.0.0.0:0", "--keys", maker}, false},
      {{"--listen", "127.0.0.1:0", "--keys", maker, "--release-redirect", "/_releases/"}, false},
      {{"--listen", "127.0.0.1:0", "--keys", copy}, true},
      {{"--listen", "127.0.0.1:0", "--keys", copy, "--release-redirect", "/_releases/", "--allow-development-keys"},
       true},
      {{"--listen", "0.0.0.0:0", "--keys", copy, "--allow-development-keys"}, true},
  };
  for (const Case& c : cases) {
    VendorProcess v;
    std::vector<std::string> all = c.args;
    all.insert(all.end(), {"--data", data, "--rules", rules});
    ASSERT_TRUE(v.Start(all, tmp.path())) << v.Log();
    EXPECT_EQ(v.Stop(), 0);
    // The line break directly after the folder makes the check strict in both directions: the
    // maker's own keys must not carry the development mark, and the development keys must.
    const std::string keys_line = " keys: " + c.args[3] + (c.development ? " (development keys)\n" : "\n");
    EXPECT_NE(v.Log().find(keys_line), std::string::npos) << keys_line << "\n" << v.Log();
  }
}

TEST_F(VendorTest, SealAndSignBuildRefuseTheDevelopmentKeys) {
  // The development key files copied anywhere: refused by their bytes.
  const std::string dev = std::string(VELQUOR_SOURCE_DIR) + "/maker/devkeys";
  const std::string copy = tmp / "copied-devkeys";
  for (const char* f : {"rules_key.b64", "maker_seed.b64", "maker_public.b64"})
    vqtest::WriteFile(copy + "/" + f, vqtest::ReadFile(dev + "/" + f));
  vqtest::WriteFile(tmp / "velquor.exe", vqtest::FakeWindowsProgram(8192));
  vqtest::SpawnOptions opt;
  opt.stderr_path = tmp / "err.txt";
  for (const std::string& keys : {dev, copy}) {
    SCOPED_TRACE(keys);
    int code = -1;
    // Standard output has to stay empty, so that no box sealed with a key anyone can read gets out
    // along with the error.
    EXPECT_EQ(vqtest::RunCapture({Program(), "seal", rules, "--keys", keys}, opt, &code), "");
    EXPECT_EQ(code, 1);
    std::string err = vqtest::ReadFile(opt.stderr_path);
    EXPECT_NE(err.find("refusing to seal with the development keys of maker/devkeys"), std::string::npos) << err;
    vqtest::RunCapture({Program(), "sign-build", "11", tmp / "velquor.exe", "--keys", keys, "--data", data}, opt, &code);
    EXPECT_EQ(code, 1);
    err = vqtest::ReadFile(opt.stderr_path);
    EXPECT_NE(err.find("refusing to sign with the development keys of maker/devkeys"), std::string::npos) << err;
    EXPECT_FALSE(vqtest::FileExists(data + "/release.json")) << "nothing is published";
  }
  // Asked for, as the sandbox's own tests do, both work.
  int code = -1;
  std::string box = Trim(RunTool({"seal", rules, "--keys", copy, "--allow-development-keys"}, &code));
  EXPECT_EQ(code, 0);
  std::string plain;
  // OpenRulesBox uses the key compiled into this program, so this check holds only in a build
  // whose rules key is the development one.
  EXPECT_TRUE(vq::OpenRulesBox(box, plain));
  RunTool({"sign-build", "11", tmp / "velquor.exe", "--keys", copy, "--data", data, "--allow-development-keys"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(vq::Json::parse(vqtest::ReadFile(data + "/release.json"))["build"], 11);
}

TEST_F(VendorTest, BackupCopiesTheFillStoreWhileItRuns) {
  StartVendor();
  for (const char* slug : {"a", "b", "c"}) ASSERT_EQ(vq::VendorPost("/v1/live_fill", vqtest::FillReport(slug), 8).status, 200);
  int code = -1;
  RunTool({"backup", tmp / "fills-backup.sqlite3", "--data", data}, &code);
  EXPECT_EQ(code, 0);
  // The server still has the store open while the tool copies it, and all three reports must be in
  // the copy. Rows come in the order of arrival, so rows[2] is the report for "c".
  Fills copy = ReadFills(tmp / "fills-backup.sqlite3");
  ASSERT_EQ(copy.count, 3);
  EXPECT_EQ(copy.rows[2][4], vqtest::FillReport("c"));
  RunTool({"backup", tmp / "fills-backup.sqlite3", "--data", data}, &code);
  EXPECT_EQ(code, 1) << "a backup never replaces a file";
  // The failed second run must also leave the existing backup readable and complete, not emptied
  // or cut short.
  EXPECT_EQ(ReadFills(tmp / "fills-backup.sqlite3").count, 3);
}

// [SECTION] The program against a vendor started with defaults

namespace {

// The bot's loop runs on its own thread while the test polls the counters, hence the atomics. The
// second counter records engine passes made without rules, which must not happen.
std::atomic<int> g_engine_passes{0};
std::atomic<int> g_engine_passes_before_rules{0};

// Stands in for the real sports engines. It reads the flag under the lock the bot uses for its
// state, then counts the pass, and places no bets.
void CountEnginePass(vq::Bot& bot, const vq::Mode&) {
  bool loaded;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    loaded = bot.rules_loaded;
  }
  ++g_engine_passes;
  if (!loaded) ++g_engine_passes_before_rules;
}
void NoStep(vq::Bot&) {}
void NoModeStep(vq::Bot&, const vq::Mode&) {}

struct LoopSnapshot {
  bool loaded;
  std::string status;
  vq::Json rules;
};
// All three values are copied under one lock, so they belong to the same moment. Read one by one,
// they could mix a state from before a refresh with one from after it.
LoopSnapshot Snapshot(vq::Bot& bot) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  return {bot.rules_loaded, bot.rules_status, bot.rules};
}

// Runs the Bot's real sports loop (real rules refresh, counted engines) until
// `done` holds or 10 s pass.
template <typename Done>
LoopSnapshot RunSportsLoopUntil(Done done) {
  vq::KeyStore ks;
  vq::Settings settings;
  // The steps are shared by the whole process and have to be replaced before the bot starts its
  // loop. The rules refresh is not among the replaced ones, so it really talks to the vendor, and
  // the 2 ms pause unit keeps the loop's waits short.
  auto& steps = vq::Steps();
  steps.settle_bets = NoStep;
  steps.run_sports_engines = CountEnginePass;
  steps.run_crypto_engine = NoModeStep;
  steps.refresh_live_balance = NoStep;
  steps.pause_unit = 2ms;
  // The function runs twice in one test, so the counters start again from zero. Otherwise passes
  // from the first run would count against the second.
  g_engine_passes = 0;
  g_engine_passes_before_rules = 0;
  vq::Bot bot(ks, settings);
  bot.Start();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  LoopSnapshot s = Snapshot(bot);
  // A timeout is not reported here. The loop simply ends, and the caller's expectations on the
  // returned snapshot and the counters have to catch it.
  while (!done(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    s = Snapshot(bot);
  }
  // The bot is stopped before the real steps are put back; in the other order, the running loop
  // could call a real engine. The returned snapshot is taken after the stop, so it shows the final
  // state.
  bot.Stop();
  vq::ResetSteps();
  return Snapshot(bot);
}

}  // namespace

TEST(VendorDefaults, DefaultProgramInstallsTheSandboxRulesFromADefaultVendor) {
  if (std::string(vq::config::kProfile) != "sandbox") GTEST_SKIP() << "sandbox profile only";
  vqtest::TempDir tmp;
  VendorProcess vendor;
  // Everything by default but the data folder: address, keys and rules.
  ASSERT_TRUE(vendor.StartOnFixedPort({"--data", tmp / "data"}, tmp.path()))
      << "vendor did not start on its default address: " << vendor.Log();
  // The program finds the vendor at its configured address, so the server's default must be
  // exactly that address. No address is set in this test, and the next line checks that none is
  // left over from an earlier one.
  EXPECT_EQ(vendor.url, vq::config::kVendorUrl);
  EXPECT_EQ(vq::VendorBaseUrl(), vq::config::kVendorUrl);

  // Both conditions are needed. Rules alone would not show that the engines run with them, and a
  // pass alone would not show that the rules had arrived.
  LoopSnapshot s = RunSportsLoopUntil([](const LoopSnapshot& s) { return s.loaded && g_engine_passes > 0; });
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.status, "");
  std::ifstream in(std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(s.rules, vq::Json::parse(ss.str()));
  EXPECT_GT(g_engine_passes.load(), 0);
  EXPECT_EQ(g_engine_passes_before_rules.load(), 0);

  // With the vendor gone, a fresh start shows the status text and trades nothing.
  EXPECT_EQ(vendor.Stop(), 0);
  // A new bot is created inside, so the rules from the first run are not carried over. This time
  // the wait ends as soon as a status text appears.
  s = RunSportsLoopUntil([](const LoopSnapshot& s) { return !s.status.empty(); });
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.status, "Downloading the trading rules... (needs internet)");
  // The loop was running with counted engines in place, so zero passes means it held them back
  // while there were no rules.
  EXPECT_EQ(g_engine_passes.load(), 0);
}
