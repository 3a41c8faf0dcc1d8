// State file and ledger records: exact bytes, reload, damaged files, the
// HasActiveBet query, and a kill loop that proves a crash never leaves a bad file.
//
// [SECTION] Helpers
// [SECTION] Exact bytes and reload
// [SECTION] Damaged and partial files
// [SECTION] HasActiveBet
// [SECTION] Crash safety (child process killed mid-save)
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/bot.h"
#include "base/clock.h"
#include "base/common.h"
#include "store/ledger.h"
#include "store/settings.h"
#include "store/equity.h"
#include "store/activity_log.h"
#include "support/test_util.h"

// Drives the ledger's save, load and query functions against real files and compares the results
// with fixed texts, a JSON library's dump or hand-written expectations. Each test builds its own
// TestBot, and those that touch the disk also hold a TempDir, because state is read and written
// under the relative folder data/. ClockAt pins the wall clock through the shared g_now, which
// makes damaged-copy names and retry times predictable. The crash test runs a separate program
// over two pipes: a Server starts workers, KillLoop kills them at random moments, and the
// surviving file must equal one of two known ledgers.
extern char** environ;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

double g_now = 1700000000.0;
// Reads g_now at each call, so a test can move time on by assigning g_now while a ClockAt is in
// force; no second SetWallClock is needed.
double FixedNow() { return g_now; }

// Sets the wall clock for one test and restores the system clock after it.
struct ClockAt {
  // g_now is set before the clock is installed, so the first reading through FixedNow already
  // gives the time asked for.
  explicit ClockAt(double t) {
    g_now = t;
    vq::SetWallClock(FixedNow);
  }
  ~ClockAt() { vq::SetWallClock(nullptr); }
};

// A Bot with its own key store and settings; never started.
struct TestBot {
  // bot is built from keys and settings, so both must stay declared above it. Members are
  // destroyed in reverse order, so they also outlive the bot.
  vq::KeyStore keys;
  vq::Settings settings;
  vq::Bot bot{keys, settings};
};

// Numbers are compared without a tolerance on purpose: the saved text must carry enough digits for
// a value such as 0.93 to come back as the identical double. EXPECT rather than ASSERT lets one
// run report all differing fields.
void ExpectSameBet(const vq::Bet& a, const vq::Bet& b) {
  EXPECT_EQ(a.engine, b.engine);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.pick, b.pick);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.long_side, b.long_side);
  EXPECT_EQ(a.price, b.price);
  EXPECT_EQ(a.filled, b.filled);
  EXPECT_EQ(a.cost, b.cost);
  EXPECT_EQ(a.fee, b.fee);
  EXPECT_EQ(a.pnl, b.pnl);
  EXPECT_EQ(a.ts, b.ts);
  EXPECT_EQ(a.end, b.end);
  // retry_at is not part of the saved text, so this holds after a reload only for bets that still
  // have the default 0.
  EXPECT_EQ(a.retry_at, b.retry_at);
}

void ExpectSameParlay(const vq::Parlay& a, const vq::Parlay& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.price, b.price);
  EXPECT_EQ(a.filled, b.filled);
  EXPECT_EQ(a.cost, b.cost);
  EXPECT_EQ(a.pnl, b.pnl);
  EXPECT_EQ(a.ts, b.ts);
  // A fatal check, because the loop indexes both lists with one counter. It leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(a.legs.size(), b.legs.size());
  for (size_t i = 0; i < a.legs.size(); ++i) {
    EXPECT_EQ(a.legs[i].slug, b.legs[i].slug);
    EXPECT_EQ(a.legs[i].name, b.legs[i].name);
    EXPECT_EQ(a.legs[i].long_side, b.legs[i].long_side);
    EXPECT_EQ(a.legs[i].price, b.legs[i].price);
    EXPECT_EQ(a.legs[i].won, b.legs[i].won);
  }
}

// Names of the damaged copies in the data folder.
std::vector<std::string> DamagedCopies() {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code, a missing data folder gives an empty range instead of an exception, so "no
  // folder" counts as "no damaged copies". Directory order is unspecified, so callers should
  // expect at most one name or sort the result.
  for (const auto& e : std::filesystem::directory_iterator("data", ec))
    if (e.path().filename().string().find(".damaged-") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// Returns the keys in the map's own iteration order, so the expected lists in the tests have to be
// written in that order too.
std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// The ledger of the exact-bytes test: an open paper bet, a settled live bet
// with a non-ASCII title, a no-fill marker, and a parlay with two legs.
void FillSampleLedger(vq::Bot& bot) {
  // Cost is 0.93 * 12 = 11.16. Fee, pnl and result keep their defaults, which must still show up
  // in the file as 0.0, 0.0 and an empty string.
  vq::Bet open;
  open.engine = "CRYPTO";
  open.mode = "paper";
  open.title = "Bitcoin Up or Down - 9PM ET";
  open.pick = "Up";
  open.price = 0.93;
  open.filled = 12;
  open.cost = 11.16;
  open.ts = 1709863000;
  open.end = 1709863800;
  bot.bets["btc-updown-9pm"] = open;

  // The numbers agree with each other: 5 * 0.8 = 4.00 plus the 0.02 fee is a cost of 4.02, and a
  // win pays 5, so pnl is 5 - 4.02 = 0.98. The half second in ts checks that fractions of a time
  // survive.
  vq::Bet settled;
  settled.engine = "FAVORITES";
  settled.mode = "live";
  settled.title = "Lakers vs. Celtics — Élan ⚽";
  settled.pick = "Lakers";
  settled.result = "WIN";
  settled.long_side = false;
  settled.price = 0.8;
  settled.filled = 5;
  settled.cost = 4.02;
  settled.fee = 0.02;
  settled.pnl = 0.98;
  settled.ts = 1709850000.5;
  bot.bets["nba-lal-bos"] = settled;

  vq::Bet marker;  // a purchase that got nothing: memory only
  // filled is left at 0, and that alone makes a bet a marker that the save leaves out; retry_at
  // says until when it blocks its slug.
  marker.engine = "CLOSER";
  marker.mode = "paper";
  marker.title = "No fill";
  marker.retry_at = 1709999999;
  bot.bets["nfl-nofill"] = marker;

  vq::Parlay p;
  p.id = "combo-1";
  // The two legs differ in side and in won, so a swap of legs or a lost sign shows. The -1 is also
  // the value a leg gets when the file has no won member.
  p.legs.push_back({"nba-a", "Team A", true, 0.85, -1});
  p.legs.push_back({"nba-b", "Team B", false, 0.7, 1});
  p.price = 0.59;
  p.filled = 10;
  p.cost = 5.9;
  p.ts = 1709860000;
  // The key repeats the id because the file stores a parlay under its key, with no id member
  // inside; a load has to fill p.id from the key.
  bot.parlays["combo-1"] = p;

  bot.day = "2024-03-07";
  bot.day_live = -3.5;
  bot.day_paper = 12;
  bot.paper_cash = 488.84;
}

//-----------------------------------------------------------------------------
// [SECTION] Exact bytes and reload
//-----------------------------------------------------------------------------

TEST(Ledger, SavedFileHasExactBytes) {
  vqtest::TempDir dir;
  TestBot t;
  FillSampleLedger(t.bot);
  {
    std::lock_guard<std::mutex> g(t.bot.state_lock);
    vq::SaveState(t.bot);
  }
  // Keys are sorted at each level, there are no spaces, and non-ASCII text stays as raw UTF-8.
  // Doubles always carry a fraction, so filled = 12 becomes 12.0, while won is an integer and
  // stays -1 or 1. The nfl-nofill marker and the retry_at fields must not appear.
  const std::string expected =
      R"({"bets":{)"
      R"("btc-updown-9pm":{"cost":11.16,"end":1709863800.0,"engine":"CRYPTO","fee":0.0,)"
      R"("filled":12.0,"long":true,"mode":"paper","pick":"Up","pnl":0.0,"price":0.93,)"
      R"("result":"","title":"Bitcoin Up or Down - 9PM ET","ts":1709863000.0},)"
      R"("nba-lal-bos":{"cost":4.02,"end":0.0,"engine":"FAVORITES","fee":0.02,"filled":5.0,)"
      R"("long":false,"mode":"live","pick":"Lakers","pnl":0.98,"price":0.8,"result":"WIN",)"
      R"("title":"Lakers vs. Celtics — Élan ⚽","ts":1709850000.5}},)"
      R"("day":"2024-03-07","day_live":-3.5,"day_paper":12.0,"paper_cash":488.84,)"
      R"("parlays":{"combo-1":{"cost":5.9,"filled":10.0,"legs":[)"
      R"({"long":true,"name":"Team A","price":0.85,"slug":"nba-a","won":-1},)"
      R"({"long":false,"name":"Team B","price":0.7,"slug":"nba-b","won":1}],)"
      R"("pnl":0.0,"price":0.59,"result":"","ts":1709860000.0}}})";
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"), expected);
  // Building the text again after the save must give the same bytes: saving may not alter the
  // ledger or what is kept for the next text.
  EXPECT_EQ(vq::StateText(t.bot), expected);
  EXPECT_FALSE(vqtest::FileExists("data/vq_state.json.tmp"));
}

// The data folder and the files the program writes into it are the user's
// alone: other users of a shared machine read no ledger, log or settings.
TEST(Ledger, TheDataFolderAndItsFilesAreTheUsersAlone) {
  vqtest::TempDir dir;
  ::umask(022);  // the usual: files 0644 and folders 0755 unless asked otherwise
  TestBot t;
  FillSampleLedger(t.bot);
  {
    std::lock_guard<std::mutex> g(t.bot.state_lock);
    vq::SaveState(t.bot);
  }
  vq::SaveSettings(t.settings);
  vq::AppendLog(t.bot, "a line");
  vq::AppendEquityPoint("paper", 500);
  // Masking with 0777 drops the file type bits and leaves the permissions. If stat fails, st is
  // still zeroed, so the mode reads 0 and the comparison fails as well, next to the message that
  // names the path.
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  // A umask can only take bits away: 022 turns 0777 into 0755 and 0666 into 0644. Seeing 0700 and
  // 0600 therefore proves that the code itself asks for the narrower modes.
  EXPECT_EQ(mode("data"), 0700u);
  for (const char* file : {"data/vq_state.json", "data/vq_settings.json", "data/vq_log.txt", "data/vq_equity_paper.csv"})
    EXPECT_EQ(mode(file), 0600u) << file;
}

// The state text is written directly; the JSON library's compact dump of the
// same ledger is the reference its bytes must equal, for every kind of number
// and text a ledger can hold.
TEST(Ledger, StateTextEqualsTheJsonLibrarysDump) {
  // Builds the same document through the library. It must follow the writer's rules on what is
  // saved, so a new saved field has to be added here and in the exact-bytes text above.
  auto reference = [](const vq::Bot& bot) {
    vq::Json bets = vq::Json::object();
    for (const auto& [slug, b] : bot.bets) {
      // Minus zero equals zero here, so a bet with filled = -0.0 is a marker too. Parlays have no
      // such filter and are written whatever their filled is.
      if (b.filled == 0) continue;
      bets[slug] = vq::Json{{"cost", b.cost},   {"end", b.end},       {"engine", b.engine},
                            {"fee", b.fee},     {"filled", b.filled}, {"long", b.long_side},
                            {"mode", b.mode},   {"pick", b.pick},     {"pnl", b.pnl},
                            {"price", b.price}, {"result", b.result}, {"title", b.title},
                            {"ts", b.ts}};
    }
    vq::Json parlays = vq::Json::object();
    for (const auto& [id, p] : bot.parlays) {
      vq::Json legs = vq::Json::array();
      for (const vq::Leg& l : p.legs)
        legs.push_back({{"long", l.long_side}, {"name", l.name}, {"price", l.price}, {"slug", l.slug},
                        {"won", l.won}});
      parlays[id] = vq::Json{{"cost", p.cost}, {"filled", p.filled}, {"legs", legs}, {"pnl", p.pnl},
                             {"price", p.price}, {"result", p.result}, {"ts", p.ts}};
    }
    vq::Json doc{{"bets", bets},           {"day", bot.day},          {"day_live", bot.day_live},
                 {"day_paper", bot.day_paper}, {"paper_cash", bot.paper_cash}, {"parlays", parlays}};
    // Indent -1 gives the compact form, false keeps non-ASCII text unescaped, and the replace
    // handler turns invalid UTF-8 into U+FFFD where the default would throw.
    return doc.dump(-1, ' ', false, vq::Json::error_handler_t::replace);
  };

  // Picked for the ways number printing goes wrong: the sign of zero, a sum that needs 17 digits,
  // the smallest and largest doubles, exponents of both signs, long fractions, and NaN and
  // infinities, which JSON cannot express and the library dumps as null.
  const std::vector<double> numbers = {0.0, -0.0, 1.0, 10.0, 0.1 + 0.2, 1e-7, 5e-324, 1.7976931348623157e308,
                                       1e21, 123456789.125, -3.5, 0.93, 1709863800.0, 1709850000.123456,
                                       std::nan(""), INFINITY, -INFINITY};
  // Covers quotes, backslashes, control characters, multi-byte text, bytes that are never valid
  // UTF-8 and a sequence cut before its last byte. The explicit length 6 keeps the embedded NUL;
  // without it the string would end after "nul".
  const std::vector<std::string> texts = {"", "Up", "say \"hi\"", "back\\slash", "tab\there", "line\nbreak",
                                          std::string("nul\0in", 6), "\x01\x1f\x7f", "Élan ⚽ 日本",
                                          "bad \xff\xfe utf-8", "cut \xe2\x82", "/slash/"};
  TestBot t;
  // The different strides and offsets give the fields of one bet different values: for i = 1 the
  // title is texts[7], the pick texts[8] and the result texts[4]. With 60 bets and 17 numbers,
  // cost, for example, runs through the whole number table at least three times.
  for (size_t i = 0; i < 60; ++i) {
    vq::Bet b;
    b.engine = texts[i % texts.size()];
    b.mode = i % 2 ? "live" : "paper";
    b.title = texts[(i * 7) % texts.size()];
    b.pick = texts[(i * 5 + 3) % texts.size()];
    b.result = texts[(i * 3 + 1) % texts.size()];
    b.long_side = i % 3 == 0;
    b.cost = numbers[i % numbers.size()];
    b.end = numbers[(i + 1) % numbers.size()];
    b.fee = numbers[(i + 2) % numbers.size()];
    b.filled = i % 10 == 9 ? 0 : numbers[(i + 3) % numbers.size()];  // some no-fill markers
    // The table itself holds two zeros, which would make markers by accident: i = 14 picks 0.0 and
    // i = 15 picks -0.0. Raising those to 1 leaves only the planned markers at i = 9, 19 and so
    // on.
    if (b.filled == 0 && i % 10 != 9) b.filled = 1;
    b.pnl = numbers[(i + 4) % numbers.size()];
    b.price = numbers[(i + 5) % numbers.size()];
    b.ts = numbers[(i + 6) % numbers.size()];
    // The index keeps slugs distinct, since the 12 texts repeat over 60 bets; the text in front
    // puts the awkward characters into the keys as well.
    t.bot.bets[texts[i % texts.size()] + "-" + std::to_string(i)] = b;
  }
  for (size_t i = 0; i < 6; ++i) {
    vq::Parlay p;
    p.cost = numbers[(i * 3) % numbers.size()];
    // For i = 0 this is -0.0, so the run includes a parlay with nothing filled that must still be
    // written.
    p.filled = numbers[(i * 3 + 1) % numbers.size()];
    p.pnl = numbers[(i * 3 + 2) % numbers.size()];
    p.price = 0.59;
    p.ts = numbers[i];
    p.result = texts[i];
    // Parlay i gets i legs, so the first one checks an empty legs array. won runs through -1, 0
    // and 1 as k grows; the cast comes before the subtraction because k is unsigned.
    for (size_t k = 0; k < i; ++k)
      p.legs.push_back({texts[(i + k) % texts.size()], texts[k], k % 2 == 0, numbers[k], static_cast<int>(k % 3) - 1});
    t.bot.parlays[texts[(i * 5) % texts.size()] + "#" + std::to_string(i)] = p;
  }
  t.bot.day = "2024-03-07";
  t.bot.day_live = -0.0;
  t.bot.day_paper = 0.1 + 0.2;
  t.bot.paper_cash = std::nan("");
  EXPECT_EQ(vq::StateText(t.bot), reference(t.bot));

  // A save reuses the text of unchanged bets: every kind of change between
  // saves must still reach the file.
  auto& bets = t.bot.bets;
  // Looks the position up in the map as it is at the time of the call, so the same number may mean
  // another bet after an insert or erase. It must not be called on an empty map, where the modulo
  // would divide by zero.
  auto nth = [&bets](size_t i) { return std::next(bets.begin(), static_cast<long>(i % bets.size())); };
  // The steps run in order on one bot, each on top of the last, so moving one changes which bets
  // the later ones hit. 0.0 and -0.0 compare equal yet print differently, so a reuse check based
  // on == would keep stale text. The empty key sorts before all others and "\xff" after them,
  // which tests inserts at both ends.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"settled", [&] { nth(3)->second.result = "WIN"; nth(3)->second.pnl = 4.25; }},
      {"zero to minus zero", [&] { nth(5)->second.cost = 0.0; }},
      {"minus zero back", [&] { nth(5)->second.cost = -0.0; }},
      {"one byte of a title", [&] { nth(7)->second.title += "!"; }},
      {"side flipped", [&] { nth(8)->second.long_side = !nth(8)->second.long_side; }},
      {"bet removed", [&] { bets.erase(nth(11)); }},
      {"first and last removed", [&] { bets.erase(bets.begin()); bets.erase(std::prev(bets.end())); }},
      {"added before all", [&] { bets[""] = bets.begin()->second; bets[""].filled = 2; }},
      {"added after all", [&] { bets["\xff"] = nth(2)->second; bets["\xff"].filled = 3; }},
      {"added in the middle", [&] { bets[nth(20)->first + "0"] = nth(4)->second; }},
      {"became a no-fill marker", [&] { nth(13)->second.filled = 0; }},
      {"marker filled", [&] { nth(13)->second.filled = 7; }},
      {"nothing changed", [] {}},
      {"all removed", [&] { bets.clear(); }},
      {"one again", [&] { bets["again"].filled = 1; }},
  };
  for (const auto& [what, change] : changes) {
    // The comparison follows each single change, so stale text is caught at the step that caused
    // it, before a later change could hide it.
    change();
    EXPECT_EQ(vq::StateText(t.bot), reference(t.bot)) << what;
  }

  TestBot empty;
  EXPECT_EQ(vq::StateText(empty.bot), reference(empty.bot));
}

// Two saves whose writes wait on a busy disk (save_lock held here): the
// second change is saved while the first save is still waiting, so state_lock
// is free during a write; whichever write goes first, the file ends as the
// newer state, never the older text that reached the disk last.
TEST(Ledger, SavesOutsideTheLockNeverLeaveAnOlderStateOnDisk) {
  vqtest::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    TestBot t;
    FillSampleLedger(t.bot);
    // Runs in its own thread. The change and the building of the text happen under state_lock; the
    // call must hand back the lock released, which the owns_lock check confirms.
    auto save_cash = [&t](double cash) {
      std::unique_lock<std::mutex> g(t.bot.state_lock);
      t.bot.paper_cash = cash;
      EXPECT_TRUE(vq::SaveStateAndUnlock(t.bot, g));
      EXPECT_FALSE(g.owns_lock());
    };
    // Counts the saves that have taken a number so far. Reading it needs state_lock, so if a save
    // held on to that lock while waiting for save_lock, which this test owns, the wait loops below
    // would never end.
    auto texts_built = [&t] {
      std::lock_guard<std::mutex> g(t.bot.state_lock);
      return t.bot.save_seq;
    };
    // Taken before either thread starts, so neither save can reach the disk until both texts
    // exist.
    std::unique_lock<std::mutex> disk(t.bot.save_lock);
    std::thread first(save_cash, 100.0);
    while (texts_built() < 1) std::this_thread::yield();
    std::thread second(save_cash, 200.0);  // gets state_lock while the first save waits to write
    while (texts_built() < 2) std::this_thread::yield();
    // From here the two writers compete and either may go first, which is why the scene is
    // repeated for 20 rounds.
    disk.unlock();
    first.join();
    second.join();
    ASSERT_EQ(vqtest::ReadFile("data/vq_state.json"), vq::StateText(t.bot)) << "round " << round;
    // The second thread starts only after the first has taken its number, so 200 is always the
    // later change.
    EXPECT_EQ(t.bot.paper_cash, 200.0);
  }
  // The writes in the order the threads above may take but rarely do: the
  // newer text first, the older one after it, which must not land.
  TestBot t;
  const std::string older = vq::StateText(t.bot);
  // The number is drawn when the text is built, not when it is written: the older text gets 1 and
  // the newer one 2, and that order decides which may land.
  const uint64_t older_seq = ++t.bot.save_seq;
  t.bot.paper_cash = 300;
  const std::string newer = vq::StateText(t.bot);
  EXPECT_TRUE(vq::WriteStateText(t.bot, newer, ++t.bot.save_seq));
  // Returns true although nothing is written: a newer state is already on disk, so a superseded
  // write is not a failure.
  EXPECT_TRUE(vq::WriteStateText(t.bot, older, older_seq));
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"), newer);
}

TEST(Ledger, ReloadGivesTheSavedLedgerWithoutMarkers) {
  vqtest::TempDir dir;
  TestBot saved;
  FillSampleLedger(saved.bot);
  {
    std::lock_guard<std::mutex> g(saved.bot.state_lock);
    vq::SaveState(saved.bot);
  }

  TestBot loaded;
  // Differs from the saved 488.84, so the cash check below can tell a value read from the file
  // from the starting amount used as a fallback.
  loaded.settings.paper_start = 777;
  {
    std::lock_guard<std::mutex> g(loaded.bot.state_lock);
    vq::LoadState(loaded.bot);
  }
  vq::Bot& b = loaded.bot;
  EXPECT_EQ(b.paper_cash, 488.84);
  EXPECT_EQ(b.day, "2024-03-07");
  EXPECT_EQ(b.day_live, -3.5);
  EXPECT_EQ(b.day_paper, 12.0);
  // The no-fill marker was not written: after a restart the slug is free.
  EXPECT_EQ(Keys(b.bets), (std::vector<std::string>{"btc-updown-9pm", "nba-lal-bos"}));
  ExpectSameBet(b.bets["btc-updown-9pm"], saved.bot.bets["btc-updown-9pm"]);
  ExpectSameBet(b.bets["nba-lal-bos"], saved.bot.bets["nba-lal-bos"]);
  EXPECT_EQ(b.bets["btc-updown-9pm"].retry_at, 0.0);
  ASSERT_EQ(Keys(b.parlays), std::vector<std::string>{"combo-1"});
  ExpectSameParlay(b.parlays["combo-1"], saved.bot.parlays["combo-1"]);

  saved.bot.bets.erase("nfl-nofill");
  // Load followed by save must be a fixed point, or a ledger would drift a little with each
  // restart.
  EXPECT_EQ(vq::StateText(b), vq::StateText(saved.bot));
  EXPECT_TRUE(DamagedCopies().empty());
}

TEST(Ledger, InvalidUtf8InATitleIsReplacedNotThrown) {
  vqtest::TempDir dir;
  TestBot t;
  vq::Bet b;
  b.filled = 1;
  b.title = std::string("bad \xff\xfe title");
  t.bot.bets["x"] = b;
  {
    std::lock_guard<std::mutex> g(t.bot.state_lock);
    ASSERT_NO_THROW(vq::SaveState(t.bot));
  }
  TestBot loaded;
  vq::LoadState(loaded.bot);
  ASSERT_EQ(loaded.bot.bets.count("x"), 1u);
  // Each of the two bad bytes becomes its own U+FFFD, written EF BF BD in UTF-8. The replacement
  // happens on saving, so the file is valid and loads without being taken for damaged.
  EXPECT_EQ(loaded.bot.bets["x"].title, "bad \xEF\xBF\xBD\xEF\xBF\xBD title");
}

//-----------------------------------------------------------------------------
// [SECTION] Damaged and partial files
//-----------------------------------------------------------------------------

// A good state file as a document, changed per case.
vq::Json BaseDoc() {
  vq::Json leg = {{"long", true}, {"name", "Team A"}, {"price", 0.8}, {"slug", "g1"}, {"won", 1}};
  // A braced list of two objects becomes a JSON array, as its elements are not pairs that start
  // with a string.
  vq::Json parlay = {{"cost", 5.0}, {"filled", 10.0}, {"legs", {leg, leg}},
                     {"pnl", 0.0},  {"price", 0.5},   {"result", ""},
                     {"ts", 1709860000.0}};
  vq::Json bet = {{"cost", 4.0},  {"end", 0.0},     {"engine", "CLOSER"}, {"fee", 0.0},
                  {"filled", 5.0}, {"long", true},  {"mode", "paper"},    {"pick", "Lakers"},
                  {"pnl", 0.0},   {"price", 0.8},   {"result", ""},       {"title", "Lakers"},
                  {"ts", 1709860000.0}};
  vq::Json doc;
  doc["bets"]["a-bet"] = bet;
  // Only a-bet gets the non-ASCII title; b-bet keeps "Lakers", which the invalid UTF-8 case
  // searches for.
  doc["bets"]["a-bet"]["title"] = "Ünïcödé — 東京 ⚽";
  doc["bets"]["b-bet"] = bet;
  doc["day"] = "2024-03-07";
  doc["day_live"] = -2.0;
  doc["day_paper"] = 3.5;
  doc["paper_cash"] = 420.5;
  doc["parlays"]["p1"] = parlay;
  doc["parlays"]["p2"] = parlay;
  doc["parlays"]["p3"] = parlay;
  return doc;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything; each case
// starts from a fresh BaseDoc and changes one thing.
std::string With(void (*change)(vq::Json&)) {
  vq::Json doc = BaseDoc();
  change(doc);
  return doc.dump();
}

struct Loaded {
  double paper_cash;
  std::string day;
  double day_live, day_paper;
  std::vector<std::string> bets, parlays;
};

// One row: what lies on disk before the load, and what the bot must hold after it. An absent file
// and an empty one are separate cases, hence the optional.
struct DamageCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no state file
  std::optional<std::string> tmp;   // content of a leftover vq_state.json.tmp
  Loaded expected;
  bool damaged;                     // a damaged copy must be kept
};

TEST(Ledger, DamagedFilesLoadWhatCameBeforeTheDamage) {
  const std::string base = BaseDoc().dump();
  const std::vector<std::string> all_bets{"a-bet", "b-bet"}, all_parlays{"p1", "p2", "p3"};
  // 777 is the paper_start set in the loop below. With any damage the cash falls back to it, even
  // where the file's 420.5 was readable.
  const Loaded nothing{777, "", 0, 0, {}, {}};
  const Loaded full{420.5, "2024-03-07", -2.0, 3.5, all_bets, all_parlays};
  // These sets follow the order of reading, not of the file: the cash, then day, day_live,
  // day_paper, bets and parlays. A fault keeps what was read before it and stops there, so bad
  // bets also mean no parlays.
  const Loaded days_only{777, "2024-03-07", -2.0, 3.5, {}, {}};
  const Loaded bets_only{777, "2024-03-07", -2.0, 3.5, all_bets, {}};

  std::string bad_utf8 = base;
  // "Lakers" followed by ts can only be the title of b-bet, since its pick is followed by pnl. The
  // six letters are replaced by seven bytes, two of them never valid in UTF-8.
  bad_utf8.replace(bad_utf8.find("Lakers\",\"ts"), 6, "Lak\xff\xfers");

  // Text that does not parse loads nothing, whereas a wrong type inside valid JSON keeps the
  // earlier records. The won value 4294967297 is 2^32 + 1, which would wrap to a plausible 1 in a
  // 32-bit int, so the range has to be checked before narrowing. An empty file is not damage, and
  // a leftover .tmp is never loaded.
  const DamageCase cases[] = {
      {"no file", std::nullopt, std::nullopt, nothing, false},
      {"empty file", "", std::nullopt, nothing, false},
      {"only a leftover .tmp", std::nullopt, base, nothing, false},
      {"whole file, leftover .tmp", base, "{\"bets\":{\"a", full, false},
      {"empty object", "{}", std::nullopt, nothing, false},
      {"truncated inside an object", base.substr(0, base.size() / 2), std::nullopt, nothing, true},
      {"JSON array", "[" + base + "]", std::nullopt, nothing, true},
      {"binary garbage", std::string("\x00\x9f\xff\x01{\"bets\"\x00", 11), std::nullopt,
       nothing, true},
      {"invalid UTF-8 in a title", bad_utf8, std::nullopt, nothing, true},
      {"paper_cash as string", With([](vq::Json& d) { d["paper_cash"] = "420.5"; }),
       std::nullopt, nothing, true},
      {"day as number", With([](vq::Json& d) { d["day"] = 20240307; }), std::nullopt,
       nothing, true},
      {"day_paper as string", With([](vq::Json& d) { d["day_paper"] = "3.5"; }),
       std::nullopt, Loaded{777, "2024-03-07", -2.0, 0, {}, {}}, true},
      {"bets as array", With([](vq::Json& d) { d["bets"] = vq::Json::array(); }),
       std::nullopt, days_only, true},
      {"a bet that is a number", With([](vq::Json& d) { d["bets"]["b-bet"] = 5; }),
       std::nullopt, Loaded{777, "2024-03-07", -2.0, 3.5, {"a-bet"}, {}}, true},
      {"a bet's long as 1", With([](vq::Json& d) { d["bets"]["b-bet"]["long"] = 1; }),
       std::nullopt, Loaded{777, "2024-03-07", -2.0, 3.5, {"a-bet"}, {}}, true},
      {"a bet's title null", With([](vq::Json& d) { d["bets"]["a-bet"]["title"] = nullptr; }),
       std::nullopt, days_only, true},
      {"a bet's price as string", With([](vq::Json& d) { d["bets"]["a-bet"]["price"] = "0.8"; }),
       std::nullopt, days_only, true},
      {"a leg that is a number", With([](vq::Json& d) { d["parlays"]["p2"]["legs"][1] = 7; }),
       std::nullopt, Loaded{777, "2024-03-07", -2.0, 3.5, all_bets, {"p1"}}, true},
      {"a leg's won with a fraction",
       With([](vq::Json& d) { d["parlays"]["p2"]["legs"][0]["won"] = 0.5; }), std::nullopt,
       Loaded{777, "2024-03-07", -2.0, 3.5, all_bets, {"p1"}}, true},
      {"a leg's won out of range",
       With([](vq::Json& d) { d["parlays"]["p3"]["legs"][0]["won"] = 4294967297LL; }),
       std::nullopt, Loaded{777, "2024-03-07", -2.0, 3.5, all_bets, {"p1", "p2"}}, true},
      {"legs as object", With([](vq::Json& d) { d["parlays"]["p1"]["legs"] = vq::Json::object(); }),
       std::nullopt, bets_only, true},
      {"parlays as string", With([](vq::Json& d) { d["parlays"] = "p1"; }), std::nullopt,
       bets_only, true},
      {"won written as 1.0", With([](vq::Json& d) { d["parlays"]["p3"]["legs"][0]["won"] = 1.0; }),
       std::nullopt, full, false},
  };

  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a damaged copy from one cannot be counted in the next.
    vqtest::TempDir dir;
    ClockAt clock(1700000000);
    if (c.file) vqtest::WriteFile("data/vq_state.json", *c.file);
    if (c.tmp) vqtest::WriteFile("data/vq_state.json.tmp", *c.tmp);
    TestBot t;
    t.settings.paper_start = 777;
    {
      std::lock_guard<std::mutex> g(t.bot.state_lock);
      ASSERT_NO_THROW(vq::LoadState(t.bot));
    }
    EXPECT_EQ(t.bot.paper_cash, c.expected.paper_cash);
    EXPECT_EQ(t.bot.day, c.expected.day);
    EXPECT_EQ(t.bot.day_live, c.expected.day_live);
    EXPECT_EQ(t.bot.day_paper, c.expected.day_paper);
    EXPECT_EQ(Keys(t.bot.bets), c.expected.bets);
    EXPECT_EQ(Keys(t.bot.parlays), c.expected.parlays);
    if (c.damaged) {
      EXPECT_EQ(DamagedCopies(), std::vector<std::string>{"vq_state.json.damaged-1700000000"});
      // The copy must hold the original bytes, not a re-dump. Rows marked damaged need a file, or
      // this would read an empty optional.
      EXPECT_EQ(vqtest::ReadFile("data/vq_state.json.damaged-1700000000"), *c.file);
    } else {
      EXPECT_TRUE(DamagedCopies().empty());
    }
    // A loaded record is whole: the non-ASCII title comes back byte for byte.
    if (t.bot.bets.count("a-bet")) {
      EXPECT_EQ(t.bot.bets["a-bet"].title, "Ünïcödé — 東京 ⚽");
    }
    // A parlay is added whole or not at all: one whose second leg is bad must not appear with a
    // single leg.
    for (const auto& [id, p] : t.bot.parlays) {
      EXPECT_EQ(p.id, id);
      EXPECT_EQ(p.legs.size(), 2u);
    }
  }
}

TEST(Ledger, MissingMembersTakeTheirDefaults) {
  vqtest::TempDir dir;
  vqtest::WriteFile("data/vq_state.json",
                    R"({"bets":{"m":{"filled":3}},"parlays":{"q":{"legs":[{"slug":"s"}]}}})");
  TestBot t;
  t.settings.paper_start = 640;
  vq::LoadState(t.bot);
  // Without a paper_cash member the cash starts at paper_start, and that alone does not make the
  // file damaged.
  EXPECT_EQ(t.bot.paper_cash, 640.0);
  ASSERT_EQ(t.bot.bets.count("m"), 1u);
  const vq::Bet& m = t.bot.bets["m"];
  EXPECT_TRUE(m.long_side);
  EXPECT_EQ(m.filled, 3.0);
  EXPECT_EQ(m.result, "");
  EXPECT_EQ(m.price, 0.0);
  ASSERT_EQ(t.bot.parlays.count("q"), 1u);
  ASSERT_EQ(t.bot.parlays["q"].legs.size(), 1u);
  const vq::Leg& leg = t.bot.parlays["q"].legs[0];
  EXPECT_EQ(leg.slug, "s");
  EXPECT_TRUE(leg.long_side);
  EXPECT_EQ(leg.won, -1);
  EXPECT_EQ(leg.name, "");
}

TEST(Ledger, DamagedCopySurvivesTheNextSaveAndIsNeverOverwritten) {
  vqtest::TempDir dir;
  ClockAt clock(1700000123);
  // The bets are fine and the parlays have the wrong type, so the load is partial: bet "a" is kept
  // and the file still counts as damaged.
  const std::string first = "{\"bets\":{\"a\":{\"filled\":1}},\"parlays\":7}";
  vqtest::WriteFile("data/vq_state.json", first);
  TestBot t;
  vq::LoadState(t.bot);
  EXPECT_EQ(Keys(t.bot.bets), std::vector<std::string>{"a"});
  vq::SaveState(t.bot);  // the partial ledger replaces the file...
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"), vq::StateText(t.bot));
  // ...but the damaged original is still there.
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json.damaged-1700000123"), first);

  // A second damaged file in the same second gets its own name.
  vqtest::WriteFile("data/vq_state.json", "{\"day\":");
  // The clock has not moved, so the plain name is taken already and the second copy gets the
  // suffix .2 instead of replacing the first.
  TestBot again;
  vq::LoadState(again.bot);
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json.damaged-1700000123"), first);
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json.damaged-1700000123.2"), "{\"day\":");
}

//-----------------------------------------------------------------------------
// [SECTION] HasActiveBet
//-----------------------------------------------------------------------------

TEST(Ledger, HasActiveBet) {
  ClockAt clock(1700000000);
  TestBot t;
  auto add = [&](const char* slug, double filled, const char* result, double retry_at) {
    vq::Bet b;
    b.filled = filled;
    b.result = result;
    b.retry_at = retry_at;
    t.bot.bets[slug] = b;
  };
  // Any bet with a fill blocks its slug whatever its result, so a settled market is not bought
  // again. The retry time matters only for markers.
  add("open", 5, "", 0);
  add("won", 5, "WIN", 0);
  add("lost", 5, "LOSS", 0);
  add("void", 5, "VOID", 0);
  add("marker-waiting", 0, "", 1700000000.5);
  // The boundary: a marker whose time equals the current time no longer blocks, while one half a
  // second ahead still does.
  add("marker-now", 0, "", 1700000000);
  add("marker-passed", 0, "", 1699999990);

  EXPECT_TRUE(vq::HasActiveBet(t.bot, "open"));
  EXPECT_TRUE(vq::HasActiveBet(t.bot, "won"));
  EXPECT_TRUE(vq::HasActiveBet(t.bot, "lost"));
  EXPECT_TRUE(vq::HasActiveBet(t.bot, "void"));
  EXPECT_TRUE(vq::HasActiveBet(t.bot, "marker-waiting"));
  EXPECT_FALSE(vq::HasActiveBet(t.bot, "marker-now"));
  EXPECT_FALSE(vq::HasActiveBet(t.bot, "marker-passed"));
  EXPECT_FALSE(vq::HasActiveBet(t.bot, "unknown"));

  g_now = 1700000001;  // the waiting marker's time has come
  EXPECT_FALSE(vq::HasActiveBet(t.bot, "marker-waiting"));
  EXPECT_TRUE(vq::HasActiveBet(t.bot, "won"));
}

//-----------------------------------------------------------------------------
// [SECTION] Crash safety (child process killed mid-save)
//-----------------------------------------------------------------------------

// Reads one line (without its break) from `fd`; false on end of input or when
// nothing arrives for 20 s.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    // Reading byte by byte leaves anything after the line break in the pipe for the next call. The
    // 20 s limit applies to each byte, and a closed pipe wakes the poll so that read returns 0 and
    // ends the wait at once.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// The state_writer fork server (see tests/programs/state_writer.cpp). Closing
// its input ends it; it kills a worker still running on the way out.
struct Server {
  pid_t pid = -1;
  int in = -1, out = -1;
  ~Server() { Stop(); }

  bool Start(const std::string& folder, const std::string& how) {
    int to[2], from[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited the write end of its own
    // input, closing ours would never give it end of input and it would not quit.
    if (::pipe2(to, O_CLOEXEC) != 0) return false;
    if (::pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 do not inherit the close-on-exec flag, so they survive into the
    // program as its standard input and output.
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::string prog = vqtest::BuiltProgram("state_writer");
    std::string serve = "serve";
    // argv needs non-const pointers and a closing null; prog and serve must live until the spawn
    // call returns.
    std::vector<char*> argv{prog.data(), const_cast<char*>(folder.c_str()), serve.data(),
                            const_cast<char*>(how.c_str()), nullptr};
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    // After a failed spawn the value in pid is unspecified; -1 keeps Stop from waiting for or
    // signalling an unrelated process.
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  bool Send(char c) { return ::write(in, &c, 1) == 1; }

  void Stop() {
    // Closing the input comes first because it is what tells the server to leave; the wait after
    // it allows 500 steps of 10 ms, about 5 s. The members are set to -1, so a second call does
    // nothing.
    if (in >= 0) ::close(in);
    in = -1;
    if (pid > 0) {
      // Give it a moment to kill its worker and leave; then make sure.
      for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
};

struct KillStats {
  long save_us = 0;   // one save, as the server timed it
  int kills = 0;
  int bad = 0;        // files that were neither ledger A nor ledger B
  int saw_a = 0, saw_b = 0;
  int mid_save = 0;   // kills that left a temporary file behind (landed inside a save)
  std::string first_bad;
};

// Up to `rounds` times: a worker starts saving, is killed with SIGKILL after a
// random pause of up to two saves (at least `min_window_us`), and is reaped;
// then the state file is checked. Stops early after `stop_after_bad` bad files
// (0: never).
KillStats KillLoop(const std::string& folder, const std::string& how, int rounds,
                   int stop_after_bad, long min_window_us, const std::string& a,
                   const std::string& b, std::mt19937& rng) {
  KillStats s;
  Server srv;
  std::string line;
  // The server greets with "ready " and the length of one save in microseconds; rfind with
  // position 0 is a test for that prefix, and the number starts at index 6.
  if (!srv.Start(folder, how) || !ReadLine(srv.out, line) || line.rfind("ready ", 0) != 0) {
    ADD_FAILURE() << "state_writer did not start (" << how << "): " << line;
    return s;
  }
  s.save_us = std::stol(line.substr(6));
  // Two saves' length spreads the kills before, inside and between saves. With a save of 50 us and
  // a minimum of 200, the pause is 0 to 200 us, so very fast saves still leave the worker time to
  // start.
  std::uniform_int_distribution<long> pause_us(0, std::max(2 * s.save_us, min_window_us));
  const std::string state = folder + "/data/vq_state.json";
  for (int i = 0; i < rounds; ++i) {
    // A temporary file left by the previous kill would be counted again as a kill inside a save.
    std::filesystem::remove(state + ".tmp");
    // 'g' asks for a new worker and the reply is its process id. Zero or less is refused, since
    // kill would then address a whole group of processes.
    if (!srv.Send('g') || !ReadLine(srv.out, line) || std::stol(line) <= 0) {
      ADD_FAILURE() << "no worker: " << line;
      return s;
    }
    const pid_t worker = static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(worker, SIGKILL);
    // The worker is the server's child, so only the server can reap it. Its "d" means the process
    // is gone and the file can no longer change under the checks below.
    if (!srv.Send('w') || !ReadLine(srv.out, line) || line != "d") {
      ADD_FAILURE() << "worker not reaped";
      return s;
    }
    ++s.kills;
    if (vqtest::FileExists(state + ".tmp")) ++s.mid_save;
    const std::string text = vqtest::ReadFile(state);
    const bool parses = vq::Json::accept(text);
    // Valid JSON is not enough: the bytes must match one ledger completely, so a mix of A and B
    // counts as bad.
    if (parses && text == a) {
      ++s.saw_a;
    } else if (parses && text == b) {
      ++s.saw_b;
    } else {
      // Keeps the start and size of the first bad file only, enough to tell an empty file from a
      // cut one.
      if (s.bad++ == 0)
        s.first_bad = text.substr(0, 60) + "... (" + std::to_string(text.size()) + " bytes)";
      if (stop_after_bad && s.bad >= stop_after_bad) return s;
    }
  }
  return s;
}

TEST(LedgerCrash, KilledWriterAlwaysLeavesOneWholeLedger) {
  ASSERT_TRUE(vqtest::FileExists(vqtest::BuiltProgram("state_writer")))
      << "build the state_writer target first";
  ::signal(SIGPIPE, SIG_IGN);  // a server that died shows as a failed write
  vqtest::TempDir dir;
  const auto started = std::chrono::steady_clock::now();

  // The exact texts of ledgers A and B, from the child itself.
  {
    const std::string prog = vqtest::BuiltProgram("state_writer");
    std::vector<char*> argv{const_cast<char*>(prog.c_str()),
                            const_cast<char*>(dir.path().c_str()),
                            const_cast<char*>("texts"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string a = vqtest::ReadFile(dir / "ledger_a.json");
  const std::string b = vqtest::ReadFile(dir / "ledger_b.json");
  ASSERT_TRUE(vq::Json::accept(a));
  ASSERT_TRUE(vq::Json::accept(b));
  // If the two texts were equal, a mix of them could not be noticed and the saw_b count would stay
  // at 0.
  ASSERT_NE(a, b);

  const unsigned seed = std::random_device{}();
  // The seed is random on each run and shown with any failure, so the same pauses can be drawn
  // again; the timing of the processes still varies.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  KillStats atomic = KillLoop(dir.path(), "atomic", 220, 0, 200, a, b, rng);
  EXPECT_EQ(atomic.kills, 220);
  EXPECT_EQ(atomic.bad, 0) << "first bad file: " << atomic.first_bad;
  // Guards against an empty success: both ledgers must have been seen and some kills must have hit
  // a save, or zero bad files would say nothing.
  EXPECT_GT(atomic.saw_a, 0);
  EXPECT_GT(atomic.saw_b, 0);
  EXPECT_GT(atomic.mid_save, 0) << "no kill landed inside a save";

  // The control: the same texts written in place. If the harness cannot catch
  // this one, it proves nothing about the real one.
  KillStats control = KillLoop(dir.path(), "inplace", 220, 3, 2000, a, b, rng);
  // This run may end after three bad files, as one is proof enough; its longer window of at least
  // 2000 us gives the kills more chance to hit a half-written file.
  EXPECT_GT(control.bad, 0) << "the in-place control survived " << control.kills << " kills";

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("atomic (save %ld us): %d kills, A %d, B %d, inside a save %d, bad %d; "
              "in-place control (save %ld us): %d kills, %d bad, first: %s; %.1f s\n",
              atomic.save_us, atomic.kills, atomic.saw_a, atomic.saw_b, atomic.mid_save,
              atomic.bad, control.save_us, control.kills, control.bad,
              control.first_bad.c_str(), secs);
}

}  // namespace
