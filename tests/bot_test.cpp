// The Bot's worker loops: cadence, error lines, day roll-over, stopping, mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "store/activity_log.h"
#include "store/ledger.h"
#include "platform/platform.h"
#include "support/test_env.h"
#include "support/test_util.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct LoopFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  void TearDown() override {
    vq::ResetSteps();
    vq::SetWallClock(nullptr);
  }
  static void NoStep(vq::Bot&) {}
  static void NoModeStep(vq::Bot&, const vq::Mode&) {}
  // Every step empty and a short pause unit, so loops spin quickly.
  static void QuietSteps(std::chrono::milliseconds unit) {
    auto& s = vq::Steps();
    s.refresh_rules = NoStep;
    s.settle_bets = NoStep;
    s.run_sports_engines = NoModeStep;
    s.run_crypto_engine = NoModeStep;
    s.refresh_live_balance = NoStep;
    s.pause_unit = unit;
  }
};

// Waits until `done` holds, at most `ceiling`; true when it did.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds ceiling = 60s) {
  const auto deadline = Clock::now() + ceiling;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Lines of the activity log, which ends them the platform's way.
std::vector<std::string> Lines(const std::string& text) {
  const std::string eol = vq::platform::TextLineEnd();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find(eol, start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + eol.size();
  }
  return out;
}

}  // namespace

TEST_F(LoopFixture, CurrentModeNeedsRealMoneyAndACompleteKey) {
  vq::Bot bot(keys, settings);
  struct Case {
    bool real_money;
    std::string key_id;
    size_t secret_len;
    const char* mode;
  };
  const Case cases[] = {
      {false, "", 0, "paper"},      {true, "", 0, "paper"},        {true, "id", 31, "paper"},
      {true, "id", 33, "paper"},    {true, "", 32, "paper"},       {false, "id", 32, "paper"},
      {true, "id", 32, "live"},
  };
  for (const auto& c : cases) {
    settings.real_money = c.real_money;
    {
      std::lock_guard<std::mutex> g(keys.lock);
      keys.key_id = c.key_id;
      keys.secret.assign(c.secret_len, 'k');
    }
    EXPECT_EQ(bot.CurrentMode(), c.mode) << c.real_money << " '" << c.key_id << "' " << c.secret_len;
  }
}

namespace passes {
std::atomic<int> sports{0}, crypto{0}, rules{0};
void Sports(vq::Bot&, const vq::Mode&) { ++sports; }
void Crypto(vq::Bot&, const vq::Mode&) { ++crypto; }
void Rules(vq::Bot&) { ++rules; }
}  // namespace passes

TEST_F(LoopFixture, StopDuringPauseReturnsWithinAPauseStepAndSavesState) {
  // Pause steps of 2 s: the loops' whole pauses are 16 s (crypto), 50 s
  // (sports) and 240 s (account); a stop waits for one step at most.
  QuietSteps(2000ms);
  vq::Steps().run_sports_engines = passes::Sports;
  vq::Steps().run_crypto_engine = passes::Crypto;
  passes::sports = passes::crypto = 0;
  vq::Bot bot(keys, settings);
  bot.rules_loaded = true;
  bot.Start();
  // Each loop has done its work and gone into its pause (the account loop's
  // work ends with an equity point).
  ASSERT_TRUE(WaitFor([] {
    return passes::sports > 0 && passes::crypto > 0 && vqtest::FileExists("data/vq_equity_paper.csv");
  }));
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.paper_cash = 123.5;
  }
  auto t0 = Clock::now();
  bot.Stop();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT(took, 5.0);  // two and a half steps
  EXPECT_EQ(passes::sports.load(), 1);
  EXPECT_EQ(passes::crypto.load(), 1);
  EXPECT_NE(vqtest::ReadFile("data/vq_state.json").find("\"paper_cash\":123.5"), std::string::npos);
}

// Steps that throw on every run: exactly one log line per iteration, at the
// loop's cadence, and nothing else changes.
namespace throwing {
std::mutex mu;
std::vector<Clock::time_point> sports_runs, crypto_runs;
void Rules(vq::Bot&) {
  {
    std::lock_guard<std::mutex> g(mu);
    sports_runs.push_back(Clock::now());
  }
  throw std::runtime_error("boom");
}
void Crypto(vq::Bot&, const vq::Mode&) {
  {
    std::lock_guard<std::mutex> g(mu);
    crypto_runs.push_back(Clock::now());
  }
  throw std::out_of_range("bad window");
}
}  // namespace throwing

TEST_F(LoopFixture, ThrowingStepsLogOneLinePerIterationAtTheLoopCadence) {
  QuietSteps(10ms);
  vq::Steps().refresh_rules = throwing::Rules;
  vq::Steps().run_crypto_engine = throwing::Crypto;
  vq::Bot bot(keys, settings);
  bot.rules_loaded = true;  // so the crypto loop reaches its engine
  bot.Start();
  // Two sports and four crypto iterations, however long they take.
  EXPECT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> g(throwing::mu);
    return throwing::sports_runs.size() >= 2 && throwing::crypto_runs.size() >= 4;
  }));
  bot.Stop();

  size_t sports, crypto;
  {
    std::lock_guard<std::mutex> g(throwing::mu);
    sports = throwing::sports_runs.size();
    crypto = throwing::crypto_runs.size();
    // 25 and 8 pause steps between iterations.
    for (size_t i = 1; i < sports; ++i)
      EXPECT_GE(throwing::sports_runs[i] - throwing::sports_runs[i - 1], 250ms);
    for (size_t i = 1; i < crypto; ++i)
      EXPECT_GE(throwing::crypto_runs[i] - throwing::crypto_runs[i - 1], 80ms);
  }
  EXPECT_GE(sports, 2u);
  EXPECT_GE(crypto, 4u);

  const std::regex error_line(R"(\d\d-\d\d \d\d:\d\d:\d\d error: boom)");
  const std::regex crypto_line(R"(\d\d-\d\d \d\d:\d\d:\d\d crypto error: bad window)");
  size_t errors = 0, crypto_errors = 0;
  auto file_lines = Lines(vqtest::ReadFile("data/vq_log.txt"));
  for (const auto& line : file_lines) {
    if (std::regex_match(line, error_line)) ++errors;
    else if (std::regex_match(line, crypto_line)) ++crypto_errors;
    else ADD_FAILURE() << "unexpected log line: " << line;
  }
  EXPECT_EQ(errors, sports);
  EXPECT_EQ(crypto_errors, crypto);
  std::lock_guard<std::mutex> g(bot.state_lock);
  EXPECT_EQ(bot.log_tail.size(), file_lines.size());
  EXPECT_TRUE(bot.bets.empty());
  EXPECT_EQ(bot.paper_cash, 500.0);
}

namespace driven {
std::atomic<double> now{0};
double Now() { return now.load(); }
}  // namespace driven

TEST_F(LoopFixture, DayRollsOverAtLocalMidnightWithoutRules) {
  vqtest::SetTimeZone("XST-3");  // a fixed zone three hours east of UTC
  // 2026-03-07 23:59:50 local = 20:59:50 UTC.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 20;
  t.tm_min = 59;
  t.tm_sec = 50;
  double before_midnight = static_cast<double>(vqtest::UtcSeconds(t));
  driven::now = before_midnight;
  vq::SetWallClock(driven::Now);

  // A restart on the same day keeps the day's profit.
  vqtest::WriteFile("data/vq_state.json",
                    R"({"bets":{},"day":"2026-03-07","day_live":4.5,"day_paper":-12.5,"paper_cash":480.0,"parlays":{}})");
  QuietSteps(2ms);
  vq::Steps().refresh_rules = passes::Rules;
  passes::rules = 0;
  vq::Bot bot(keys, settings);
  bot.Start();
  ASSERT_TRUE(WaitFor([] { return passes::rules >= 3; }));  // three sports iterations
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    EXPECT_EQ(bot.day, "2026-03-07");
    EXPECT_EQ(bot.day_paper, -12.5);
    EXPECT_EQ(bot.day_live, 4.5);
  }
  driven::now = before_midnight + 15;  // 00:00:05 on the 8th
  EXPECT_TRUE(WaitFor([] {
    return vqtest::ReadFile("data/vq_state.json").find("\"day\":\"2026-03-08\"") != std::string::npos;
  }));
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"),
            R"({"bets":{},"day":"2026-03-08","day_live":0.0,"day_paper":0.0,"paper_cash":480.0,"parlays":{}})");
  bot.Stop();
  vqtest::SetTimeZone("");
}

namespace balance {
std::atomic<int> reads{0};
void Read(vq::Bot&) { ++reads; }
}  // namespace balance

// Points in the paper equity file: one per account-loop iteration here.
size_t EquityPoints() {
  const std::string text = vqtest::ReadFile("data/vq_equity_paper.csv");
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LoopFixture, AccountLoopReadsTheBalanceOnlyWithACompleteKey) {
  QuietSteps(1ms);
  vq::Steps().refresh_live_balance = balance::Read;
  balance::reads = 0;
  {
    vq::Bot bot(keys, settings);
    bot.Start();
    // Three iterations of the account loop went by without a key.
    EXPECT_TRUE(WaitFor([] { return EquityPoints() >= 3; }));
    bot.Stop();
  }
  EXPECT_EQ(balance::reads.load(), 0);
  {
    std::lock_guard<std::mutex> g(keys.lock);
    keys.key_id = "id";
    keys.secret.assign(32, 's');
  }
  vq::Bot bot(keys, settings);  // real money stays off: paper mode, balance still read
  bot.Start();
  EXPECT_TRUE(WaitFor([] { return balance::reads >= 2; }));
  bot.Stop();
  EXPECT_GE(balance::reads.load(), 2);
}

// The loops, engines that change the ledger, and a reader thread that copies
// the shared fields the way the window does, all at once: the thread
// sanitizer build checks this run for data races.
namespace busy {
void Settle(vq::Bot& bot) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.day_paper += 0.01;
}
void Sports(vq::Bot& bot, const vq::Mode& mode) {
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.games.assign(3, vq::GameRow{"slug", "NBA", "A vs B", "Q2", "A", 0.7, 12});
    vq::Bet b;
    b.engine = "FAVORITES";
    b.mode = mode;
    b.filled = 1;
    bot.bets["m-" + std::to_string(bot.bets.size() % 50)] = b;
  }
  vq::AppendLog(bot, "PAPER FAVORITES BOUGHT");
}
void Crypto(vq::Bot& bot, const vq::Mode&) {
  std::lock_guard<std::recursive_mutex> t(bot.trade_lock);
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.crypto_rows.assign(2, vq::CryptoRow{"BTC", "15m", "", 3.5, 0.6, 0.4});
  vq::SaveState(bot);
}
void Balance(vq::Bot& bot) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.live_balance = 42;
}
}  // namespace busy

TEST_F(LoopFixture, LoopsAndAReaderShareTheBotWithoutRaces) {
  QuietSteps(1ms);
  auto& s = vq::Steps();
  s.settle_bets = busy::Settle;
  s.run_sports_engines = busy::Sports;
  s.run_crypto_engine = busy::Crypto;
  s.refresh_live_balance = busy::Balance;
  {
    std::lock_guard<std::mutex> g(keys.lock);
    keys.key_id = "id";
    keys.secret.assign(32, 's');
  }
  vq::Bot bot(keys, settings);
  bot.rules_loaded = true;
  bot.Start();
  std::atomic<bool> stop{false};
  size_t seen_rows = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      vq::Mode mode = bot.CurrentMode();
      std::lock_guard<std::mutex> g(bot.state_lock);
      auto games = bot.games;
      auto rows = bot.crypto_rows;
      auto tail = bot.log_tail;
      auto bets = bot.bets;
      seen_rows += rows.size() + games.size() + (mode.empty() ? 1 : 0);
    }
  });
  for (int i = 0; i < 300; ++i) {  // the window thread flips switches meanwhile
    settings.real_money = (i % 2) == 0;
    settings.bet = 5.0 + i;
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  reader.join();
  bot.Stop();
  EXPECT_GT(seen_rows, 0u);
  std::lock_guard<std::mutex> g(bot.state_lock);
  EXPECT_GT(bot.day_paper, 0.0);
  EXPECT_EQ(bot.live_balance, 42);
}
