// Settlement of single bets against a loopback exchange's settlement answers,
// and the daily ledger (roll-over, restart, daily loss limit).
//
// [SECTION] Fixture
// [SECTION] Outcomes and bookings
// [SECTION] When a bet is due, races with a paper reset, markers
// [SECTION] Daily ledger
// [SECTION] One paper bet from purchase to equity point
// [SECTION] An error part-way through a pass
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "app/settlement.h"
#include "exchange/execution.h"
#include "store/equity.h"
#include "store/ledger.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"

namespace {

// Runs before main, as the initializer of a constant. UTC makes the log stamps and day changes the
// same on every machine, and curl's global set-up has to be done before other threads use it.
const int kSetup = (setenv("TZ", "UTC", 1), tzset(), curl_global_init(CURL_GLOBAL_ALL), 0);

constexpr double kT0 = 1765731234.25;  // 2025-12-14 16:53:54.25 UTC
const std::string kStamp = "12-14 16:53:54 ";
// The wall clock is a plain function without an object, so the time it returns has to live in a
// global. It is atomic because code on other threads may read the clock.
std::atomic<double> g_now{kT0};
double FakeNow() { return g_now.load(); }

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct Settlement : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::FakeExchange ex;
  vq::KeyStore ks;
  vq::Settings settings;
  // Declared last and so destroyed first, while the key store and the settings it was built on
  // still exist. A test can also replace it to play a restart.
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    // Tests move the time forward, so each one starts by setting it back.
    g_now = kT0;
    vq::SetWallClock(FakeNow);
    ex.Start();
    bot = std::make_unique<vq::Bot>(ks, settings);
  }
  void TearDown() override { vq::SetWallClock(nullptr); }

  // An open bet of the worked cases: 10 shares, cost 9.62, fee 0.12.
  static vq::Bet OpenBet(const std::string& mode, bool long_side, double end = kT0 - 120) {
    // The numbers fit together: 10 shares at 0.95 are 9.50, and the fee of 0.12 makes the cost
    // 9.62. The default end lies 120 s back, which is more than the minute a bet has to wait, so
    // it is due at once.
    vq::Bet b;
    b.engine = "CRYPTO";
    b.mode = mode;
    b.title = "Bitcoin Up or Down";
    b.pick = long_side ? "UP" : "DOWN";
    b.long_side = long_side;
    b.price = 0.95;
    b.filled = 10;
    b.cost = 9.62;
    b.fee = 0.12;
    b.ts = kT0 - 900;
    b.end = end;
    return b;
  }
  // Takes the state lock itself, so it must not be called while the test holds it. An existing bet
  // under the same slug is replaced.
  void Put(const std::string& slug, const vq::Bet& b) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->bets[slug] = b;
  }
  // Returns a copy, which can be examined after the lock is released. at() throws for an unknown
  // slug; use Has where the bet may be gone.
  vq::Bet BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->bets.at(slug);
  }
  bool Has(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->bets.count(slug) > 0;
  }
  std::string Log() { return vqtest::ReadFile("data/vq_log.txt"); }
};

//-----------------------------------------------------------------------------
// [SECTION] Outcomes and bookings
//-----------------------------------------------------------------------------

TEST_F(Settlement, OutcomesPayTheBalanceAndTheDayOfTheirMode) {
  // The settlement is the value of the long side: 1 wins for long, 0 wins for the other side, 0.5
  // is void. A win pays 10 x $1.00, so the profit is 10.00 - 9.62 = 0.38. A void pays back 9.62 -
  // 0.12 = 9.50, so only the fee is lost. A loss pays nothing and costs the full 9.62. The text
  // "0" counts as the number.
  struct Case {
    const char* mode;
    const char* settlement;  // JSON value the exchange answers
    bool long_side;
    const char* result;
    double pnl;
    double paid;             // added to paper_cash (live winnings are the exchange's to pay)
    const char* line;
  };
  const Case cases[] = {
      {"paper", "1", true, "WIN", 0.38, 10.00, "PAPER CRYPTO SETTLED WIN Bitcoin Up or Down [UP] +$0.38"},
      {"paper", "1", false, "LOSS", -9.62, 0, "PAPER CRYPTO SETTLED LOSS Bitcoin Up or Down [DOWN] -$9.62"},
      {"paper", "0.5", true, "VOID", -0.12, 9.50, "PAPER CRYPTO SETTLED VOID Bitcoin Up or Down [UP] -$0.12"},
      {"paper", "0.5", false, "VOID", -0.12, 9.50, "PAPER CRYPTO SETTLED VOID Bitcoin Up or Down [DOWN] -$0.12"},
      {"paper", "0", false, "WIN", 0.38, 10.00, "PAPER CRYPTO SETTLED WIN Bitcoin Up or Down [DOWN] +$0.38"},
      {"paper", "\"0\"", true, "LOSS", -9.62, 0, "PAPER CRYPTO SETTLED LOSS Bitcoin Up or Down [UP] -$9.62"},
      {"live", "0", true, "LOSS", -9.62, 0, "CRYPTO SETTLED LOSS Bitcoin Up or Down [UP] -$9.62"},
      {"live", "0.5", false, "VOID", -0.12, 0, "CRYPTO SETTLED VOID Bitcoin Up or Down [DOWN] -$0.12"},
      {"live", "0", false, "WIN", 0.38, 0, "CRYPTO SETTLED WIN Bitcoin Up or Down [DOWN] +$0.38"},
  };
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // A value unlike any other here, so that a settlement touching the live balance would be
    // noticed.
    bot->live_balance = 120.5;
  }
  int i = 0;
  for (const Case& c : cases) {
    // Every case gets its own slug because the settled bets of earlier cases stay in the bot.
    const std::string slug = "settle-" + std::to_string(i++);
    SCOPED_TRACE(slug + " " + c.mode);
    const bool paper = std::string(c.mode) == "paper";
    Put(slug, OpenBet(c.mode, c.long_side));
    ex.SetSettlement(slug, c.settlement);
    // The balances add up over the cases, so each one is checked by its change.
    double cash0, day_paper0, day_live0;
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      cash0 = bot->paper_cash;
      day_paper0 = bot->day_paper;
      day_live0 = bot->day_live;
    }
    const std::string log0 = Log();

    vq::SettleBets(*bot);

    vq::Bet b = BetOf(slug);
    EXPECT_EQ(b.result, c.result);
    EXPECT_DOUBLE_EQ(b.pnl, c.pnl);
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      EXPECT_NEAR(bot->paper_cash - cash0, c.paid, 1e-9);
      EXPECT_NEAR(bot->day_paper - day_paper0, paper ? c.pnl : 0, 1e-9);
      // Each mode has its own day profit; a paper result must leave the live one as it was, and
      // the other way round.
      EXPECT_NEAR(bot->day_live - day_live0, paper ? 0 : c.pnl, 1e-9);
      EXPECT_EQ(bot->live_balance, 120.5);
    }
    // Exactly one line is added per settlement. Live lines have no prefix, paper lines begin with
    // PAPER.
    EXPECT_EQ(Log(), log0 + kStamp + c.line + "\n");
    // The settlement is in the state file at once.
    std::string state = vqtest::ReadFile("data/vq_state.json");
    EXPECT_NE(state.find("\"" + slug + "\":{\"cost\":9.62,"), std::string::npos);
    EXPECT_NE(state.find(std::string("\"result\":\"") + c.result + "\",\"title\""), std::string::npos);

    // Settled once: a later pass books nothing more.
    const size_t reads = ex.Count("settlement");
    vq::SettleBets(*bot);
    // An unchanged read count shows that a settled bet is not even looked up again.
    EXPECT_EQ(ex.Count("settlement"), reads);
  }
  // The state file's exact form for the first bet.
  EXPECT_NE(vqtest::ReadFile("data/vq_state.json")
                .find("\"settle-0\":{\"cost\":9.62,\"end\":1765731114.25,\"engine\":\"CRYPTO\","
                      "\"fee\":0.12,\"filled\":10.0,\"long\":true,\"mode\":\"paper\",\"pick\":\"UP\","
                      "\"pnl\":0.38,\"price\":0.95,\"result\":\"WIN\",\"title\":\"Bitcoin Up or Down\","
                      "\"ts\":1765730334.25}"),
            std::string::npos);
}

TEST_F(Settlement, ALiveWinCountsForTheDayButLeavesTheBalanceToTheExchange) {
  Put("live-win", OpenBet("live", true));
  ex.SetSettlement("live-win", "1");
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->live_balance = 120.5;
  }
  vq::SettleBets(*bot);
  EXPECT_EQ(BetOf("live-win").result, "WIN");
  // Taken only after BetOf has returned: BetOf locks the same mutex, and a std::mutex locked twice
  // by one thread would hang the test.
  std::lock_guard<std::mutex> g(bot->state_lock);
  // The full result counts for the live day, 10.00 - 9.62, although no balance in the bot moves.
  EXPECT_DOUBLE_EQ(bot->day_live, 0.38);
  EXPECT_EQ(bot->day_paper, 0);
  EXPECT_EQ(bot->live_balance, 120.5);
  EXPECT_EQ(bot->paper_cash, 500);
  EXPECT_EQ(bot->log_tail.back(), kStamp + "CRYPTO SETTLED WIN Bitcoin Up or Down [UP] +$0.38");
}

// Three ways of having no result: not found, an explicit null and a server error. None of them may
// count as a loss or close the bet.
TEST_F(Settlement, UnsettledOrUnreadableMarketsStayOpenAndAreTriedAgain) {
  Put("a-not-yet", OpenBet("paper", true));      // 404 until it settles
  Put("b-null", OpenBet("paper", true));         // "settlement": null
  Put("c-broken", OpenBet("paper", true));       // the read fails
  ex.SetMarket("a-not-yet", vqtest::FakeMarket{});
  ex.SetSettlement("b-null", "null");
  ex.SetAnswer("GET", "/v1/markets/c-broken/settlement", 500, "{}");
  vq::SettleBets(*bot);
  vq::SettleBets(*bot);
  for (const char* slug : {"a-not-yet", "b-null", "c-broken"}) EXPECT_EQ(BetOf(slug).result, "");
  // Two passes over three open bets; one bet's failed read does not keep the others from being
  // read.
  EXPECT_EQ(ex.Count("settlement"), 6u);
  // Nothing was booked, so not even the log file has been created.
  EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt"));

  ex.SetSettlement("a-not-yet", "1");
  vq::SettleBets(*bot);
  EXPECT_EQ(BetOf("a-not-yet").result, "WIN");
}

//-----------------------------------------------------------------------------
// [SECTION] When a bet is due, races with a paper reset, markers
//-----------------------------------------------------------------------------

TEST_F(Settlement, ABetIsReadOnlyOnceItsEndIsMoreThanAMinutePast) {
  // 59 s past the end is too early, and the exchange is not asked at all even though it already
  // has an answer. Two seconds later the bet is 61 s past and is read.
  Put("window", OpenBet("paper", true, kT0 - 59));
  ex.SetSettlement("window", "1");
  vq::SettleBets(*bot);
  EXPECT_EQ(ex.Count("settlement"), 0u);
  EXPECT_EQ(BetOf("window").result, "");
  g_now = kT0 + 2;  // 61 s past the end
  vq::SettleBets(*bot);
  EXPECT_EQ(ex.Count("settlement"), 1u);
  EXPECT_EQ(BetOf("window").result, "WIN");

  // The sports engines store end 0: due from the moment of purchase.
  Put("game", OpenBet("paper", true, 0));
  ex.SetSettlement("game", "0");
  vq::SettleBets(*bot);
  EXPECT_EQ(BetOf("game").result, "LOSS");
}

TEST_F(Settlement, ABetRemovedByAPaperResetDuringTheReadIsSkipped) {
  Put("reset-race", OpenBet("paper", true));
  ex.SetSettlement("reset-race", "1");
  // The reset lands while the settlement read is on the wire.
  ex.OnRequest([this](const std::string& route, const httplib::Request&) {
    if (route == "settlement") vq::ResetPaper(*bot);
  });
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Differs from the starting 500, so the check below shows that the reset really happened.
    bot->paper_cash = 321;
  }
  vq::SettleBets(*bot);
  EXPECT_EQ(ex.Count("settlement"), 1u);
  EXPECT_FALSE(Has("reset-race"));
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Paying the win after the reset would have left 510.
    EXPECT_EQ(bot->paper_cash, 500);  // paper_start, no winnings paid
    EXPECT_EQ(bot->day_paper, 0);
  }
  EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt"));
  // The file shows the reset state: no bets, both day profits at 0 and the starting cash.
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"),
            "{\"bets\":{},\"day\":\"\",\"day_live\":0.0,\"day_paper\":0.0,\"paper_cash\":500.0,"
            "\"parlays\":{}}");
}

TEST_F(Settlement, ExpiredNoFillMarkersGoOnEveryPass) {
  // A marker is a Bet with only retry_at set. SettleBets removes it once that time has passed and
  // never asks the exchange about it.
  vq::Bet expired;
  expired.retry_at = kT0 - 1;
  vq::Bet waiting;
  waiting.retry_at = kT0 + 30;
  Put("marker-expired", expired);
  Put("marker-waiting", waiting);
  // An open bet has to survive the clean-up even though it is not due for another 11 minutes.
  Put("open-later", OpenBet("paper", true, kT0 + 600));  // not due
  vq::SettleBets(*bot);
  EXPECT_EQ(ex.Count("settlement"), 0u);
  EXPECT_FALSE(Has("marker-expired"));
  EXPECT_TRUE(Has("marker-waiting"));
  EXPECT_TRUE(Has("open-later"));
  // One second past the waiting marker's time.
  g_now = kT0 + 31;
  vq::SettleBets(*bot);
  EXPECT_FALSE(Has("marker-waiting"));
  EXPECT_TRUE(Has("open-later"));
}

//-----------------------------------------------------------------------------
// [SECTION] Daily ledger
//-----------------------------------------------------------------------------

TEST_F(Settlement, TheDayProfitSurvivesARestartAndResetsAtMidnight) {
  g_now = 1765756770;  // 2025-12-14 23:59:30 UTC
  // Sets the day before anything is booked, so that the later calls have a date to compare with.
  vq::RollDay(*bot);
  Put("late-loss", OpenBet("paper", false));
  Put("late-live", OpenBet("live", false));
  ex.SetSettlement("late-loss", "1");
  // Both bets are on DOWN and the market settles for the long side, so each mode loses 9.62.
  ex.SetSettlement("late-live", "1");
  vq::SettleBets(*bot);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->day, "2025-12-14");
    EXPECT_DOUBLE_EQ(bot->day_paper, -9.62);
    EXPECT_DOUBLE_EQ(bot->day_live, -9.62);
  }

  // A restart on the same day keeps the day's profits.
  bot = std::make_unique<vq::Bot>(ks, settings);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Called with the state lock held, whereas RollDay is called without it.
    vq::LoadState(*bot);
  }
  // 23:59:50, still the same day: RollDay has to leave the loaded figures alone.
  g_now = 1765756770 + 20;
  vq::RollDay(*bot);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->day, "2025-12-14");
    EXPECT_DOUBLE_EQ(bot->day_paper, -9.62);
    EXPECT_DOUBLE_EQ(bot->day_live, -9.62);
  }

  // Midnight: both day profits start again at 0, saved at once.
  g_now = 1765756770 + 31;
  vq::RollDay(*bot);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->day, "2025-12-15");
    EXPECT_EQ(bot->day_paper, 0);
    EXPECT_EQ(bot->day_live, 0);
  }
  // No settlement follows the roll-over, so RollDay itself must have saved the file. Otherwise a
  // restart would bring back yesterday's losses.
  EXPECT_NE(vqtest::ReadFile("data/vq_state.json").find(
                "\"day\":\"2025-12-15\",\"day_live\":0.0,\"day_paper\":0.0,"),
            std::string::npos);
}

TEST_F(Settlement, TheDailyLossLimitStopsTheModeThatLost) {
  // The limit is a positive amount and reaching it is enough: with a limit of 30, -29.99 may still
  // trade and -30.00 may not. The modes are judged apart, so a live profit of 5 does not make up
  // for a paper loss of 10.
  struct Case {
    double day_paper, day_live, day_stop;
    bool paper_allowed, live_allowed;
  };
  const Case cases[] = {
      {-29.99, 0, 30, true, true},  {-30.00, 0, 30, false, true}, {-45, 0, 30, false, true},
      {0, -30.00, 30, true, false}, {-10, 5, 10, false, true},    {12, -9.99, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.day_paper << " " << c.day_live << " " << c.day_stop);
    // Changed on a bot that already exists; the new limit applies from the next question on.
    settings.day_stop = c.day_stop;
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->day_paper = c.day_paper;
      bot->day_live = c.day_live;
    }
    EXPECT_EQ(vq::TradingAllowedToday(*bot, "paper"), c.paper_allowed);
    EXPECT_EQ(vq::TradingAllowedToday(*bot, "live"), c.live_allowed);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] One paper bet from purchase to equity point
//-----------------------------------------------------------------------------

TEST_F(Settlement, APaperBetFromPurchaseToSettlementInEveryFile) {
  vq::RollDay(*bot);
  vqtest::FakeMarket m;
  m.fee_coefficient = 0.095;
  // More shares on offer than the bet can use. The purchase is 16 shares: 16 x 0.60 = 9.60, and
  // the fee of 0.36 brings the cost to 9.96.
  m.offers = {{"0.60", 100}};
  ex.SetMarket("btc-updown-15m-1765731600", m);
  // The market ends at 1765731600, which is 17:00:00, about six minutes after the purchase.
  ASSERT_TRUE(vq::ExecuteBet(*bot, "paper", "CRYPTO", "btc-updown-15m-1765731600",
                             "Bitcoin Up or Down", "UP", true, 0.60, 0.095, 1765731600, 0.65, 60));
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Equity counts the open bet at its cost, so buying leaves it at 500. The lock is held because
    // Equity reads the bot's cash and bets.
    vq::AppendEquityPoint("paper", vq::Equity(*bot, "paper"));  // 490.04 cash + 9.96 open
  }
  // Just past the minute that has to go by after the end.
  g_now = 1765731600 + 61;  // 17:01:01
  ex.SetSettlement("btc-updown-15m-1765731600", "1");
  vq::SettleBets(*bot);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::AppendEquityPoint("paper", vq::Equity(*bot, "paper"));  // 490.04 + 16
  }

  // The win pays 16 x $1.00: the profit is 16 - 9.96 = 6.04 and the cash 490.04 + 16 = 506.04.
  EXPECT_EQ(vqtest::ReadFile("data/vq_state.json"),
            "{\"bets\":{\"btc-updown-15m-1765731600\":{\"cost\":9.96,\"end\":1765731600.0,"
            "\"engine\":\"CRYPTO\",\"fee\":0.36,\"filled\":16.0,\"long\":true,\"mode\":\"paper\","
            "\"pick\":\"UP\",\"pnl\":6.04,\"price\":0.6,\"result\":\"WIN\","
            "\"title\":\"Bitcoin Up or Down\",\"ts\":1765731234.25}},\"day\":\"2025-12-14\","
            "\"day_live\":0.0,\"day_paper\":6.04,\"paper_cash\":506.04,\"parlays\":{}}");
  EXPECT_EQ(Log(),
            "12-14 16:53:54 PAPER CRYPTO BOUGHT Bitcoin Up or Down [UP] 16 @ 60c cost $9.96\n"
            "12-14 17:01:01 PAPER CRYPTO SETTLED WIN Bitcoin Up or Down [UP] +$6.04\n");
  // One line per point, with the time in whole seconds; 500 is written without decimals.
  EXPECT_EQ(vqtest::ReadFile("data/vq_equity_paper.csv"),
            "1765731234,500\n"
            "1765731661,506.04\n");
}

//-----------------------------------------------------------------------------
// [SECTION] An error part-way through a pass
//-----------------------------------------------------------------------------

// A wall clock that fails once when told to: the next read after the arming
// throws, as a failing call inside SettleBets would.
std::atomic<bool> g_clock_fails{false};
double FailingNow() {
  // exchange reads and clears the flag in one step, so exactly one clock read throws for each
  // arming, whichever thread makes it.
  if (g_clock_fails.exchange(false)) throw std::runtime_error("clock unreadable");
  return g_now.load();
}

TEST_F(Settlement, AnErrorPartWayKeepsWhatWasSettledAndTheRestSettlesNextPass) {
  // Four due paper bets put in out of order; every market settled for the long side.
  for (const char* slug : {"c-third", "a-first", "d-fourth", "b-second"}) {
    Put(slug, OpenBet("paper", true));
    ex.SetSettlement(slug, "1");
  }
  // The settlement reads in the order they arrive; the clock fails right
  // after the second bet's read (at its booking's log line).
  std::mutex mu;
  std::vector<std::string> reads;
  ex.OnRequest([&](const std::string& route, const httplib::Request& req) {
    if (route != "settlement") return;
    std::lock_guard<std::mutex> g(mu);
    reads.push_back(req.path);
    // Armed before the second answer is sent, so the failure falls after that read has succeeded.
    // The list only grows, so this happens once in the test.
    if (reads.size() == 2) g_clock_fails = true;
  });
  auto read_slugs = [&] {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> slugs;
    // "/v1/markets/" is 12 characters long; the slug runs from there to the next slash.
    for (const std::string& path : reads) slugs.push_back(path.substr(12, path.find('/', 12) - 12));
    return slugs;
  };
  // Replaces the clock from SetUp only now, once the bets are in place.
  vq::SetWallClock(FailingNow);

  EXPECT_THROW(vq::SettleBets(*bot), std::runtime_error);
  EXPECT_EQ(read_slugs(), (std::vector<std::string>{"a-first", "b-second"}));
  // What was booked before the error is settled and on disk; the rest is open.
  vq::Json saved = vq::Json::parse(vqtest::ReadFile("data/vq_state.json"), nullptr, false);
  if (!saved.is_object()) saved = vq::Json{{"bets", vq::Json::object()}, {"paper_cash", "nothing saved"}};
  EXPECT_EQ(saved["bets"].value("a-first", vq::Json::object()).value("result", "not saved"), "WIN");
  EXPECT_EQ(saved["bets"].value("b-second", vq::Json::object()).value("result", "not saved"), "WIN");
  EXPECT_EQ(saved["bets"].value("c-third", vq::Json::object()).value("result", "not saved"), "");
  EXPECT_EQ(saved["bets"].value("d-fourth", vq::Json::object()).value("result", "not saved"), "");
  // 500 + 2 x 10: the second win is paid and saved although the error came before its log line
  // could be written.
  EXPECT_EQ(saved["paper_cash"], 520.0);
  // Only the first bet has its line, since the stamp of the second needed the clock that failed.
  EXPECT_EQ(Log(), kStamp + "PAPER CRYPTO SETTLED WIN Bitcoin Up or Down [UP] +$0.38\n");

  // The next pass settles the other two, and books the first two no more.
  vq::SettleBets(*bot);
  // The list covers both passes, so a bet read again would appear twice.
  EXPECT_EQ(read_slugs(), (std::vector<std::string>{"a-first", "b-second", "c-third", "d-fourth"}));
  for (const char* slug : {"a-first", "b-second", "c-third", "d-fourth"}) EXPECT_EQ(BetOf(slug).result, "WIN");
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Payments of whole dollars add up exactly: 500 + 4 x 10. The day profit below is a sum of
    // 0.38s and needs a tolerance.
    EXPECT_EQ(bot->paper_cash, 540.0);
    EXPECT_NEAR(bot->day_paper, 4 * 0.38, 1e-9);
  }
  EXPECT_EQ(vq::Json::parse(vqtest::ReadFile("data/vq_state.json"))["paper_cash"], 540.0);
  // The handler refers to local variables of this test, while the exchange belongs to the fixture
  // and outlives them, so it is removed before they go.
  ex.OnRequest(nullptr);
}

}  // namespace
