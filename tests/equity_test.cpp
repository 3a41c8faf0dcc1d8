// Equity of a mode, the equity history files, the account loop's points, the
// paper reset, and the one-shot live balance refresh through ActiveBot.
//
// [SECTION] Fixture
// [SECTION] Equity and the files
// [SECTION] The account loop
// [SECTION] ResetPaper
// [SECTION] RefreshLiveBalanceOnce
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "store/equity.h"
#include "store/ledger.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

namespace {

const int kCurl = (curl_global_init(CURL_GLOBAL_ALL), 0);

constexpr double kT0 = 1765731234.75;
std::atomic<double> g_now{kT0};
double FakeNow() { return g_now.load(); }

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct EquityTest : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::FakeExchange ex;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    g_now = kT0;
    vq::SetWallClock(FakeNow);
    ex.Start();
    bot = std::make_unique<vq::Bot>(ks, settings);
  }
  void TearDown() override {
    vq::ActiveBot.store(nullptr);
    vq::WaitForBalanceRefreshes();
    vq::ResetSteps();
    vq::SetWallClock(nullptr);
    auto rejected = ex.Rejections();
    EXPECT_TRUE(rejected.empty()) << rejected[0];
  }

  static vq::Bet B(const std::string& mode, double filled, double cost,
                   const std::string& result = "", double retry_at = 0) {
    vq::Bet b;
    b.engine = "FAVORITES";
    b.mode = mode;
    b.title = "Celtics vs Lakers";
    b.pick = "Boston";
    b.filled = filled;
    b.cost = cost;
    b.result = result;
    b.retry_at = retry_at;
    return b;
  }
  double EquityOf(const std::string& mode) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return vq::Equity(*bot, mode);
  }
};

//-----------------------------------------------------------------------------
// [SECTION] Equity and the files
//-----------------------------------------------------------------------------

TEST_F(EquityTest, CashPlusWhatOpenPositionsCost) {
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 412.55;
    bot->bets["p1"] = B("paper", 10, 9.30);
    bot->bets["p2"] = B("paper", 12, 9.62);
    bot->bets["p-settled"] = B("paper", 10, 9.00, "WIN");
    bot->bets["p-marker"] = B("paper", 0, 0, "", kT0 + 60);
    bot->bets["l1"] = B("live", 11, 9.95);
    bot->bets["l-settled"] = B("live", 11, 7.00, "LOSS");
    vq::Parlay open;
    open.filled = 5;
    open.cost = 5.00;
    vq::Parlay settled = open;
    settled.result = "WIN";
    bot->parlays["open"] = open;
    bot->parlays["settled"] = settled;
  }
  EXPECT_DOUBLE_EQ(EquityOf("paper"), 431.47);
  // A live balance never read counts as 0.
  EXPECT_DOUBLE_EQ(EquityOf("live"), 14.95);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->live_balance = 20.00;
  }
  EXPECT_DOUBLE_EQ(EquityOf("live"), 34.95);

  // No bets, no parlays: just the cash of the mode, a negative paper balance too.
  bot = std::make_unique<vq::Bot>(ks, settings);
  EXPECT_EQ(EquityOf("paper"), 500.0);
  EXPECT_EQ(EquityOf("live"), 0.0);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = -3.5;
  }
  EXPECT_EQ(EquityOf("paper"), -3.5);
}

TEST_F(EquityTest, PointsAreAppendedInTheDefaultDoubleFormat) {
  const double values[] = {500, 431.47, 512.3456, 1234.567, 123456.7, 1234567, 0.000012345};
  for (double v : values) {
    vq::AppendEquityPoint("paper", v);
    g_now = g_now + 120.5;
  }
  vq::AppendEquityPoint("live", 34.95);
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_paper.csv"),
            "1765731234,500\n"
            "1765731355,431.47\n"
            "1765731475,512.346\n"
            "1765731596,1234.57\n"
            "1765731716,123457\n"
            "1765731837,1.23457e+06\n"
            "1765731957,1.2345e-05\n");
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_live.csv"), "1765732078,34.95\n");
}

TEST_F(EquityTest, AFileThatCannotBeOpenedDropsThePoint) {
  // A folder where the file should be: the point is lost, nothing else happens.
  std::filesystem::create_directories("data/vq_equity_paper.csv");
  vq::AppendEquityPoint("paper", 500);
  EXPECT_TRUE(std::filesystem::is_directory("data/vq_equity_paper.csv"));
  // With no data folder at all it is created first.
  std::filesystem::remove_all("data");
  vq::AppendEquityPoint("paper", 500);
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_paper.csv"), "1765731234,500\n");
}

//-----------------------------------------------------------------------------
// [SECTION] The account loop
//-----------------------------------------------------------------------------

TEST_F(EquityTest, TheAccountLoopWritesTheCurrentModesFile) {
  // Only the account loop does anything; a pause step is 2 ms, so a point
  // comes about every quarter of a second.
  auto& steps = vq::Steps();
  steps.refresh_rules = [](vq::Bot&) {};
  steps.settle_bets = [](vq::Bot&) {};
  steps.run_sports_engines = [](vq::Bot&, const vq::Mode&) {};
  steps.run_crypto_engine = [](vq::Bot&, const vq::Mode&) {};
  steps.pause_unit = 2ms;
  ex.SetBuyingPower(152.37);

  auto lines = [](const std::string& path) {
    std::string text = vqtest::ReadFile(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto wait_for = [&](const std::string& path, int n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines(path) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return lines(path) >= n;
  };

  bot->Start();
  // Paper mode, no key: points of 500 in the paper file, no balance read.
  ASSERT_TRUE(wait_for("data/vq_equity_paper.csv", 2));
  EXPECT_EQ(ex.Count("balances"), 0u);
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_paper.csv").substr(0, 15), "1765731234,500\n");

  // A key without real money: the balance is refreshed, points stay paper.
  ex.InstallKey(ks);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ex.Count("balances") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(ex.Count("balances"), 1u);
  EXPECT_FALSE(vqtest::FileExists("data/vq_equity_live.csv"));

  // Real money on: the next points go to the live file with the balance read.
  settings.real_money = true;
  ASSERT_TRUE(wait_for("data/vq_equity_live.csv", 2));
  const int paper_lines = lines("data/vq_equity_paper.csv");
  ASSERT_TRUE(wait_for("data/vq_equity_live.csv", 4));
  bot->Stop();
  EXPECT_EQ(lines("data/vq_equity_paper.csv"), paper_lines);
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_live.csv").substr(0, 18), "1765731234,152.37\n");
  std::lock_guard<std::mutex> g(bot->state_lock);
  EXPECT_EQ(bot->live_balance, 152.37);
}

TEST_F(EquityTest, NoPointWhileTheLiveBalanceIsUnknown) {
  auto& steps = vq::Steps();
  steps.refresh_rules = [](vq::Bot&) {};
  steps.settle_bets = [](vq::Bot&) {};
  steps.run_sports_engines = [](vq::Bot&, const vq::Mode&) {};
  steps.run_crypto_engine = [](vq::Bot&, const vq::Mode&) {};
  steps.pause_unit = 1ms;
  ex.InstallKey(ks);
  ex.SetFault("balances", vqtest::Fault{503});
  settings.real_money = true;
  bot->Start();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ex.Count("balances") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  bot->Stop();
  EXPECT_GE(ex.Count("balances"), 3u);
  EXPECT_FALSE(vqtest::FileExists("data/vq_equity_live.csv"));
  EXPECT_FALSE(vqtest::FileExists("data/vq_equity_paper.csv"));
}

//-----------------------------------------------------------------------------
// [SECTION] ResetPaper
//-----------------------------------------------------------------------------

TEST_F(EquityTest, ResetPaperRemovesEveryPaperRecordAndTheHistoryOnly) {
  settings.paper_start = 250;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 412.55;
    bot->day = "2025-12-14";
    bot->day_paper = -12.5;
    bot->day_live = 3.25;
    bot->live_balance = 88.5;
    bot->bets["p-open"] = B("paper", 10, 9.30);
    bot->bets["p-won"] = B("paper", 10, 9.00, "WIN");
    bot->bets["p-marker"] = B("paper", 0, 0, "", kT0 + 60);
    bot->bets["l-open"] = B("live", 11, 9.95);
    bot->bets["l-marker"] = B("live", 0, 0, "", kT0 + 60);
    vq::Parlay p;
    p.filled = 5;
    p.cost = 5;
    bot->parlays["combo-1"] = p;
  }
  vq::AppendEquityPoint("paper", 412.55);
  vq::AppendEquityPoint("live", 88.5);

  vq::ResetPaper(*bot);

  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->paper_cash, 250);
    EXPECT_EQ(bot->day_paper, 0);
    EXPECT_EQ(bot->day_live, 3.25);
    EXPECT_EQ(bot->live_balance, 88.5);
    ASSERT_EQ(bot->bets.size(), 2u);
    EXPECT_EQ(bot->bets.count("l-open"), 1u);
    EXPECT_EQ(bot->bets.count("l-marker"), 1u);
    EXPECT_EQ(bot->parlays.size(), 1u);
  }
  EXPECT_FALSE(vqtest::FileExists("data/vq_equity_paper.csv"));
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_live.csv"), "1765731234,88.5\n");
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"),
            "{\"bets\":{\"l-open\":{\"cost\":9.95,\"end\":0.0,\"engine\":\"FAVORITES\",\"fee\":0.0,"
            "\"filled\":11.0,\"long\":true,\"mode\":\"live\",\"pick\":\"Boston\",\"pnl\":0.0,"
            "\"price\":0.0,\"result\":\"\",\"title\":\"Celtics vs Lakers\",\"ts\":0.0}},"
            "\"day\":\"2025-12-14\",\"day_live\":3.25,\"day_paper\":0.0,\"paper_cash\":250.0,"
            "\"parlays\":{\"combo-1\":{\"cost\":5.0,\"filled\":5.0,\"legs\":[],\"pnl\":0.0,"
            "\"price\":0.0,\"result\":\"\",\"ts\":0.0}}}");
  EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt"));

  // The next point starts a new paper file; a reset without a file is fine too.
  vq::AppendEquityPoint("paper", 250);
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_paper.csv"), "1765731234,250\n");
  std::filesystem::remove_all("data");
  vq::ResetPaper(*bot);
  EXPECT_TRUE(vqtest::FileExists("data/vq_state.json"));
}

//-----------------------------------------------------------------------------
// [SECTION] RefreshLiveBalanceOnce
//-----------------------------------------------------------------------------

TEST_F(EquityTest, RefreshLiveBalanceOnceReadsTheBalanceOfTheActiveBot) {
  ex.SetBuyingPower(152.37);
  vq::ActiveBot.store(bot.get());

  // Without a complete key nothing is asked.
  vq::RefreshLiveBalanceOnce();
  EXPECT_EQ(ex.Count("balances"), 0u);

  ex.InstallKey(ks);
  std::thread(vq::RefreshLiveBalanceOnce).detach();
  vq::StartBalanceRefresh();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ex.Count("balances") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  vq::WaitForBalanceRefreshes();
  EXPECT_EQ(ex.Count("balances"), 2u);
  std::lock_guard<std::mutex> g(bot->state_lock);
  EXPECT_EQ(bot->live_balance, 152.37);
}

TEST_F(EquityTest, TheBotOutlivesEveryRunningRefresh) {
  // The entry point's order: clear ActiveBot, wait for refreshes, destroy.
  ex.InstallKey(ks);
  ex.SetBuyingPower(75);
  vqtest::Fault slow;
  slow.delay_ms = 300;
  ex.SetFault("balances", slow);
  vq::ActiveBot.store(bot.get());
  vq::StartBalanceRefresh();
  // Let the refresh reach the exchange before the entry point starts to leave.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ex.Count("balances") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);

  const auto t0 = std::chrono::steady_clock::now();
  vq::ActiveBot.store(nullptr);
  vq::WaitForBalanceRefreshes();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->live_balance, 75);  // the refresh had finished with the Bot
  }
  bot.reset();

  // A refresh that starts after ActiveBot was cleared does nothing.
  vq::StartBalanceRefresh();
  vq::WaitForBalanceRefreshes();
  EXPECT_EQ(ex.Count("balances"), 1u);
}

}  // namespace
