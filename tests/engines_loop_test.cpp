// The engines inside the Bot's real worker loops: the rules come sealed from
// the maker's service (a velquor-vendor process), the exchange and the price
// feed are loopback servers, and the loops run with a short pause unit. A
// paper Bot opens a favorites, a closer and a crypto bet and publishes the
// board and the crypto table; malformed data then gives the loops' error
// lines; a live Bot buys a parlay and settles it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/crypto.h"
#include "engines/parlay.h"
#include "exchange/exchange_index.h"
#include "store/ledger.h"
#include "update/identity.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/fake_feed.h"
#include "support/test_util.h"

using vq::Json;
using vqtest::FakeMarket;
using vqtest::Level;

namespace {

const double k1400 = vqtest::Utc(2025, 6, 1, 14, 0, 0);
const double kNow = k1400 + 13 * 60;  // 2 minutes before the 15m window ends

const char* kRules = R"({
  "sports": [["nba", "NBA"]], "block": ["nba-summer"],
  "max_spread": 0.03, "slip": 0.01, "retry_s": 60,
  "fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.90}],
  "fav_max_open": 4,
  "closer": {"sports": {"NBA": [130, 170]}, "lo": 0.92, "hi": 0.97, "max_open": 3},
  "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 0.02},
  "crypto": {"coins": {"btc": "BTC-USD", "xrp": "XRP-USD"},
             "rules": {"15m": {"step": 15, "a": 0.5, "b": 3}},
             "z": 0, "lo": 0.5, "hi": 0.97, "max_open": 4, "vol_cap": 2.5, "slip": 0.02,
             "retry_s": 10}
})";

template <typename F>
bool WaitFor(F done, int ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool HasLine(const std::string& line) {
  std::vector<std::string> lines = vqtest::LogMessages();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct LoopFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  vqtest::FakeExchange ex;
  vqtest::FakeFeed feed;
  vqtest::VendorService vendor;
  std::mutex mu;
  int quote_polls = 0;

  void SetUp() override {
    vqtest::UseTestClock(kNow);
    // The request-for-quote side of the exchange: one combination, one quote.
    ex.Route("POST", "/v1/combos", "combos", true, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"combo":{"id":"combo-7"}})", "application/json");
    });
    ex.Route("POST", "/v1/rfqs", "rfqs", true, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"rfqId":"rfq-7"})", "application/json");
    });
    ex.Route("GET", "/v1/rfqs/quotes", "quotes", true, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      ++quote_polls;
      res.set_content(R"({"quotes":[{"id":"q-7","buyPrice":"0.68","buyQtyDecimal":"7","status":"QUOTE_STATUS_ACTIVE"}]})",
                      "application/json");
    });
    ex.Route("PUT", R"(/v1/rfqs/([^/]+)/quotes/([^/]+)/accept)", "accept", true,
             [this](const httplib::Request&, httplib::Response& res) {
               ex.SetPosition("combo-7", 7, 4.87);
               ex.SetBuyingPower(ex.BuyingPower() - 4.87);
               res.set_content("{}", "application/json");
             });
    ex.Start();
    feed.Start();
    ASSERT_TRUE(vendor.Start(tmp / "vendor"));
    // The service reloads its rules file when it changes.
    vqtest::WriteFile(tmp / "vendor/rules.json.new", kRules);
    ASSERT_EQ(std::rename((tmp / "vendor/rules.json.new").c_str(), (tmp / "vendor/rules.json").c_str()), 0);

    // Two live games: one in the favorites band, one in the closer window; a
    // third in a blocked series.
    SetGames(false);
    SetBook("lal-bos", "0.80", "0.78");
    SetBook("mia-nyk", "0.93", "0.92");
    SetBook("chi-det", "0.85", "0.83");
    // The crypto window: BTC's market with a price to beat; XRP's event unknown.
    const std::string event = vq::CryptoEventSlug("btc", "15m", k1400);
    ex.SetAnswer("GET", vq::exchange_index::EventBySlugPath(event), 200,
                 vqtest::CryptoEventDoc("btc-15m-1400", "100", 0.02));
    SetBook("btc-15m-1400", "0.60", "0.38");
    feed.SetSpot("BTC-USD", "101");
    feed.SetCloses("BTC-USD", vqtest::SwingCloses(100, 100, 0.001, 0.001, 0));
    feed.SetSpot("XRP-USD", "0.52");
    feed.SetCloses("XRP-USD", vqtest::SwingCloses(100, 0.5, 0.001, 0.001, 0));

    auto& steps = vq::Steps();
    steps.pause_unit = std::chrono::milliseconds(10);
    vq::SetParlayTimings({0.02, 0.1, 0.5, 0.05});
  }
  void TearDown() override {
    vq::ResetSteps();
    vq::ResetParlayTimings();
    vq::SetWallClock(nullptr);
    vendor.Stop();
    vq::SetVendorBaseUrl("");
  }

  void SetBook(const std::string& slug, const std::string& offer, const std::string& bid) {
    FakeMarket m;
    m.fee_coefficient = 0.02;
    m.offers = {Level{offer, 100}};
    m.bids = {Level{bid, 100}};
    ex.SetMarket(slug, m);
  }
  // The live-event page; `with_chi` adds a second favorites game for the parlay.
  void SetGames(bool with_chi, const std::string& extra_event = "") {
    std::vector<Json> events = {
        vqtest::GameEvent("nba-2025", kNow - 70 * 60, "Q3", "Lakers vs Celtics",
                          {vqtest::Moneyline("lal-bos", "Lakers", "Celtics")}),
        vqtest::GameEvent("nba-2025", kNow - 140 * 60, "Q4", "Heat vs Knicks",
                          {vqtest::Moneyline("mia-nyk", "Heat", "Knicks")}),
        vqtest::GameEvent("nba-summer-league", kNow - 70 * 60, "Q2", "Summer",
                          {vqtest::Moneyline("summer", "A", "B")}),
    };
    if (with_chi)
      events.push_back(vqtest::GameEvent("nba-2025", kNow - 80 * 60, "Q3", "Bulls vs Pistons",
                                         {vqtest::Moneyline("chi-det", "Bulls", "Pistons")}));
    std::string page = vqtest::EventsPage(events);
    if (!extra_event.empty()) page = page.substr(0, page.size() - 2) + "," + extra_event + "]}";
    ex.SetAnswer("GET", vqtest::LiveEventsTarget(0), 200, page);
  }
};

}  // namespace

TEST_F(LoopFixture, PaperBotTradesAllThreeEnginesAndLogsLoopErrors) {
  settings.real_money = false;
  vq::Bot bot(keys, settings);
  bot.Start();

  const std::vector<std::string> bought = {
      "PAPER FAVORITES BOUGHT Lakers vs Celtics [Lakers] 12 @ 80c cost $9.64",
      "PAPER CLOSER BOUGHT Heat vs Knicks [Heat] 10 @ 93c cost $9.31",
      "PAPER CRYPTO BOUGHT BTC 15m [UP] 16 @ 60c cost $9.68",
  };
  EXPECT_TRUE(WaitFor([&] {
    return std::all_of(bought.begin(), bought.end(), [](const std::string& l) { return HasLine(l); });
  })) << "log:\n" << vqtest::ReadFile("data/vq_log.txt");
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(bot.state_lock);
    return !bot.crypto_rows.empty() && bot.crypto_rows[0].holding == "UP" && bot.games.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    EXPECT_TRUE(bot.rules_loaded);
    EXPECT_EQ(bot.rules_status, "");
    ASSERT_EQ(bot.games.size(), 2u);
    EXPECT_EQ(bot.games[0].slug, "lal-bos");
    EXPECT_EQ(bot.games[0].leader, "Lakers");
    EXPECT_DOUBLE_EQ(bot.games[0].leader_price, 0.80);
    EXPECT_EQ(bot.games[0].period, "Q3");
    EXPECT_DOUBLE_EQ(bot.games[0].mins, 70);
    EXPECT_EQ(bot.games[1].slug, "mia-nyk");
    EXPECT_EQ(bot.games[1].leader, "Heat");
    ASSERT_EQ(bot.crypto_rows.size(), 2u);
    EXPECT_EQ(bot.crypto_rows[0].coin, "BTC");
    EXPECT_EQ(bot.crypto_rows[0].window, "15m");
    EXPECT_DOUBLE_EQ(bot.crypto_rows[0].minutes_left, 2);
    EXPECT_DOUBLE_EQ(bot.crypto_rows[0].up_price, 0.60);
    EXPECT_DOUBLE_EQ(bot.crypto_rows[0].down_price, 0.62);
    EXPECT_EQ(bot.crypto_rows[1].coin, "XRP");
    EXPECT_EQ(bot.crypto_rows[1].up_price, -1);
    EXPECT_EQ(bot.bets.at("lal-bos").engine, "FAVORITES");
    EXPECT_EQ(bot.bets.at("mia-nyk").engine, "CLOSER");
    EXPECT_EQ(bot.bets.at("btc-15m-1400").engine, "CRYPTO");
    EXPECT_DOUBLE_EQ(bot.bets.at("btc-15m-1400").end, k1400 + 900);
    EXPECT_EQ(bot.bets.count("summer"), 0u);
    EXPECT_EQ(bot.bets.size(), 3u);
  }
  EXPECT_TRUE(ex.Orders().empty());

  // Malformed data now: an event that is not an object, and XRP's event
  // whose "markets" is a number. Each ends its loop's pass with one line.
  SetGames(false, "42");
  ex.SetAnswer("GET",
               vq::exchange_index::EventBySlugPath(vq::CryptoEventSlug("xrp", "15m", k1400)), 200,
               R"({"markets": 5})");
  EXPECT_TRUE(WaitFor([] {
    return HasLine("error: [json.exception.type_error.306] cannot use value() with number") &&
           HasLine("crypto error: [json.exception.type_error.304] cannot use at() with number");
  })) << vqtest::ReadFile("data/vq_log.txt");
  {
    // The board and the table keep the rows of the last completed passes.
    std::lock_guard<std::mutex> g(bot.state_lock);
    EXPECT_EQ(bot.games.size(), 2u);
    EXPECT_EQ(bot.crypto_rows.size(), 2u);
  }
  bot.Stop();

  // Each bet was bought once; the ledger is on disk.
  std::vector<std::string> lines = vqtest::LogMessages();
  for (const std::string& l : bought) EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l;
  const Json state = Json::parse(vqtest::ReadFile(vq::StatePath()));
  EXPECT_EQ(state.at("bets").size(), 3u);
}

TEST_F(LoopFixture, LiveBotBuysAParlayAndSettlesIt) {
  ex.InstallKey(keys);
  ex.SetBuyingPower(100);
  settings.real_money = true;
  settings.favorites = false;
  settings.closer = false;
  settings.crypto = false;
  settings.parlay = true;
  settings.bet = 10;
  SetGames(true);

  vq::Bot bot(keys, settings);
  bot.Start();
  EXPECT_TRUE(WaitFor([] { return HasLine("PARLAY BOUGHT [Bulls + Lakers] 7 @ 68c cost $4.87"); }))
      << vqtest::ReadFile("data/vq_log.txt");
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    ASSERT_EQ(bot.parlays.count("combo-7"), 1u);
    EXPECT_EQ(bot.parlays["combo-7"].legs.size(), 2u);
    EXPECT_EQ(bot.parlays["combo-7"].legs[0].slug, "chi-det");
    EXPECT_DOUBLE_EQ(bot.live_balance, 100 - 4.87);
    EXPECT_EQ(bot.games.size(), 3u);
  }

  ex.SetSettlement("chi-det", "1");
  ex.SetSettlement("lal-bos", "1");
  EXPECT_TRUE(WaitFor([] { return HasLine("PARLAY SETTLED WIN 2 legs +$2.13"); }))
      << vqtest::ReadFile("data/vq_log.txt");
  bot.Stop();

  EXPECT_EQ(ex.Count("combos"), 1u);
  EXPECT_TRUE(ex.Orders().empty());
  EXPECT_TRUE(ex.Rejections().empty());
  std::lock_guard<std::mutex> g(bot.state_lock);
  EXPECT_EQ(bot.parlays["combo-7"].result, "WIN");
  EXPECT_NEAR(bot.day_live, 2.13, 1e-9);
}
