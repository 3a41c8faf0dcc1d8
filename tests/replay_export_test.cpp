// Recordings of the sandbox's own world (velquor-sandbox --export-recording),
// run as the real programs: the export's bytes against the recording format,
// read back by the client's own reader, and replayed by velquor-replay with
// the sandbox's rules, whose bets must be settled exactly as the export's
// settlement answers say.
//
// Index
//   [SECTION] Helpers
//   [SECTION] The format and the cadence
//   [SECTION] Replayed against the sandbox's settlements
//   [SECTION] Determinism and bad input
#include <zstd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/common.h"
#include "store/recording.h"
#include "support/process_util.h"
#include "support/test_util.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

// 2025-06-01 14:00:00 UTC.
constexpr long long kStart = 1748786400;
// Two hours of the shipped world hold settled bets of every engine (the first
// hour already does); the sanitizer builds, several times slower, replay one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kHours = 1;
#else
constexpr double kHours = 2;
#endif

std::string Sandbox() { return vqtest::BuiltProgram("velquor-sandbox"); }

// Runs the sandbox with `args`; standard error in `err`.
int RunSandbox(const vqtest::TempDir& dir, std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), Sandbox());
  vqtest::SpawnOptions opt;
  opt.stderr_path = dir / "stderr.txt";
  int code = -1;
  vqtest::RunCapture(args, opt, &code, 300000);
  if (err) *err = vqtest::ReadFile(dir / "stderr.txt");
  return code;
}

int Export(const vqtest::TempDir& dir, const std::string& file, double hours, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--export-recording", file, "--hours", std::to_string(hours), "--start",
                                   std::to_string(kStart)};
  args.insert(args.end(), more.begin(), more.end());
  return RunSandbox(dir, args);
}

// The text of a recording, decompressed here with libzstd (not the client's
// reader), and the number of whole frames it holds.
std::string Decompress(const std::string& bytes, int* frames) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string text, buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  *frames = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(r)) {
      ADD_FAILURE() << ZSTD_getErrorName(r);
      break;
    }
    text.append(buf.data(), out.pos);
    if (r == 0) ++*frames;
  }
  ZSTD_freeDCtx(d);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  EXPECT_EQ(at, text.size()) << "the text ends inside a line";
  return out;
}

// Every answer of the recording as the client's reader gives it ("same"
// lines resolved), in order.
std::vector<vq::RecordingLine> ReadAll(const std::string& path) {
  vq::RecordingReader reader(path);
  std::vector<vq::RecordingLine> out;
  vq::RecordingLine line;
  while (reader.Next(line)) out.push_back(line);
  EXPECT_EQ(reader.error(), "");
  return out;
}

// "/v1/markets/{slug}/settlement" -> slug; empty for other targets.
std::string SettlementSlug(const std::string& target) {
  const std::string head = "/v1/markets/", tail = "/settlement";
  if (target.rfind(head, 0) != 0 || target.size() <= head.size() + tail.size() ||
      target.compare(target.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  return target.substr(head.size(), target.size() - head.size() - tail.size());
}

// One export of kHours shared by the tests of this file (made once).
class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vqtest::TempDir();
    path_ = *dir_ / "world.jsonl.zst";
    code_ = Export(*dir_, path_, kHours);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(code_, 0); }

  static vqtest::TempDir* dir_;
  static std::string path_;
  static int code_;
};
vqtest::TempDir* ExportTest::dir_ = nullptr;
std::string ExportTest::path_;
int ExportTest::code_ = -1;

//-----------------------------------------------------------------------------
// [SECTION] The format and the cadence
//-----------------------------------------------------------------------------

// The exact bytes of the lines (compact JSON, keys in byte order, one header
// first), frames closed every simulated minute, and every target the program
// reads at its loops' cadence.
TEST_F(ExportTest, LinesFramesAndCadenceAreTheProgramsRecording) {
  int frames = 0;
  const std::vector<std::string> lines = Lines(Decompress(vqtest::ReadFile(path_), &frames));
  ASSERT_GT(lines.size(), 100u);
  EXPECT_EQ(lines[0], "{\"build\":0,\"format\":\"velquor-recording\",\"started\":" + std::to_string(kStart * 1000) +
                          ",\"version\":1}");
  EXPECT_GE(frames, static_cast<int>(kHours * 60) - 1);
  EXPECT_LE(frames, static_cast<int>(kHours * 60) + 1);

  const long long end_ms = (kStart + static_cast<long long>(kHours * 3600)) * 1000;
  long long last_t = 0;
  std::map<std::string, std::vector<long long>> times;  // target -> answer times
  for (size_t i = 1; i < lines.size(); ++i) {
    const Json j = Json::parse(lines[i]);
    // A parsed object dumps its keys sorted and compact: the same bytes back.
    ASSERT_EQ(j.dump(), lines[i]);
    ASSERT_EQ(j.size(), 5u) << lines[i];
    ASSERT_TRUE(j.contains("body") ? j["body"].is_string() : j.at("same") == true) << lines[i];
    const long long t = j.at("t").get<long long>();
    EXPECT_GE(t, last_t);
    EXPECT_GE(t, kStart * 1000);
    EXPECT_LT(t, end_ms);
    last_t = t;
    const std::string src = j.at("src").get<std::string>(), target = j.at("target").get<std::string>();
    EXPECT_EQ(src, target.rfind("/products/", 0) == 0 ? "feed" : "gateway") << target;
    times[target].push_back(t);
  }

  // The crypto loop's reads every 8 s, the first page of live events every 25 s.
  auto every = [&](const std::string& target, long long ms) {
    const auto& ts = times[target];
    ASSERT_EQ(ts.size(), static_cast<size_t>((end_ms - kStart * 1000 + ms - 1) / ms)) << target;
    for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], kStart * 1000 + static_cast<long long>(i) * ms) << target;
  };
  every("/products/BTC-USD/ticker", 8000);
  every("/products/XRP-USD/ticker", 8000);
  every("/v1/events?live=true&closed=false&active=true&limit=100&offset=0", 25000);
  // Candles at least every minute; the current crypto windows' events and
  // books all the window long.
  const auto& candles = times["/products/BTC-USD/candles?granularity=60"];
  ASSERT_FALSE(candles.empty());
  EXPECT_EQ(candles.front(), kStart * 1000);
  for (size_t i = 1; i < candles.size(); ++i) EXPECT_LE(candles[i] - candles[i - 1], 60000);
  for (const char* slug : {"btc-updown-15m-2025-06-01-1400z", "xrp-updown-1h-2025-06-01-1400z"}) {
    EXPECT_EQ(times[std::string("/v1/events/slug/") + slug].front(), kStart * 1000) << slug;
    EXPECT_EQ(times[std::string("/v1/markets/") + slug + "/book"].size(), times["/v1/events/slug/" + std::string(slug)].size());
  }
  EXPECT_EQ(times["/v1/events/slug/btc-updown-15m-2025-06-01-1400z"].size(), 900u / 8 + 1);
}

//-----------------------------------------------------------------------------
// [SECTION] Replayed against the sandbox's settlements
//-----------------------------------------------------------------------------

// The replay of the export with the sandbox's rules bets with every engine,
// books every settlement the export answered in time, and each result is the
// one the sandbox's settlement answer gives: 1 pays the long side, 0 the
// short side, 0.5 is void.
TEST_F(ExportTest, ReplayWithTheSandboxRulesSettlesAsTheSandboxDid) {
  // Settlements as the export answered them (the client's reader, "same"
  // lines resolved), and the game books it holds.
  std::map<std::string, std::pair<double, long long>> settled;  // slug -> value, first time given
  std::set<std::string> books;
  for (const vq::RecordingLine& l : ReadAll(path_)) {
    if (l.kind != vq::RecordingLine::kAnswer) continue;
    if (l.target.size() > 5 && l.target.compare(l.target.size() - 5, 5, "/book") == 0) books.insert(l.target);
    const std::string slug = SettlementSlug(l.target);
    if (slug.empty()) continue;
    if (l.status != 200) {
      EXPECT_EQ(l.status, 404) << l.body;
      EXPECT_EQ(settled.count(slug), 0u) << slug << " unsettled again";
      continue;
    }
    const Json body = Json::parse(l.body);
    EXPECT_EQ(body.at("marketSlug"), slug);
    const double v = std::stod(body.at("settlement").get<std::string>());
    auto [it, first] = settled.emplace(slug, std::make_pair(v, l.t_ms));
    EXPECT_EQ(it->second.first, v) << slug << " settled twice with different values";
  }
  // Games and crypto windows of both coins and window lengths settled.
  std::set<std::string> kinds;
  for (const auto& [slug, s] : settled) {
    const size_t updown = slug.find("-updown-");
    kinds.insert(updown != std::string::npos ? slug.substr(0, updown + 7) : slug.substr(0, slug.find('-')));
  }
  for (const char* k : {"nba", "nfl", "btc-updown", "xrp-updown"}) EXPECT_EQ(kinds.count(k), 1u) << k;

  int code = -1;
  const std::string out = *dir_ / "replay";
  const std::string printed = vqtest::RunCapture(
      {vqtest::BuiltProgram("velquor-replay"), path_, "--rules",
       std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json", "--out", out},
      {}, &code, 300000);
  ASSERT_EQ(code, 0) << printed;
  EXPECT_NE(printed.find("rules from the file"), std::string::npos) << printed;

  const Json state = Json::parse(vqtest::ReadFile(out + "/data/vq_state.json"));
  const long long end_s = kStart + static_cast<long long>(kHours * 3600);
  std::map<std::string, int> bets, settled_bets;
  for (const auto& [slug, b] : state.at("bets").items()) {
    if (b.at("filled").get<double>() <= 0) continue;
    const std::string engine = b.at("engine");
    ++bets[engine];
    EXPECT_EQ(b.at("mode"), "paper");
    EXPECT_EQ(books.count("/v1/markets/" + slug + "/book"), 1u) << slug << " was bought without a recorded book";
    const std::string result = b.at("result");
    auto s = settled.find(slug);
    if (result.empty()) {
      // Open only when the export gave no settlement in time for the sports
      // loop to read it: crypto bets a minute after their window, games at
      // once, read every 25 s.
      if (s != settled.end()) {
        const double due = std::max<double>(s->second.second / 1000.0, b.at("end").get<double>() + 60);
        EXPECT_GT(due + 25, static_cast<double>(end_s)) << slug << " settled at " << s->second.second << " but still open";
      }
      continue;
    }
    ++settled_bets[engine];
    ASSERT_NE(s, settled.end()) << slug << " booked " << result << " without a settlement answer";
    const double v = s->second.first;
    const bool long_side = b.at("long");
    const std::string expected = (v != 0 && v != 1) ? "VOID" : ((v == 1) == long_side ? "WIN" : "LOSS");
    EXPECT_EQ(result, expected) << slug << " settlement " << v;
    const double filled = b.at("filled"), cost = b.at("cost"), fee = b.at("fee"), pnl = b.at("pnl");
    const double want = expected == "VOID" ? -fee : std::round(((expected == "WIN" ? filled : 0) - cost) * 100) / 100;
    EXPECT_NEAR(pnl, want, 1e-9) << slug;
  }
  for (const char* engine : {"CRYPTO", "FAVORITES", "CLOSER"}) {
    EXPECT_GT(bets[engine], 0) << engine;
    EXPECT_GT(settled_bets[engine], 0) << engine;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Determinism and bad input
//-----------------------------------------------------------------------------

// The same scenario, seed, start and length give the same bytes; another seed
// another world.
TEST(ReplayExport, SameWorldSameBytes) {
  vqtest::TempDir dir;
  ASSERT_EQ(Export(dir, dir / "a.zst", 0.25), 0);
  ASSERT_EQ(Export(dir, dir / "b.zst", 0.25), 0);
  ASSERT_EQ(Export(dir, dir / "c.zst", 0.25, {"--seed", "7"}), 0);
  const std::string a = vqtest::ReadFile(dir / "a.zst");
  EXPECT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == vqtest::ReadFile(dir / "b.zst"));
  EXPECT_FALSE(a == vqtest::ReadFile(dir / "c.zst"));
  // Nothing but the file is left behind.
  EXPECT_FALSE(vqtest::FileExists(dir / "velquor-sandbox-data"));
}

// Usage errors (exit 2), and files that cannot be written (exit 1, nothing
// replaced or left behind).
TEST(ReplayExport, BadInputIsRefused) {
  vqtest::TempDir dir;
  const std::string scenario = std::string(VELQUOR_SOURCE_DIR) + "/sandbox/scenarios/default.json";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"--export-recording", dir / "x.zst"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "0"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "-1"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "0.0001"}, 2, "usage"},  // under a second
      {{"--export-recording", dir / "x.zst", "--hours", "2h"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "745"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "1", "--start", "12"}, 2, "usage"},
      {{"--export-recording", dir / "x.zst", "--hours", "1", "--issue-key"}, 2, "usage"},
      {{"--scenario", scenario, "--hours", "1"}, 2, "usage"},
      {{"--export-recording", dir / "no-such-folder/x.zst", "--hours", "0.1"}, 1, "cannot write"},
      {{"--export-recording", dir / "x.zst", "--hours", "0.1", "--scenario", dir / "none.json"}, 1,
       "cannot read the scenario"},
      {{"--export-recording", dir / "kept.zst", "--hours", "0.1"}, 1, "kept.zst exists"},
  };
  vqtest::WriteFile(dir / "kept.zst", "a recording of a real day");
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunSandbox(dir, c.args, &err), c.code) << c.args.back();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  EXPECT_EQ(vqtest::ReadFile(dir / "kept.zst"), "a recording of a real day");
  EXPECT_FALSE(vqtest::FileExists(dir / "x.zst"));
  // No part file of the refused exports is left.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"kept.zst", "stderr.txt"}));
}

// The program's own writer: exact lines, "same" for an unchanged answer of a
// target (and not across targets or statuses), one frame per flush, and a
// second start appending its header to the day's file; the reader gives the
// answers back whole.
TEST(ReplayExport, TheProgramsWriterAppendsFramesTheReaderGivesBack) {
  vqtest::TempDir dir;
  const std::string path = dir / "day.jsonl.zst";
  {
    vq::RecordingFile f(path);
    ASSERT_TRUE(f.ok());
    f.Header(1000, 10);
    f.RulesBox(1001, "Ym94\"\n");
    f.Answer(1002, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}");
    f.Answer(1003, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}");
    f.Answer(1004, "gateway", "/v1/markets/b/book", 200, "{\"b\":1}");
    f.Answer(1005, "gateway", "/v1/markets/a/book", 503, "{\"b\":1}");
    f.Flush();
    f.Answer(1006, "feed", "/p?s=BTC", 200, "[1,2]");
  }
  {
    vq::RecordingFile f(path);
    ASSERT_TRUE(f.ok());
    f.Header(2000, 11);
    f.Answer(2001, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}");
  }
  int frames = 0;
  const std::string text = Decompress(vqtest::ReadFile(path), &frames);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(text,
            "{\"build\":10,\"format\":\"velquor-recording\",\"started\":1000,\"version\":1}\n"
            "{\"rules_box\":\"Ym94\\\"\\n\",\"t\":1001}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":200,\"t\":1002,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"same\":true,\"src\":\"gateway\",\"status\":200,\"t\":1003,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":200,\"t\":1004,\"target\":\"/v1/markets/b/book\"}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":503,\"t\":1005,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"body\":\"[1,2]\",\"src\":\"feed\",\"status\":200,\"t\":1006,\"target\":\"/p?s=BTC\"}\n"
            "{\"build\":11,\"format\":\"velquor-recording\",\"started\":2000,\"version\":1}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":200,\"t\":2001,\"target\":\"/v1/markets/a/book\"}\n");

  vq::RecordingReader reader(path);
  std::vector<std::string> got;
  vq::RecordingLine line;
  while (reader.Next(line)) {
    if (line.kind == vq::RecordingLine::kHeader) got.push_back("header " + std::to_string(line.build));
    else if (line.kind == vq::RecordingLine::kRulesBox) got.push_back("box " + line.body);
    else got.push_back(std::to_string(line.t_ms) + " " + line.target + " " + std::to_string(line.status) + " " + line.body);
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "header 10", "box Ym94\"\n", "1002 /v1/markets/a/book 200 {\"b\":1}",
                     "1003 /v1/markets/a/book 200 {\"b\":1}", "1004 /v1/markets/b/book 200 {\"b\":1}",
                     "1005 /v1/markets/a/book 503 {\"b\":1}", "1006 /p?s=BTC 200 [1,2]", "header 11",
                     "2001 /v1/markets/a/book 200 {\"b\":1}"}));
}

}  // namespace
