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
//   [SECTION] Fills level by level and latency
//   [SECTION] The replay's time zone, its options and refused input
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

int Export(const vqtest::TempDir& dir, const std::string& file, double hours, const std::vector<std::string>& more = {},
           long long start = kStart) {
  std::vector<std::string> args = {"--export-recording", file, "--hours", std::to_string(hours), "--start",
                                   std::to_string(start)};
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

std::string SandboxRules() { return std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json"; }

// Runs velquor-replay with `env` ("NAME=value") added: its standard output,
// exit code in `code`, standard error in `err`.
std::string Replay(const vqtest::TempDir& dir, std::vector<std::string> args, int* code, std::string* err = nullptr,
                   const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), vqtest::BuiltProgram("velquor-replay"));
  vqtest::SpawnOptions opt;
  opt.set_env = env;
  opt.stderr_path = dir / "replay.err";
  const std::string out = vqtest::RunCapture(args, opt, code, 300000);
  if (err) *err = vqtest::ReadFile(dir / "replay.err");
  return out;
}

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1));
  return out;
}

// A copy of a recording whose header names the time zone `tz`, as the
// program's recorder writes it.
void CopyWithZone(const std::string& from, const std::string& to, const std::string& tz) {
  int frames = 0;
  std::string text = Decompress(vqtest::ReadFile(from), &frames);
  const size_t nl = text.find('\n');
  Json header = Json::parse(text.substr(0, nl));
  header["tz"] = tz;
  vqtest::WriteFile(to, Zstd(header.dump() + text.substr(nl)));
}

// "/v1/markets/{slug}/book" -> slug; empty for other targets.
std::string BookSlug(const std::string& target) {
  const std::string head = "/v1/markets/", tail = "/book";
  if (target.rfind(head, 0) != 0 || target.size() <= head.size() + tail.size() ||
      target.compare(target.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  return target.substr(head.size(), target.size() - head.size() - tail.size());
}

// The rows of a CSV file without quoted fields, by column name.
std::vector<std::map<std::string, std::string>> CsvRows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> names;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
      fields.push_back(line.substr(at, comma - at));
    fields.push_back(line.substr(at));
    if (names.empty()) {
      names = fields;
      continue;
    }
    EXPECT_EQ(fields.size(), names.size()) << line;
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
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
  std::map<std::string, vq::RecordingLine> last_book;  // slug -> its last recorded book
  for (const vq::RecordingLine& l : ReadAll(path_)) {
    if (l.kind != vq::RecordingLine::kAnswer) continue;
    if (l.target.size() > 5 && l.target.compare(l.target.size() - 5, 5, "/book") == 0) books.insert(l.target);
    if (!BookSlug(l.target).empty()) last_book[BookSlug(l.target)] = l;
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
       std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json", "--out", out, "--csv", out + "/csv"},
      {}, &code, 300000);
  ASSERT_EQ(code, 0) << printed;
  EXPECT_NE(printed.find("rules from the file"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("could not be settled"), std::string::npos) << printed;
  // Every engine pass went through.
  EXPECT_TRUE(std::regex_search(printed, std::regex("\nEngine errors: 0 of [1-9][0-9]* sports passes, 0 of "
                                                    "[1-9][0-9]* crypto passes\nParlays")))
      << printed;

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

  // bets.csv holds every bet of the ledger; an open one is valued at the best
  // bid of its side in the last book the export recorded for its market (a
  // short share: 1 - the best offer), and without a mark only when that book
  // is closed or has no such price.
  const auto rows = CsvRows(vqtest::ReadFile(out + "/csv/bets.csv"));
  size_t filled = 0, open = 0, marked = 0;
  double open_cost = 0, open_value = 0;
  for (const auto& [slug, b] : state.at("bets").items()) filled += b.at("filled").get<double>() > 0;
  EXPECT_EQ(rows.size(), filled);
  for (const auto& row : rows) {
    const Json& b = state.at("bets").at(row.at("slug"));
    char cost[32];
    std::snprintf(cost, sizeof cost, "%.2f", b.at("cost").get<double>());
    EXPECT_EQ(row.at("cost"), cost) << row.at("slug");
    EXPECT_EQ(row.at("result"), b.at("result") == "" ? "OPEN" : b.at("result").get<std::string>());
    if (row.at("result") != "OPEN") {
      EXPECT_EQ(row.at("mark"), "") << row.at("slug");
      continue;
    }
    ++open;
    open_cost += b.at("cost").get<double>();
    auto book = last_book.find(row.at("slug"));
    ASSERT_NE(book, last_book.end()) << row.at("slug");
    const Json md = Json::parse(book->second.body).at("marketData");
    double best = -1;
    const bool long_side = b.at("long");
    for (const Json& level : md.value(long_side ? "bids" : "offers", Json::array())) {
      const double px = std::stod(level.at("px").at("value").get<std::string>());
      const double v = long_side ? px : 1 - px;
      best = std::max(best, v);
    }
    if (book->second.status != 200 || md.value("state", "") != "MARKET_STATE_OPEN" || best < 0) {
      EXPECT_EQ(row.at("mark"), "") << row.at("slug");
      open_value += b.at("cost").get<double>();
      continue;
    }
    ++marked;
    char mark[32];
    std::snprintf(mark, sizeof mark, "%.4f", best);
    EXPECT_EQ(row.at("mark"), mark) << row.at("slug") << " " << book->second.body;
    open_value += b.at("filled").get<double>() * best;
  }
  ASSERT_GT(open, 0u) << "no bet open at the end: the marks are not tried";
  EXPECT_GT(marked, 0u);
  char line[160];
  std::snprintf(line, sizeof line, "Open bets: %zu costing $%.2f, worth $%.2f at the last recorded books", open,
                open_cost, std::round(open_value * 100) / 100);
  EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

TEST_F(ExportTest, BetsARecordingCannotSettleAreCountedAndKeptOutOfTheFigures) {
  // The export without its settlement answers, as a recording of an older
  // build holds no outcome for the markets it did not buy itself.
  int frames = 0;
  std::string kept;
  for (const std::string& line : Lines(Decompress(vqtest::ReadFile(path_), &frames)))
    if (line.find("/settlement\"") == std::string::npos) kept += line + "\n";
  std::string packed(ZSTD_compressBound(kept.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), kept.data(), kept.size(), 3));
  const std::string stripped = *dir_ / "stripped.jsonl.zst";
  vqtest::WriteFile(stripped, packed);

  int code = -1;
  const std::string out = *dir_ / "replay-stripped";
  const std::string printed = vqtest::RunCapture(
      {vqtest::BuiltProgram("velquor-replay"), stripped, "--rules",
       std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json", "--out", out},
      {}, &code, 300000);
  ASSERT_EQ(code, 0) << printed;
  // Every bet stays open; those whose market ended ten minutes or more before
  // the recording's end are the ones it cannot settle.
  const Json state = Json::parse(vqtest::ReadFile(out + "/data/vq_state.json"));
  const double end_s = kStart + kHours * 3600;
  int bets = 0, unsettled = 0;
  for (const auto& [slug, b] : state.at("bets").items()) {
    ++bets;
    EXPECT_EQ(b.at("result"), "") << slug;
    unsettled += b.at("end").get<double>() > 0 && b.at("end").get<double>() + 600 < end_s - 60;
  }
  ASSERT_GT(unsettled, 0) << printed;
  const size_t at = printed.find(" bets could not be settled from the recording");
  ASSERT_NE(at, std::string::npos) << printed;
  const int said = std::stoi(printed.substr(printed.rfind('\n', at) + 1));
  EXPECT_GE(said, unsettled) << printed;
  EXPECT_LE(said, bets);
  // Kept out of the table: the total counts only the others.
  char total[64];
  std::snprintf(total, sizeof total, "TOTAL      %5d ", bets - said);
  EXPECT_NE(printed.find(total), std::string::npos) << printed;
}

// Rules the schema takes, but with the closer switched on and no "closer" in
// them: every sports pass ends in an error line. The replay counts them
// against the passes, prints them with its table and in the report, and
// exits 1 since the sports engines never got through a pass.
TEST_F(ExportTest, AReplayWhoseEnginesFailOnEveryPassSaysSoAndExits1) {
  Json rules = Json::parse(vqtest::ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json"));
  rules.erase("closer");
  const std::string file = *dir_ / "no-closer.json", out = *dir_ / "no-closer";
  vqtest::WriteFile(file, rules.dump());
  vqtest::SpawnOptions o;
  o.stderr_path = *dir_ / "no-closer.err";
  int code = -1;
  const std::string printed = vqtest::RunCapture(
      {vqtest::BuiltProgram("velquor-replay"), path_, "--rules", file, "--engines", "closer", "--out", out}, o,
      &code, 300000);
  EXPECT_EQ(code, 1) << printed;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(printed, m, std::regex("\nEngine errors: ([0-9]+) of ([0-9]+) sports passes, "
                                                       "0 of ([0-9]+) crypto passes\n")))
      << printed;
  EXPECT_EQ(m[1], m[2]);
  // A sports pass about every 25 s, a crypto pass about every 8 s.
  EXPECT_GE(std::stoi(m[2]), static_cast<int>(kHours * 3600 / 25 * 0.9));
  EXPECT_GE(std::stoi(m[3]), static_cast<int>(kHours * 3600 / 8 * 0.9));
  EXPECT_TRUE(std::regex_search(printed, std::regex("\n  first sports error: [0-9-]+ [0-9:]+ error: \\S+ rules: "
                                                    "\"closer\" must be an object holding \"sports\"\n")))
      << printed;
  EXPECT_NE(printed.find("TOTAL"), std::string::npos);
  EXPECT_EQ(vqtest::ReadFile(*dir_ / "no-closer.err"),
            "velquor-replay: the sports engines failed on every pass: the figures are not what these rules would "
            "have done (every error is in " + out + "/data/vq_log.txt)\n");

  // The count is the activity log's: one error line per failed pass.
  const std::string log = vqtest::ReadFile(out + "/data/vq_log.txt");
  int error_lines = 0;
  for (size_t at = 0; (at = log.find(" error: ", at)) != std::string::npos; ++at) ++error_lines;
  EXPECT_EQ(std::to_string(error_lines), m[1].str());
  // The report shows the same line.
  EXPECT_NE(vqtest::ReadFile(out + "/report.html")
                .find("<span id=\"engine-errors\" class=\"loss\">Engine errors: " + m[1].str() + " of " +
                      m[2].str() + " sports passes, 0 of " + m[3].str() + " crypto passes<br>"),
            std::string::npos);
}

// Batch mode: every variant's summary line and files are those of a separate
// run with the same settings; a bad variant fails alone; a bad variants file
// is refused before anything runs.
TEST_F(ExportTest, ABatchOfVariantsGivesWhatSeparateRunsGive) {
  const std::string rules = std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json";
  const std::string variants = *dir_ / "variants.jsonl";
  vqtest::WriteFile(variants,
                    "{\"id\":\"small\",\"bet\":3,\"engines\":[\"crypto\"]}\n"
                    "\n"
                    "{\"id\":\"book\",\"bet\":100,\"fills\":\"book\",\"rules\":{\"fav_max_open\":1},\"start_cash\":2000}\n"
                    "{\"id\":\"broken\",\"rules\":{\"fav_max_open\":\"four\"}}\n"
                    "{\"id\":\"typo\",\"bett\":3}\n");
  int code = -1;
  const std::string batch_out = *dir_ / "batch";
  const std::string printed =
      vqtest::RunCapture({vqtest::BuiltProgram("velquor-replay"), path_, "--rules", rules, "--variants", variants,
                          "--jobs", "2", "--out", batch_out},
                         {}, &code, 300000);
  ASSERT_EQ(code, 0) << printed;
  const std::vector<std::string> lines = Lines(printed);
  ASSERT_EQ(lines.size(), 4u) << printed;
  EXPECT_EQ(lines[2], "{\"error\":\"the rules do not hold: fav_max_open: must be a whole number, not \\\"four\\\"\","
                      "\"id\":\"broken\",\"ok\":false}");
  EXPECT_EQ(lines[3], "{\"error\":\"unknown member \\\"bett\\\"\",\"id\":\"typo\",\"ok\":false}");

  // The same settings as separate runs.
  vqtest::WriteFile(*dir_ / "book_rules.json", [&] {
    Json r = Json::parse(vqtest::ReadFile(rules));
    r["fav_max_open"] = 1;
    return r.dump();
  }());
  const std::vector<std::vector<std::string>> separate = {
      {"--rules", rules, "--bet", "3", "--engines", "crypto"},
      {"--rules", *dir_ / "book_rules.json", "--bet", "100", "--fills", "book", "--start-cash", "2000"}};
  const char* ids[] = {"small", "book"};
  for (size_t i = 0; i < separate.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string out = *dir_ / (std::string("separate-") + ids[i]);
    std::vector<std::string> args = {vqtest::BuiltProgram("velquor-replay"), path_, "--out", out, "--summary",
                                     out + ".json"};
    args.insert(args.end(), separate[i].begin(), separate[i].end());
    vqtest::RunCapture(args, {}, &code, 300000);
    ASSERT_EQ(code, 0);
    Json line = Json::parse(lines[i]);
    EXPECT_EQ(line.at("id"), ids[i]);
    EXPECT_EQ(line.at("ok"), true);
    EXPECT_GT(line.at("figures").at("TOTAL").at("bets").get<int>(), 0);
    line["id"] = "";
    EXPECT_EQ(line.dump() + "\n", vqtest::ReadFile(out + ".json"));
    for (const char* f : {"data/vq_state.json", "data/vq_log.txt", "data/vq_equity_paper.csv"})
      EXPECT_TRUE(vqtest::ReadFile(out + "/" + f) == vqtest::ReadFile(batch_out + "/" + ids[i] + "/" + f)) << f;
  }

  // Refused before anything runs: exit 2, nothing made.
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"{\"bet\":3}\n", "variants.bad:1: a variant needs an \"id\" (text)"},
      {"{\"id\":\"a\"}\n{\"id\":\"a\"}\n", "variants.bad:2: the id \"a\" is used twice"},
      {"{\"id\":\"../x\"}\n", "variants.bad:1: the id \"../x\" cannot name a folder"},
      {"not json\n", "variants.bad:1: not a JSON object"},
      {"\n", "variants.bad: no variants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vqtest::WriteFile(*dir_ / "variants.bad", c.text);
    const std::string err_path = *dir_ / "batch.err";
    vqtest::SpawnOptions o;
    o.stderr_path = err_path;
    vqtest::RunCapture({vqtest::BuiltProgram("velquor-replay"), path_, "--rules", rules, "--variants",
                        *dir_ / "variants.bad", "--out", *dir_ / "refused"},
                       o, &code, 60000);
    EXPECT_EQ(code, 2);
    EXPECT_NE(vqtest::ReadFile(err_path).find(c.says), std::string::npos) << vqtest::ReadFile(err_path);
    EXPECT_FALSE(vqtest::FileExists(*dir_ / "refused"));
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

// Files of consecutive times are replayed in time order whatever the order
// given, as one run: the second hour's bets are made after the first's.
TEST(ReplayExport, RecordingsGivenOutOfOrderAreReplayedInTimeOrder) {
  vqtest::TempDir dir;
  ASSERT_EQ(Export(dir, dir / "h1.zst", 1), 0);
  ASSERT_EQ(RunSandbox(dir, {"--export-recording", dir / "h2.zst", "--hours", "1", "--start",
                             std::to_string(kStart + 3600)}),
            0);
  const std::string rules = std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json";
  int code = -1;
  for (const char* order : {"12", "21"}) {
    std::vector<std::string> args = {vqtest::BuiltProgram("velquor-replay")};
    for (const char* c = order; *c; ++c) args.push_back(dir / (std::string("h") + *c + ".zst"));
    args.insert(args.end(), {"--rules", rules, "--out", dir / (std::string("out") + order)});
    const std::string printed = vqtest::RunCapture(args, {}, &code, 300000);
    ASSERT_EQ(code, 0) << printed;
    EXPECT_NE(printed.find(" to 2025-06-01 1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(7200 market seconds"), std::string::npos) << printed;
  }
  const std::string state = vqtest::ReadFile(dir / "out12/data/vq_state.json");
  EXPECT_EQ(state, vqtest::ReadFile(dir / "out21/data/vq_state.json"));
  EXPECT_EQ(vqtest::ReadFile(dir / "out12/data/vq_log.txt"), vqtest::ReadFile(dir / "out21/data/vq_log.txt"));
  int first = 0, second = 0;
  const Json ledger = Json::parse(state);
  for (const auto& [slug, b] : ledger.at("bets").items())
    ++(b.at("ts").get<double>() < kStart + 3600 ? first : second);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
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
    f.Header(1000, 10, "Europe/Berlin");
    f.Pass(1001, "sports");
    f.RulesBox(1001, "Ym94\"\n", "sports");
    f.Answer(1002, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}", "sports");
    f.Answer(1003, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}");
    f.Answer(1004, "gateway", "/v1/markets/b/book", 200, "{\"b\":1}");
    f.Answer(1005, "gateway", "/v1/markets/a/book", 503, "{\"b\":1}");
    f.Flush();
    f.Answer(1006, "feed", "/p?s=BTC", 200, "[1,2]");
  }
  {
    vq::RecordingFile f(path);
    ASSERT_TRUE(f.ok());
    f.Header(2000, 11, "UTC");
    f.Answer(2001, "gateway", "/v1/markets/a/book", 200, "{\"b\":1}");
  }
  int frames = 0;
  const std::string text = Decompress(vqtest::ReadFile(path), &frames);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(text,
            "{\"build\":10,\"format\":\"velquor-recording\",\"started\":1000,\"tz\":\"Europe/Berlin\",\"version\":2}\n"
            "{\"loop\":\"sports\",\"pass\":true,\"t\":1001}\n"
            "{\"loop\":\"sports\",\"rules_box\":\"Ym94\\\"\\n\",\"t\":1001}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"loop\":\"sports\",\"src\":\"gateway\",\"status\":200,\"t\":1002,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"same\":true,\"src\":\"gateway\",\"status\":200,\"t\":1003,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":200,\"t\":1004,\"target\":\"/v1/markets/b/book\"}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":503,\"t\":1005,\"target\":\"/v1/markets/a/book\"}\n"
            "{\"body\":\"[1,2]\",\"src\":\"feed\",\"status\":200,\"t\":1006,\"target\":\"/p?s=BTC\"}\n"
            "{\"build\":11,\"format\":\"velquor-recording\",\"started\":2000,\"tz\":\"UTC\",\"version\":2}\n"
            "{\"body\":\"{\\\"b\\\":1}\",\"src\":\"gateway\",\"status\":200,\"t\":2001,\"target\":\"/v1/markets/a/book\"}\n");

  vq::RecordingReader reader(path);
  std::vector<std::string> got;
  vq::RecordingLine line;
  while (reader.Next(line)) {
    if (line.kind == vq::RecordingLine::kHeader) got.push_back("header " + std::to_string(line.build) + " " + line.tz);
    else if (line.kind == vq::RecordingLine::kPass) got.push_back("pass " + line.loop);
    else if (line.kind == vq::RecordingLine::kRulesBox) got.push_back("box " + line.body + " " + line.loop);
    else got.push_back(std::to_string(line.t_ms) + " " + line.target + " " + std::to_string(line.status) + " " +
                       line.body + (line.loop.empty() ? "" : " " + line.loop));
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "header 10 Europe/Berlin", "pass sports", "box Ym94\"\n sports", "1002 /v1/markets/a/book 200 {\"b\":1} sports",
                     "1003 /v1/markets/a/book 200 {\"b\":1}", "1004 /v1/markets/b/book 200 {\"b\":1}",
                     "1005 /v1/markets/a/book 503 {\"b\":1}", "1006 /p?s=BTC 200 [1,2]", "header 11 UTC",
                     "2001 /v1/markets/a/book 200 {\"b\":1}"}));
}

//-----------------------------------------------------------------------------
// [SECTION] Fills level by level and latency
//-----------------------------------------------------------------------------

// Each market's recorded book answers, in order: target -> (time, body).
using RecordedBooks = std::map<std::string, std::vector<std::pair<long long, std::string>>>;

RecordedBooks BooksOf(const std::string& path) {
  RecordedBooks books;
  for (const vq::RecordingLine& l : ReadAll(path))
    if (l.kind == vq::RecordingLine::kAnswer && l.status == 200 && l.target.size() > 5 &&
        l.target.compare(l.target.size() - 5, 5, "/book") == 0)
      books[l.target].emplace_back(l.t_ms, l.body);
  return books;
}

// What `shares` cost taken level by level from the book of `slug` recorded
// last at or before `t_ms`, cheapest first: the dollars before fees, the fee
// of the executions (summed, rounded to cents once), and the best level's size.
struct Walked {
  bool found = false;
  double notional = 0, fee = 0, best_qty = 0;
};
Walked WalkRecordedBook(const RecordedBooks& books, const std::string& slug, long long t_ms, bool long_side,
                        double shares, double coefficient) {
  Walked w;
  auto it = books.find("/v1/markets/" + slug + "/book");
  if (it == books.end()) return w;
  const std::string* body = nullptr;
  for (const auto& [t, b] : it->second)
    if (t <= t_ms) body = &b;
  if (!body) return w;
  std::vector<std::pair<double, double>> levels;
  const Json doc = Json::parse(*body);
  for (const Json& l : doc.at("marketData").at(long_side ? "offers" : "bids")) {
    const double px = std::stod(l.at("px").at("value").get<std::string>());
    levels.emplace_back(long_side ? px : 1 - px, std::stod(l.at("qty").get<std::string>()));
  }
  std::sort(levels.begin(), levels.end());
  w.found = !levels.empty();
  if (!w.found) return w;
  w.best_qty = levels[0].second;
  double fee_base = 0;
  for (const auto& [price, qty] : levels) {
    const double take = std::min(qty, shares);
    w.notional += take * price;
    fee_base += take * price * (1 - price);
    shares -= take;
  }
  w.fee = std::round(coefficient * fee_base * 100) / 100;
  return w;
}

struct Replayed {
  int code = -1;
  std::string printed, dir;
  Json bets;  // the state file's bets with shares
};

// The export replayed with the sandbox's rules at $100 a bet, with `more`.
Replayed ReplayAt100(const std::string& path, const std::string& dir, const std::vector<std::string>& more) {
  Replayed r;
  r.dir = dir;
  std::vector<std::string> args = {vqtest::BuiltProgram("velquor-replay"), path, "--rules",
                                   std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json", "--bet",
                                   "100", "--out", dir};
  args.insert(args.end(), more.begin(), more.end());
  r.printed = vqtest::RunCapture(args, {}, &r.code, 300000);
  if (r.code != 0) return r;
  r.bets = Json::object();
  const Json state = Json::parse(vqtest::ReadFile(dir + "/data/vq_state.json"));
  for (const auto& [slug, b] : state.at("bets").items())
    if (b.at("filled").get<double>() > 0) r.bets[slug] = b;
  return r;
}

// The fee coefficients of the shipped world: crypto windows 0.07, games 0.095.
double Coefficient(const Json& bet) { return bet.at("engine") == "CRYPTO" ? 0.07 : 0.095; }

// At $100 a bet many orders need more than the best level. --fills book buys
// each of them level by level from the book current at the purchase, exactly,
// and pays more per share than the best-price rule; the default is that rule,
// byte for byte what --fills best writes. The summary and the report name the
// fill model.
TEST_F(ExportTest, BookFillsWalkTheRecordedBookAndCostMoreThanTheBestPrice) {
  const RecordedBooks books = BooksOf(path_);
  const Replayed plain = ReplayAt100(path_, *dir_ / "fills-default", {});
  const Replayed best = ReplayAt100(path_, *dir_ / "fills-best", {"--fills", "best"});
  const Replayed book = ReplayAt100(path_, *dir_ / "fills-book", {"--fills", "book"});
  for (const Replayed* r : {&plain, &best, &book}) ASSERT_EQ(r->code, 0) << r->printed;

  const std::string best_line = "Fills: best price within the limit (paper rule)";
  const std::string book_line = "Fills: each book level at its price, fee per execution";
  EXPECT_NE(plain.printed.find(best_line + "\n"), std::string::npos) << plain.printed;
  EXPECT_NE(book.printed.find(book_line + "\n"), std::string::npos) << book.printed;
  EXPECT_NE(vqtest::ReadFile(book.dir + "/report.html").find(book_line + "."), std::string::npos);
  for (const char* f : {"data/vq_state.json", "data/vq_log.txt", "data/vq_equity_paper.csv", "report.html"}) {
    SCOPED_TRACE(f);
    const std::string a = vqtest::ReadFile(plain.dir + "/" + f);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == vqtest::ReadFile(best.dir + "/" + f));
  }

  // Every book-filled bet is the walk of the book it met (the one recorded
  // last at its time), and many took more than the best level.
  int deeper = 0, dearer = 0;
  double best_pnl = 0, book_pnl = 0;
  for (const auto& [slug, b] : book.bets.items()) {
    SCOPED_TRACE(slug);
    const double filled = b.at("filled"), price = b.at("price"), cost = b.at("cost"), fee = b.at("fee");
    const Walked w = WalkRecordedBook(books, slug, std::llround(b.at("ts").get<double>() * 1000), b.at("long"),
                                      filled, Coefficient(b));
    ASSERT_TRUE(w.found);
    EXPECT_NEAR(price * filled, w.notional, 1e-6);
    EXPECT_EQ(fee, w.fee);
    EXPECT_EQ(cost, std::round((w.notional + w.fee) * 100) / 100);
    deeper += filled > w.best_qty;
    book_pnl += b.at("pnl").get<double>();
    if (!best.bets.contains(slug)) continue;
    // Per share, never cheaper than the best price (a cent's rounding aside).
    const Json& o = best.bets[slug];
    const double best_unit = o.at("cost").get<double>() / o.at("filled").get<double>();
    EXPECT_GE(cost / filled, best_unit - 0.01 / filled);
    dearer += cost / filled > best_unit + 1e-9;
  }
  for (const auto& [slug, b] : best.bets.items()) best_pnl += b.at("pnl").get<double>();
  EXPECT_GE(deeper, 3) << book.printed;
  EXPECT_GE(dearer, 3) << book.printed;
  EXPECT_LT(book_pnl, best_pnl) << best.printed << book.printed;
}

// --latency MS: the order meets the book recorded MS after the decision (the
// newest at or before it), so some bets meet another book than the one the
// engine read; every bet is the walk of that later book.
TEST_F(ExportTest, LatencyMeetsTheBookRecordedThatMuchLater) {
  const RecordedBooks books = BooksOf(path_);
  const Replayed late = ReplayAt100(path_, *dir_ / "fills-late", {"--fills", "book", "--latency", "8000"});
  ASSERT_EQ(late.code, 0) << late.printed;
  const std::string line = "Fills: each book level at its price, fee per execution; latency 8000 ms";
  EXPECT_NE(late.printed.find(line + "\n"), std::string::npos) << late.printed;
  EXPECT_NE(vqtest::ReadFile(late.dir + "/report.html").find(line + "."), std::string::npos);
  int other_book = 0;
  for (const auto& [slug, b] : late.bets.items()) {
    SCOPED_TRACE(slug);
    const double filled = b.at("filled"), price = b.at("price");
    const long long t = std::llround(b.at("ts").get<double>() * 1000);
    const Walked later = WalkRecordedBook(books, slug, t + 8000, b.at("long"), filled, Coefficient(b));
    const Walked now = WalkRecordedBook(books, slug, t, b.at("long"), filled, Coefficient(b));
    ASSERT_TRUE(later.found);
    EXPECT_NEAR(price * filled, later.notional, 1e-6);
    EXPECT_EQ(b.at("fee").get<double>(), later.fee);
    other_book += std::fabs(now.notional - later.notional) > 1e-6;
  }
  EXPECT_GE(other_book, 1) << late.printed;

  // Usage errors.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--fills", "levels"}, "--fills must be best or book, not \"levels\""},
      {{"--fills"}, "--fills needs a value"},
      {{"--latency", "-1"}, "--latency must be a whole number of milliseconds from 0 to 60000, not \"-1\""},
      {{"--latency", "60001"}, "not \"60001\""},
      {{"--latency", "2.5"}, "not \"2.5\""},
      {{"--latency", "1s"}, "not \"1s\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {vqtest::BuiltProgram("velquor-replay"), path_, "--out", *dir_ / "refused"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vqtest::SpawnOptions o;
    o.stderr_path = *dir_ / "refused.err";
    int code = -1;
    vqtest::RunCapture(args, o, &code, 60000);
    EXPECT_EQ(code, 2) << c.message;
    EXPECT_NE(vqtest::ReadFile(*dir_ / "refused.err").find(c.message), std::string::npos) << c.message;
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "refused")) << c.message;
  }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] The replay's time zone, its options and refused input
//-----------------------------------------------------------------------------

namespace {

// The outcome of a replay: its files, and the printed lines that do not
// depend on how long the run took.
std::string Outcome(const std::string& out) {
  std::string all;
  for (const char* f : {"data/vq_state.json", "data/vq_log.txt", "data/vq_equity_paper.csv", "report.html"})
    all += std::string(f) + ":\n" + vqtest::ReadFile(out + "/" + f);
  return all;
}

// 2025-06-01 23:00:00 UTC: two hours span midnight in UTC and stay in the
// evening of 2025-06-01 in New York (UTC-4 in June).
constexpr long long kBeforeMidnight = 1748818800;

}  // namespace

// The days (the daily loss limit's, the day roll-over's, the report's) are the
// recording's time zone's, whatever the zone of the machine that replays: a
// recording that names none replays in UTC, one that names a zone in it, and
// --tz in the zone given. A $1 daily loss limit shows the day boundary.
TEST(ReplayExport, TheDaysAreTheRecordingsTimeZoneOnEveryMachine) {
  vqtest::TempDir dir;
  const std::string plain = dir / "plain.jsonl.zst";
  ASSERT_EQ(Export(dir, plain, 2, {}, kBeforeMidnight), 0);
  const std::vector<std::string> common = {"--rules", SandboxRules(), "--day-stop", "1", "--start-cash", "1000"};
  auto replay = [&](const std::string& recording, const std::string& out, std::vector<std::string> more,
                    const std::string& machine_zone) {
    std::vector<std::string> args = {recording, "--out", out};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), more.begin(), more.end());
    int code = -1;
    std::string err;
    const std::string printed = Replay(dir, args, &code, &err, {"TZ=" + machine_zone});
    EXPECT_EQ(code, 0) << printed << err;
    return printed;
  };

  // No zone in the recording (a sandbox export, an older build): UTC, on a
  // machine in UTC and on one in New York alike, to the byte.
  const std::string utc = replay(plain, dir / "utc", {"--csv", dir / "utc/csv"}, "UTC");
  const std::string ny = replay(plain, dir / "ny", {"--csv", dir / "ny/csv"}, "America/New_York");
  EXPECT_NE(utc.find("Time zone: UTC (the recording names none)\n"), std::string::npos) << utc;
  EXPECT_NE(ny.find("Time zone: UTC (the recording names none)\n"), std::string::npos) << ny;
  EXPECT_TRUE(Outcome(dir / "utc") == Outcome(dir / "ny"));
  for (const char* f : {"bets.csv", "days.csv", "balance.csv"})
    EXPECT_TRUE(vqtest::ReadFile(dir / (std::string("utc/csv/") + f)) == vqtest::ReadFile(dir / (std::string("ny/csv/") + f)))
        << f;
  const auto utc_days = CsvRows(vqtest::ReadFile(dir / "utc/csv/days.csv"));
  ASSERT_EQ(utc_days.size(), 2u);
  EXPECT_EQ(utc_days[0].at("day"), "2025-06-01");
  EXPECT_EQ(utc_days[1].at("day"), "2025-06-02");

  // --tz: the New York evening is one day, and the loss limit of the UTC
  // run's second day never starts: other bets.
  const std::string tz = replay(plain, dir / "tz", {"--tz", "America/New_York", "--csv", dir / "tz/csv"}, "UTC");
  EXPECT_NE(tz.find("Time zone: America/New_York (--tz)\n"), std::string::npos) << tz;
  EXPECT_NE(tz.find("Replayed 2025-06-01 19:00:00 to 2025-06-01 21:00:00"), std::string::npos) << tz;
  const auto tz_days = CsvRows(vqtest::ReadFile(dir / "tz/csv/days.csv"));
  ASSERT_EQ(tz_days.size(), 1u);
  EXPECT_EQ(tz_days[0].at("day"), "2025-06-01");
  EXPECT_FALSE(vqtest::ReadFile(dir / "tz/data/vq_state.json") == vqtest::ReadFile(dir / "utc/data/vq_state.json"));
  EXPECT_NE(vqtest::ReadFile(dir / "tz/report.html").find("times in <span id=\"zone\">America/New_York</span> (--tz)"),
            std::string::npos);

  // The zone the recording names, on a machine in UTC: the --tz run again.
  const std::string named = dir / "named.jsonl.zst";
  CopyWithZone(plain, named, "America/New_York");
  const std::string rec = replay(named, dir / "rec", {}, "UTC");
  EXPECT_NE(rec.find("Time zone: America/New_York (from the recording)\n"), std::string::npos) << rec;
  for (const char* f : {"data/vq_state.json", "data/vq_log.txt"})
    EXPECT_TRUE(vqtest::ReadFile(dir / (std::string("rec/") + f)) == vqtest::ReadFile(dir / (std::string("tz/") + f)))
        << f;

  // --start-cash is the paper start: the settings, the balance's first point,
  // RETURN over it.
  EXPECT_NE(vqtest::ReadFile(dir / "tz/data/vq_settings.json").find("\"paper_start\": 1000.0,"), std::string::npos);
  const auto balance = CsvRows(vqtest::ReadFile(dir / "tz/csv/balance.csv"));
  ASSERT_FALSE(balance.empty());
  EXPECT_EQ(balance.front().at("balance"), "1000.00");
  const Json state = Json::parse(vqtest::ReadFile(dir / "tz/data/vq_state.json"));
  double pnl = 0, open_cost = 0;
  for (const auto& [slug, b] : state.at("bets").items()) {
    pnl += b.at("pnl").get<double>();
    if (b.at("result") == "" && b.at("filled").get<double>() > 0) open_cost += b.at("cost").get<double>();
  }
  EXPECT_NEAR(state.at("paper_cash").get<double>(), 1000 + pnl - open_cost, 1e-6);
  char total[128];
  std::snprintf(total, sizeof total, "%s$%.2f %6.1f%%", pnl < 0 ? "-" : "+", std::fabs(pnl), 100 * pnl / 1000);
  const size_t row = tz.find("\nTOTAL ");
  ASSERT_NE(row, std::string::npos) << tz;
  EXPECT_NE(tz.substr(row, tz.find('\n', row + 1) - row).find(total), std::string::npos) << total << "\n" << tz;
}

TEST(ReplayExport, HelpPrintsTheUsage) {
  vqtest::TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    int code = -1;
    std::string err;
    const std::string out = Replay(dir, {"some.jsonl.zst", flag, "--bet", "0"}, &code, &err);
    EXPECT_EQ(code, 0) << flag;
    EXPECT_EQ(err, "") << flag;
    EXPECT_EQ(out.rfind("usage: velquor-replay RECORDING...", 0), 0u) << out;
    for (const char* text : {"--start-cash", "--tz ", "--csv ", "bets.csv     slug,engine,market,side,long,bought,",
                             "days.csv     day,bets,wins,losses,voids,open,cost,fees,pnl,balance,change,return",
                             "balance.csv  time,balance"})
      EXPECT_NE(out.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(vqtest::FileExists(dir / "replay-out"));
}

// A refused replay leaves no output behind: usage errors and recordings it
// cannot use are refused before anything is made, and a replay that fails
// after its run (a CSV file it cannot write) removes what it made, never what
// was there before.
TEST(ReplayExport, RefusedInputLeavesNothingBehind) {
  vqtest::TempDir dir;
  const std::string rec = dir / "world.jsonl.zst";
  ASSERT_EQ(Export(dir, rec, 0.1), 0);
  CopyWithZone(rec, dir / "mars.jsonl.zst", "Mars/Olympus_Mons");
  vqtest::WriteFile(dir / "empty.jsonl.zst", "");
  vqtest::WriteFile(dir / "a-file", "not a folder");
  std::filesystem::create_directories(dir / "csv-taken");
  vqtest::WriteFile(dir / "csv-taken/bets.csv", "a notebook's bets");
  // A CSV folder where days.csv cannot be written (a folder holds its name).
  std::filesystem::create_directories(dir / "csv-blocked/days.csv");
  // A folder replaced with --force keeps what the replay does not write.
  std::filesystem::create_directories(dir / "kept/data");
  vqtest::WriteFile(dir / "kept/notes.txt", "mine");
  vqtest::WriteFile(dir / "kept/data/vq_state.json", "{}");
  const std::string rules = SandboxRules();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string says;  // in standard error
  } cases[] = {
      {"unknown --tz", {rec, "--rules", rules, "--tz", "Nowhere/Atlantis"}, 2,
       "--tz: unknown time zone \"Nowhere/Atlantis\""},
      {"a --tz out of the zone folder", {rec, "--rules", rules, "--tz", "../../etc/passwd"}, 2, "unknown time zone"},
      {"--start-cash 0", {rec, "--rules", rules, "--start-cash", "0"}, 2, "--start-cash must be a number of dollars"},
      {"--start-cash text", {rec, "--rules", rules, "--start-cash", "lots"}, 2, "--start-cash must be"},
      {"--csv without a folder", {rec, "--rules", rules, "--out", dir / "out-x", "--csv"}, 2, "--csv needs a value"},
      {"--csv on a file", {rec, "--rules", rules, "--csv", dir / "a-file"}, 2, "a-file exists and is not a folder"},
      {"--csv files there", {rec, "--rules", rules, "--csv", dir / "csv-taken"}, 2,
       "csv-taken/bets.csv exists; give --force to replace it"},
      {"--out on a file", {rec, "--rules", rules, "--out", dir / "a-file", "--force"}, 2,
       "a-file exists and is not a folder"},
      {"an empty recording", {dir / "empty.jsonl.zst", "--rules", rules}, 1, "the recording is empty"},
      {"a zone unknown here", {dir / "mars.jsonl.zst", "--rules", rules}, 1,
       "the recording's time zone \"Mars/Olympus_Mons\" is not known on this machine: give the zone to replay in "
       "with --tz ZONE"},
      {"no rules in the recording", {rec}, 1, "give a rules document with --rules FILE"},
      {"a CSV file that cannot be written, in new nested folders",
       {rec, "--rules", rules, "--out", dir / "new/deep/out", "--csv", dir / "csv-blocked", "--force"}, 1,
       "cannot write " + dir / "csv-blocked/days.csv"},
      {"a CSV file that cannot be written, over an existing folder",
       {rec, "--rules", rules, "--out", dir / "kept", "--csv", dir / "csv-blocked", "--force"}, 1, "cannot write"},
      {"a CSV folder that cannot be made, after the output folder was", {rec, "--rules", rules, "--csv",
       dir / "a-file/csv"}, 1, "cannot make"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / ("out-" + std::to_string(n)), csv = dir / ("csv-" + std::to_string(n));
    ++n;
    if (std::find(c.args.begin(), c.args.end(), "--out") == c.args.end()) c.args.insert(c.args.end(), {"--out", out});
    if (std::find(c.args.begin(), c.args.end(), "--csv") == c.args.end()) c.args.insert(c.args.end(), {"--csv", csv});
    int code = -1;
    std::string err;
    const std::string printed = Replay(dir, c.args, &code, &err);
    EXPECT_EQ(code, c.code) << printed << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_FALSE(vqtest::FileExists(out));
    EXPECT_FALSE(vqtest::FileExists(csv));
  }
  EXPECT_FALSE(vqtest::FileExists(dir / "new"));
  EXPECT_FALSE(vqtest::FileExists(dir / "csv"));
  // The blocked CSV folder keeps nothing of the refused runs.
  std::set<std::string> blocked;
  for (const auto& e : std::filesystem::directory_iterator(dir / "csv-blocked"))
    blocked.insert(e.path().filename().string());
  EXPECT_EQ(blocked, (std::set<std::string>{"days.csv"}));
  EXPECT_EQ(vqtest::ReadFile(dir / "a-file"), "not a folder");
  EXPECT_EQ(vqtest::ReadFile(dir / "csv-taken/bets.csv"), "a notebook's bets");
  // The replaced folder: the previous replay's files went with --force, the
  // user's file stayed, the refused replay's files are gone.
  EXPECT_EQ(vqtest::ReadFile(dir / "kept/notes.txt"), "mine");
  EXPECT_FALSE(vqtest::FileExists(dir / "kept/data"));
  EXPECT_FALSE(vqtest::FileExists(dir / "kept/report.html"));

  // The same inputs that are fine run, with --force over the taken CSV folder.
  int code = -1;
  std::string err;
  Replay(dir, {rec, "--rules", rules, "--out", dir / "fine", "--csv", dir / "csv-taken", "--force"}, &code, &err);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(vqtest::ReadFile(dir / "csv-taken/bets.csv").rfind("slug,engine,", 0), 0u);
}

//-----------------------------------------------------------------------------
// [SECTION] Reading lines
//-----------------------------------------------------------------------------

// Lines of every shape the writer makes, and of shapes it never makes but a
// hand-edited file may hold, read as the general JSON reading of the line
// gives them: escapes and \u forms (surrogate pairs too), raw UTF-8, members
// the reader does not know, a member given twice, numbers in other forms.
// Lines that must be refused are refused with the same words whatever their form.
TEST(ReplayExport, EveryLineReadsAsItsJsonSays) {
  vqtest::TempDir dir;
  const std::string header = "{\"build\":7,\"format\":\"velquor-recording\",\"started\":1000,\"version\":2}\n";
  const std::vector<std::string> good = {
      R"({"body":"{\"a\":\"x\\ny\"}","loop":"crypto","src":"gateway","status":200,"t":1001,"target":"/v1/m/a/book"})",
      R"({"body":"tab\there \/ \b\f\r \u00e9\u20ac \ud83d\ude00 end","src":"feed","status":200,"t":1002,"target":"/p?q=1&r=2"})",
      "{\"body\":\"raw \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 UTF-8\",\"src\":\"feed\",\"status\":200,\"t\":1003,\"target\":\"/p\"}",
      R"({"same":true,"src":"feed","status":200,"t":1004,"target":"/p"})",
      R"({"body":"","src":"gateway","status":0,"t":1005,"target":"/v1/m/b/book"})",
      R"({"body":"x","extra":[1,{"y":2}],"src":"gateway","status":503,"t":1006,"target":"/v1/m/b/book"})",
      R"({"body":"first","body":"second","src":"gateway","status":200,"t":1007,"target":"/v1/m/c/book"})",
      R"({ "body" : "spaced", "src":"gateway","status":200,"t":1008,"target":"/v1/m/c/book" })",
      R"({"body":"n","src":"gateway","status":200.0,"t":1.009e3,"target":"/v1/m/d/book"})",
      R"({"loop":"sports","pass":true,"t":1010})",
      R"({"loop":"sports","rules_box":"Ym94\"\u0001","t":1011})",
      R"({"rules_box":"b","t":-12})",
      R"({"same":false,"body":"not same","src":"feed","status":200,"t":1013,"target":"/p"})",
      R"({"same":true,"src":"feed","status":200,"t":1014,"target":"/p"})",
      R"({"build":8,"format":"velquor-recording","started":2000,"tz":"Asia/Tokyo","version":1})",
  };
  std::string text = header;
  for (const std::string& l : good) text += l + "\n";
  vqtest::WriteFile(dir / "good.jsonl.zst", Zstd(text));

  // What each line should read as, from its JSON ("same" resolved by hand).
  std::vector<std::string> want = {"header 1000 7 version 2 tz "};
  std::map<std::string, std::string> last;
  for (const std::string& l : good) {
    const Json j = Json::parse(l);
    if (j.contains("format")) {
      want.push_back("header " + j["started"].dump() + " " + j["build"].dump() + " version " + j["version"].dump() +
                     " tz " + j.value("tz", ""));
    } else if (j.contains("pass")) {
      want.push_back("pass " + std::to_string(j["t"].get<long long>()) + " " + j["loop"].get<std::string>());
    } else if (j.contains("rules_box")) {
      want.push_back("box " + std::to_string(j["t"].get<long long>()) + " " + j["rules_box"].get<std::string>() +
                     " " + j.value("loop", ""));
    } else {
      const std::string key = j["src"].get<std::string>() + " " + j["target"].get<std::string>();
      const std::string body = j.value("same", false) ? last[key] : j["body"].get<std::string>();
      last[key] = body;
      want.push_back("answer " + std::to_string(j["t"].get<long long>()) + " " + key + " " +
                     std::to_string(j["status"].get<int>()) + " [" + body + "] " + j.value("loop", "") +
                     (j.value("same", false) ? " same" : ""));
    }
  }
  std::vector<std::string> got;
  vq::RecordingReader reader(dir / "good.jsonl.zst");
  vq::RecordingLine l;
  while (reader.Next(l)) {
    switch (l.kind) {
      case vq::RecordingLine::kHeader:
        got.push_back("header " + std::to_string(l.t_ms) + " " + std::to_string(l.build) + " version " +
                      std::to_string(l.version) + " tz " + l.tz);
        break;
      case vq::RecordingLine::kPass: got.push_back("pass " + std::to_string(l.t_ms) + " " + l.loop); break;
      case vq::RecordingLine::kRulesBox:
        got.push_back("box " + std::to_string(l.t_ms) + " " + l.body + " " + l.loop);
        break;
      case vq::RecordingLine::kAnswer:
        got.push_back("answer " + std::to_string(l.t_ms) + " " + l.src + " " + l.target + " " +
                      std::to_string(l.status) + " [" + l.body + "] " + l.loop + (l.same ? " same" : ""));
        break;
    }
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(got, want);

  struct Bad {
    const char* name;
    std::string line;
    const char* says;
  } bad[] = {
      {"not UTF-8 in a body", "{\"body\":\"\xc3(\",\"src\":\"feed\",\"status\":200,\"t\":1,\"target\":\"/p\"}",
       "is not a JSON object"},
      {"an overlong UTF-8 form", "{\"body\":\"\xc0\xaf\",\"src\":\"feed\",\"status\":200,\"t\":1,\"target\":\"/p\"}",
       "is not a JSON object"},
      {"a lone surrogate", R"({"body":"\ud800x","src":"feed","status":200,"t":1,"target":"/p"})",
       "is not a JSON object"},
      {"a raw control byte", "{\"body\":\"a\tb\",\"src\":\"feed\",\"status\":200,\"t\":1,\"target\":\"/p\"}",
       "is not a JSON object"},
      {"a bad escape", R"({"body":"\q","src":"feed","status":200,"t":1,"target":"/p"})", "is not a JSON object"},
      {"cut inside a string", R"({"body":"abc)", "is not a JSON object"},
      {"something after the object", R"({"body":"a","src":"feed","status":200,"t":1,"target":"/p"}x)",
       "is not a JSON object"},
      {"same with nothing before", R"({"same":true,"src":"feed","status":200,"t":1,"target":"/never"})",
       "repeats an answer it never gave"},
      {"a status in words", R"({"body":"a","src":"feed","status":"ok","t":1,"target":"/p"})",
       "has a member missing or of the wrong type"},
      {"no time", R"({"body":"a","src":"feed","status":200,"target":"/p"})",
       "has a member missing or of the wrong type"},
      {"a pass of no loop", R"({"pass":true,"t":1})", "is a pass of no loop"},
      {"another format", R"({"build":1,"format":"other","started":1,"version":2})", "is not a Velquor recording"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    vqtest::WriteFile(dir / "bad.jsonl.zst", Zstd(header + b.line + "\n"));
    vq::RecordingReader r(dir / "bad.jsonl.zst");
    vq::RecordingLine x;
    ASSERT_TRUE(r.Next(x));
    EXPECT_FALSE(r.Next(x));
    EXPECT_EQ(r.error(), std::string("line 2 of the recording ") + b.says);
  }
}

// A recording compressed again as one frame (a user's "zstd -d | zstd") is
// still read as a stream: the reader holds a few megabytes of it, not its
// whole text. Measured as the growth of this process's resident memory while
// 96 MB of lines are read.
TEST(ReplayExport, ARecordingOfOneFrameIsReadAsAStream) {
  vqtest::TempDir dir;
  const std::string path = dir / "one-frame.jsonl.zst";
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    std::string out(ZSTD_CStreamOutSize(), '\0'), file;
    auto put = [&](const std::string& in, ZSTD_EndDirective how) {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      size_t left;
      do {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        left = ZSTD_compressStream2(c, &output, &input, how);
        ASSERT_FALSE(ZSTD_isError(left));
        file.append(out.data(), output.pos);
      } while (input.pos < input.size || (how == ZSTD_e_end && left != 0));
    };
    put("{\"build\":7,\"format\":\"velquor-recording\",\"started\":1000,\"version\":2}\n", ZSTD_e_continue);
    const std::string body(3000, 'b');
    for (int i = 0; i < 32000; ++i)
      put("{\"body\":\"" + body + std::to_string(i) + "\",\"src\":\"gateway\",\"status\":200,\"t\":" +
              std::to_string(1001 + i) + ",\"target\":\"/v1/markets/m" + std::to_string(i % 7) + "/book\"}\n",
          ZSTD_e_continue);
    put("", ZSTD_e_end);
    ZSTD_freeCCtx(c);
    vqtest::WriteFile(path, file);
  }
  auto resident_kb = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  const long before = resident_kb();
  long most = before, lines = 0;
  vq::RecordingReader reader(path);
  vq::RecordingLine l;
  while (reader.Next(l)) {
    if (++lines % 1000 == 0) most = std::max(most, resident_kb());
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(lines, 32001);
  EXPECT_EQ(l.body, std::string(3000, 'b') + "31999");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory for a while: the growth says nothing there.
  (void)most;
  (void)before;
#else
  EXPECT_LT(most - before, 24 * 1024) << "kB more while reading";
#endif
}
