// Favorites and closer engines against the loopback exchange: the board rows,
// the chosen side, the bands, the closer window, the caps per mode, the limit
// price (seen exactly in the live order's price text), the no-fill rest, and
// the errors that end a pass.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/sports.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"

using vq::Json;
using vqtest::FakeMarket;
using vqtest::Level;

namespace {

// Every start time, retry time and seeded bet is counted from this instant, so minutes into a game
// come out exactly and do not depend on when the tests run.
const double kNow = vqtest::Utc(2025, 6, 1, 20, 0, 0);

// The windows do not overlap: at 70 minutes a game can match favorites alone, at 140 the closer
// alone. Tests that need both engines to want the same game replace the band.
const char* kRules = R"({
  "sports": [["nba", "NBA"]],
  "max_spread": 0.03, "slip": 0.01, "retry_s": 60,
  "fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.90}],
  "fav_max_open": 4,
  "closer": {"sports": {"NBA": [130, 170]}, "lo": 0.92, "hi": 0.97, "max_open": 3}
})";

// The bot works on the fixture's keys and settings: tests flip switches after the bot is built and
// expect the next pass to follow them. Both are declared before the bot, so they are destroyed
// after it.
struct SportsFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  vqtest::FakeExchange ex;
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    vqtest::UseTestClock(kNow);
    ex.Start();
    ex.InstallKey(keys);
    ex.SetBuyingPower(1000);
    settings.real_money = true;  // live: every limit shows in the order's price text
    NewBot(Json::parse(kRules));
  }
  void TearDown() override { vq::SetWallClock(nullptr); }

  // A new bot starts without bets or board, but the fake exchange keeps the orders it has seen.
  // Tests that build a bot per case therefore also use a new slug per case.
  void NewBot(const Json& rules) {
    bot = std::make_unique<vq::Bot>(keys, settings);
    vqtest::InstallRules(*bot, rules);
  }
  // One live game on the first page: market `slug`, started `mins` ago, with
  // one offer and one bid (empty text: none), price texts with three decimals.
  void Game(const std::string& slug, double mins, const std::string& offer, const std::string& bid,
            const std::string& period = "Q3") {
    // The start is counted back from kNow and not from the test clock: 70 minutes gives kNow -
    // 4200 s. When a test moves the clock forward, the game ages with it.
    ex.SetAnswer("GET", vqtest::LiveEventsTarget(0), 200,
                 vqtest::EventsPage({vqtest::GameEvent("nba-2025", kNow - mins * 60, period,
                                                       "Lakers vs Celtics",
                                                       {vqtest::Moneyline(slug, "Lakers", "Celtics")})}));
    FakeMarket m;
    m.fee_coefficient = 0.02;
    if (!offer.empty()) m.offers = {Level{offer, 100}};
    if (!bid.empty()) m.bids = {Level{bid, 100}};
    ex.SetMarket(slug, m);
  }
  std::vector<vqtest::FakeOrder> OrdersFor(const std::string& slug) {
    std::vector<vqtest::FakeOrder> out;
    for (const auto& o : ex.Orders())
      if (o.slug == slug) out.push_back(o);
    return out;
  }
  // The board is copied under the bot's state lock, so the caller can look at the rows without
  // holding it.
  std::vector<vq::GameRow> Board() {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->games;
  }
  // An entry does not by itself mean a position: a refused order leaves one with nothing filled.
  // Tests that care must also look at the filled amount.
  std::optional<vq::Bet> BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    auto it = bot->bets.find(slug);
    if (it == bot->bets.end()) return std::nullopt;
    return it->second;
  }
  // An empty result makes the bet open, a text such as "WIN" makes it settled. The filled amount
  // is above zero, so the entry stands for a held bet and not for a no-fill marker. An existing
  // entry for the slug is overwritten.
  void Seed(const std::string& slug, const std::string& engine, const std::string& mode,
            const std::string& result = "") {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::Bet b;
    b.engine = engine;
    b.mode = mode;
    b.title = "seeded";
    b.pick = "X";
    b.filled = 5;
    b.cost = 4;
    b.price = 0.8;
    b.result = result;
    b.ts = kNow - 600;
    bot->bets[slug] = b;
  }
};

}  // namespace

// The limit is price plus slip, held just under hi and cut down to the cent, but never below the
// price itself. For 0.895 the sum 0.905 is over 0.90, so the ceiling decides. Sums such as 0.62 +
// 0.01 may land a hair under the cent in binary; the 1e-6 keeps the cut from losing a whole cent
// there.
TEST(SportsLimitPrice, SlipUnderTheCeilingFlooredToTheCent) {
  struct Case {
    double price, slip, hi, want;
  } cases[] = {
      {0.80, 0.01, 0.90, 0.81},
      {0.895, 0.01, 0.90, 0.90},   // 0.899999999 floors to 0.90 with the 1e-6
      {0.80, 0.01, 0.805, 0.80},   // 0.804999999 floors to 0.80
      {0.893, 0.0, 0.90, 0.893},   // 0.89 would be below the price
      {0.62, 0.01, 0.70, 0.63},
      {0.93, 0.01, 0.97, 0.94},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(vq::SportsLimitPrice(c.price, c.slip, c.hi), c.want)
        << c.price << " slip " << c.slip << " hi " << c.hi;
}

TEST_F(SportsFixture, BoardSideBandsCloserAndLimitAsOneTable) {
  struct Case {
    const char* name;
    double mins;
    const char* offer;  // long ask text ("" none)
    const char* bid;    // best bid text ("" none): short ask = 1 - bid
    const char* rules_patch;  // merged over the base rules
    const char* leader;
    double leader_price;
    const char* engine;      // "" no order
    bool long_side;
    // A bet on the short side is written as one minus its limit. With bid 0.380 the short ask is
    // 0.62, the slip makes it 0.63, and the order carries 0.370.
    const char* price_text;  // the order's limit, written for the long side
  };
  // The board and the bet use different prices. With offer 0.400 and bid 0.380 the board shows the
  // short side at 1 - 0.400 = 0.60, while the bet looks at the short ask 1 - 0.380 = 0.62. Both
  // asks must exist and the spread must be within max_spread before anything is bought. Lower
  // bounds are included, upper bounds are not, and a band's hi may also be given as text.
  const Case cases[] = {
      {"spread 0.02 buys long at 0.81", 70, "0.800", "0.780", "{}", "Lakers", 0.80, "FAVORITES", true, "0.810"},
      {"spread 0.04 buys nothing", 70, "0.800", "0.760", "{}", "Lakers", 0.80, "", true, ""},
      {"no long ask: leader from 1 - short ask, no bet", 70, "", "0.700", "{}", "Lakers", 0.70, "", true, ""},
      {"no bid: one side only, no bet", 70, "0.800", "", "{}", "Lakers", 0.80, "", true, ""},
      {"board shows the short side, the bet takes the higher ask", 70, "0.400", "0.380",
       R"({"fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.60, "hi": 0.70}]})",
       "Celtics", 0.60, "FAVORITES", false, "0.370"},
      {"equal asks go long", 70, "0.510", "0.490",
       R"({"fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.50, "hi": 0.60}]})",
       "Lakers", 0.51, "FAVORITES", true, "0.520"},
      {"price at lo qualifies", 70, "0.780", "0.760", "{}", "Lakers", 0.78, "FAVORITES", true, "0.790"},
      {"price at hi does not", 70, "0.900", "0.880", "{}", "Lakers", 0.90, "", true, ""},
      {"minutes at min_minutes qualify", 60, "0.800", "0.780", "{}", "Lakers", 0.80, "FAVORITES", true, "0.810"},
      {"minutes at max_minutes do not", 110, "0.800", "0.780", "{}", "Lakers", 0.80, "", true, ""},
      {"another sport's band does not apply", 70, "0.800", "0.780",
       R"({"fav": [{"sport": "NFL", "min_minutes": 0, "max_minutes": 300, "lo": 0.5, "hi": 0.99}]})",
       "Lakers", 0.80, "", true, ""},
      {"0.895 with slip 0.01 under 0.90 gives 0.90", 70, "0.895", "0.875", "{}", "Lakers", 0.895, "FAVORITES", true, "0.900"},
      {"0.80 under hi 0.805 gives 0.80", 70, "0.800", "0.780",
       R"({"fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.805}]})",
       "Lakers", 0.80, "FAVORITES", true, "0.800"},
      {"0.893 with slip 0 stays 0.893", 70, "0.893", "0.877", R"({"slip": 0})", "Lakers", 0.893, "FAVORITES", true, "0.893"},
      {"second band matches when the first does not", 120, "0.850", "0.830",
       R"({"fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.90},
                   {"sport": "NBA", "min_minutes": 110, "max_minutes": 130, "lo": 0.82, "hi": "0.91"}]})",
       "Lakers", 0.85, "FAVORITES", true, "0.860"},
      {"closer inside its window", 140, "0.930", "0.920", "{}", "Lakers", 0.93, "CLOSER", true, "0.940"},
      {"closer at its end minute does not", 170, "0.930", "0.920", "{}", "Lakers", 0.93, "", true, ""},
      {"closer at its hi does not", 140, "0.970", "0.960", "{}", "Lakers", 0.97, "", true, ""},
      {"closer for a sport it does not list", 140, "0.930", "0.920",
       R"({"closer": {"sports": {"NBA": null, "NFL": [0, 300]}, "lo": 0.5, "hi": 0.99}})", "Lakers", 0.93, "", true, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange remembers orders from earlier rows, so a slug of its own lets each row count
    // just its own.
    const std::string slug = "game-" + std::to_string(i++);
    Json rules = Json::parse(kRules);
    // A merge patch joins objects key by key, replaces arrays whole and removes keys set to null.
    // A patched "fav" therefore drops the base band, and "NBA": null takes that sport out of the
    // closer while its other parameters stay.
    rules.merge_patch(Json::parse(c.rules_patch));
    NewBot(rules);
    Game(slug, c.mins, c.offer, c.bid);
    vq::RunSportsEngines(*bot, "live");

    std::vector<vq::GameRow> board = Board();
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0].slug, slug);
    EXPECT_EQ(board[0].sport, "NBA");
    EXPECT_EQ(board[0].title, "Lakers vs Celtics");
    EXPECT_EQ(board[0].period, "Q3");
    EXPECT_EQ(board[0].leader, c.leader);
    // The leader's price can be the result of a subtraction from 1, which is not exact in binary,
    // hence the tolerance.
    EXPECT_NEAR(board[0].leader_price, c.leader_price, 1e-12);
    EXPECT_DOUBLE_EQ(board[0].mins, c.mins);

    std::vector<vqtest::FakeOrder> orders = OrdersFor(slug);
    std::optional<vq::Bet> bet = BetOf(slug);
    // A game that is passed over must leave no entry either, since an entry for its slug could
    // block it in later passes. The board row checked above is there all the same.
    if (std::string(c.engine).empty()) {
      EXPECT_TRUE(orders.empty());
      EXPECT_FALSE(bet.has_value());
      continue;
    }
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].price_text, c.price_text);
    EXPECT_EQ(orders[0].long_side, c.long_side);
    ASSERT_TRUE(bet.has_value());
    EXPECT_EQ(bet->engine, c.engine);
    EXPECT_EQ(bet->mode, "live");
    EXPECT_EQ(bet->long_side, c.long_side);
    EXPECT_EQ(bet->pick, c.long_side ? "Lakers" : "Celtics");
    EXPECT_EQ(bet->title, "Lakers vs Celtics");
    EXPECT_GT(bet->filled, 0);
    EXPECT_EQ(bet->end, 0);
  }
}

TEST_F(SportsFixture, CapsCountOnlyOpenBetsOfTheCurrentModeAndEngine) {
  // A game inside both a favorites band and the closer window.
  Json rules = Json::parse(kRules);
  // The single band now covers the closer's minutes and prices, and each engine may hold one open
  // bet. Favorites comes first, so the closer gets the game just when favorites is at its cap.
  rules.merge_patch(Json::parse(R"({"fav_max_open": 1, "closer": {"max_open": 1},
      "fav": [{"sport": "NBA", "min_minutes": 130, "max_minutes": 170, "lo": 0.90, "hi": 0.97}]})"));
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> seeded;  // slug, engine, mode, result
    const char* engine;
  } cases[] = {
      {"nothing open: favorites", {}, "FAVORITES"},
      {"paper favorites do not count in live", {{"o1", "FAVORITES", "paper", ""}}, "FAVORITES"},
      {"settled favorites do not count", {{"o1", "FAVORITES", "live", "WIN"}}, "FAVORITES"},
      {"favorites cap reached: the closer takes it", {{"o1", "FAVORITES", "live", ""}}, "CLOSER"},
      {"both caps reached: nothing",
       {{"o1", "FAVORITES", "live", ""}, {"o2", "CLOSER", "live", ""}}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "cap-" + std::to_string(i++);
    NewBot(rules);
    // The new bot has an empty ledger, so the seeds of one case do not count towards the caps of
    // the next.
    for (const auto& s : c.seeded) Seed(s[0], s[1], s[2], s[3]);
    Game(slug, 140, "0.930", "0.920");
    vq::RunSportsEngines(*bot, "live");
    std::optional<vq::Bet> bet = BetOf(slug);
    if (std::string(c.engine).empty()) {
      EXPECT_TRUE(OrdersFor(slug).empty());
      EXPECT_FALSE(bet.has_value());
    } else {
      ASSERT_TRUE(bet.has_value());
      EXPECT_EQ(bet->engine, c.engine);
      EXPECT_EQ(OrdersFor(slug).size(), 1u);
    }
  }
  // These counts describe the bot of the last case, which holds its two seeded bets and bought
  // nothing.
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "FAVORITES"), 1);
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "CLOSER"), 1);
  EXPECT_EQ(vq::CountOpenBets(*bot, "paper", "CLOSER"), 0);
}

TEST_F(SportsFixture, ANoFillRestsTheGameForBothEnginesUntilRetrySeconds) {
  Json rules = Json::parse(kRules);
  rules.merge_patch(Json::parse(
      R"({"fav": [{"sport": "NBA", "min_minutes": 130, "max_minutes": 170, "lo": 0.90, "hi": 0.97}]})"));
  NewBot(rules);
  Game("rest", 140, "0.930", "0.920");
  // The fault applies once: the first order is answered with 400 and the next one goes through.
  // The fake exchange still lists the refused order, so order counts below are counts of attempts.
  vqtest::Fault refused;
  refused.status = 400;
  refused.body = R"({"code":"REJECTED"})";
  refused.before_effect = true;
  refused.times = 1;
  ex.SetFault("orders", refused);

  vq::RunSportsEngines(*bot, "live");
  ASSERT_EQ(OrdersFor("rest").size(), 1u);
  std::optional<vq::Bet> marker = BetOf("rest");
  ASSERT_TRUE(marker.has_value());
  // The refused attempt is kept as a bet with nothing filled and a retry time of now plus retry_s,
  // here 60. It is stored under the slug, so it holds back the closer as well, although it names
  // favorites.
  EXPECT_EQ(marker->filled, 0);
  EXPECT_EQ(marker->engine, "FAVORITES");
  EXPECT_DOUBLE_EQ(marker->retry_at, kNow + 60);

  // 59 s later neither engine tries (the closer window matches as well).
  vqtest::SetTestNow(kNow + 59);
  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(OrdersFor("rest").size(), 1u);
  // Resting concerns betting alone: the game keeps its row on the board.
  EXPECT_EQ(Board().size(), 1u);

  // After retry_s favorites tries again and buys.
  vqtest::SetTestNow(kNow + 61);
  vq::RunSportsEngines(*bot, "live");
  ASSERT_EQ(OrdersFor("rest").size(), 2u);
  ASSERT_TRUE(BetOf("rest").has_value());
  EXPECT_EQ(BetOf("rest")->engine, "FAVORITES");
  EXPECT_GT(BetOf("rest")->filled, 0);

  // A held game stays blocked, also once its bet has settled.
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->bets["rest"].result = "WIN";
  }
  // Ten minutes on, the game is 150 minutes old and still inside both windows, and the retry time
  // is long past. What keeps a new order away is the bet already held.
  vqtest::SetTestNow(kNow + 600);
  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(OrdersFor("rest").size(), 2u);
}

TEST_F(SportsFixture, TheBoardIsPublishedWithoutBetsWhenSwitchesAreOffOrTheDayIsStopped) {
  // At 70 minutes and 0.80 favorites would buy this game, so the absence of a bet below is due to
  // the switches and the day stop.
  Game("quiet", 70, "0.800", "0.780");
  settings.favorites = false;
  settings.closer = false;
  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(Board().size(), 1u);
  // The book is read even with both engines off, because the board needs its prices.
  EXPECT_GE(ex.Count("book"), 1u);
  EXPECT_TRUE(ex.Orders().empty());

  settings.favorites = true;
  settings.closer = true;
  settings.day_stop = 30;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // The loss equals the limit exactly: -30 against a day stop of 30 already ends live betting.
    // The paper figure stays at 0 for the last step of this test.
    bot->day_live = -30;
    bot->day_paper = 0;
  }
  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(Board().size(), 1u);
  EXPECT_TRUE(ex.Orders().empty());
  EXPECT_FALSE(BetOf("quiet").has_value());

  // The paper ledger is not stopped by live losses.
  vq::RunSportsEngines(*bot, "paper");
  ASSERT_TRUE(BetOf("quiet").has_value());
  EXPECT_EQ(BetOf("quiet")->mode, "paper");
  // A paper bet is recorded in the bot alone; no order reaches the exchange.
  EXPECT_TRUE(ex.Orders().empty());
}

TEST_F(SportsFixture, UnreadableOrClosedBooksGiveNoRow) {
  // One event carries four markets: a suspended one with good prices, one the exchange was given
  // no book for, one with an empty book, and one in order. The good one comes last, so its row
  // also shows that the others are skipped without ending the pass.
  ex.SetAnswer("GET", vqtest::LiveEventsTarget(0), 200,
               vqtest::EventsPage({vqtest::GameEvent(
                   "nba-2025", kNow - 4200, "Q3", "Three games",
                   {vqtest::Moneyline("closed-book", "A", "B"), vqtest::Moneyline("no-book", "C", "D"),
                    vqtest::Moneyline("empty-book", "E", "F"), vqtest::Moneyline("open", "G", "H")})}));
  FakeMarket closed;
  closed.state = "MARKET_STATE_SUSPENDED";
  closed.offers = {Level{"0.800", 10}};
  closed.bids = {Level{"0.780", 10}};
  ex.SetMarket("closed-book", closed);
  ex.SetMarket("empty-book", FakeMarket{});
  FakeMarket open;
  open.offers = {Level{"0.300", 10}};
  open.bids = {Level{"0.280", 10}};
  ex.SetMarket("open", open);
  settings.favorites = false;
  settings.closer = false;
  vq::RunSportsEngines(*bot, "paper");
  std::vector<vq::GameRow> board = Board();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].slug, "open");
  EXPECT_EQ(board[0].leader, "H");
  // The offer of 0.300 puts the long side under one half, so the short side H leads at 1 - 0.300 =
  // 0.70.
  EXPECT_DOUBLE_EQ(board[0].leader_price, 0.70);
  EXPECT_NEAR(board[0].mins, 70, 1e-9);
}

TEST_F(SportsFixture, CloserWithoutItsParametersEndsThePassAndKeepsTheBoard) {
  Game("g", 140, "0.930", "0.920");
  vq::RunSportsEngines(*bot, "paper");
  ASSERT_EQ(Board().size(), 1u);
  // The unpatched rules buy through the closer at 140 minutes, which shows that the game itself is
  // not what makes the passes below fail.
  EXPECT_EQ(BetOf("g")->engine, "CLOSER");

  // Each entry breaks the closer in its own way: missing, without sports, an array in place of an
  // object, a window with one end, and a window with its numbers given as text. Text is accepted
  // for a band's hi but not here. None of them has "fav", which is no error.
  const char* broken[] = {
      R"({"sports": [["nba", "NBA"]]})",                                  // no "closer"
      R"({"sports": [["nba", "NBA"]], "closer": {"lo": 0.9, "hi": 0.97}})",  // no "sports"
      R"({"sports": [["nba", "NBA"]], "closer": [130, 170]})",
      R"({"sports": [["nba", "NBA"]], "closer": {"sports": {"NBA": [130]}}})",
      R"({"sports": [["nba", "NBA"]], "closer": {"sports": {"NBA": ["130", "170"]}}})",
  };
  for (const char* rules : broken) {
    SCOPED_TRACE(rules);
    NewBot(Json::parse(rules));
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      // A row from an earlier pass is planted so that the check after the exception can tell an
      // untouched board from one that was emptied or replaced.
      bot->games = {vq::GameRow{"previous", "NBA", "Earlier", "Q1", "X", 0.6, 10}};
    }
    EXPECT_THROW(vq::RunSportsEngines(*bot, "paper"), nlohmann::json::type_error);
    ASSERT_EQ(Board().size(), 1u);
    EXPECT_EQ(Board()[0].slug, "previous");
  }
  // With the closer switched off the same rules are fine.
  settings.closer = false;
  // The bot still holds the last broken rules. With the closer off its parameters are not needed,
  // so the pass completes and the new board replaces the planted row.
  vq::RunSportsEngines(*bot, "paper");
  ASSERT_EQ(Board().size(), 1u);
  EXPECT_EQ(Board()[0].slug, "g");
}

TEST_F(SportsFixture, BandsAreReadOneAtATimeSoAMalformedOneMattersOnlyWhenReached) {
  const std::string good = R"({"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.90})";
  // This band is well formed but ends at 10 minutes, so a game at 70 passes it by and the next
  // entry in the list is read.
  const std::string early = R"({"sport": "NBA", "min_minutes": 0, "max_minutes": 10, "lo": 0.5, "hi": 0.99})";
  struct Case {
    const char* name;
    std::string fav;
    bool throws;
  } cases[] = {
      {"a number behind the matching band", "[" + good + ", 3]", false},
      {"a band with a numeric sport behind the matching band", "[" + good + R"(, {"sport": 1}])", false},
      {"a number before the matching band", "[3, " + good + "]", true},
      {"a malformed band reached after one that does not match", "[" + early + R"(, {"sport": 1}, )" + good + "]",
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "band-" + std::to_string(i++);
    Json rules = Json::parse(kRules);
    rules["fav"] = Json::parse(c.fav);
    NewBot(rules);
    Game(slug, 70, "0.800", "0.780");
    if (c.throws) {
      EXPECT_THROW(vq::RunSportsEngines(*bot, "live"), nlohmann::json::type_error);
      // The exception comes before an order is placed, even though a later band would have
      // matched.
      EXPECT_TRUE(OrdersFor(slug).empty());
      continue;
    }
    vq::RunSportsEngines(*bot, "live");
    ASSERT_EQ(OrdersFor(slug).size(), 1u);
    // The good band's limit is 0.80 + 0.01 = 0.81, under its hi of 0.90, so the malformed entry
    // behind it has no effect on the price.
    EXPECT_EQ(OrdersFor(slug)[0].price_text, "0.810");
    ASSERT_TRUE(BetOf(slug).has_value());
    EXPECT_EQ(BetOf(slug)->engine, "FAVORITES");
  }
}
