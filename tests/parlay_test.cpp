// Parlay engine and parlay settlement against the loopback exchange, with the
// combination and request-for-quote routes scripted per case: legs, the
// attempt memory, stakes, quote polling with quotes that change between
// polls, acceptance or cancellation, the position check, booking and the log
// lines; then leg-by-leg settlement.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/parlay.h"
#include "engines/sports.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"

using vq::Json;
using vqtest::FakeMarket;
using vqtest::Level;

namespace {

// Runs the parlay engine and the parlay settlement on a real Bot whose HTTP requests go to a fake
// exchange in the same process. A test scripts the exchange's answers and seeds the bot, runs a
// pass, and then checks the recorded requests, the bot's maps and balances, the saved files and
// the log. The scripted answers are shared with the exchange's handlers and guarded by mu, while
// the bot's own data is guarded by state_lock. The exchange and its request record live for the
// whole test even when the bot is replaced, so looped cases compare counts taken before and after
// a pass.
const double kNow = vqtest::Utc(2025, 6, 1, 20, 0, 0);

const char* kRules = R"({
  "sports": [["nba", "NBA"]], "max_spread": 0.03,
  "fav": [{"sport": "NBA", "min_minutes": 0, "max_minutes": 300, "lo": 0.70, "hi": 0.90}],
  "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 0.02}})";

// The bot reads keys and settings from the fixture while it runs, so both are declared before it
// and outlive it. A change to settings after NewBot therefore still takes effect in the next pass.
struct ParlayFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  vqtest::FakeExchange ex;
  std::unique_ptr<vq::Bot> bot;

  // The scripted request-for-quote service.
  std::mutex mu;
  // The handlers lock mu before they read any of the scripted fields from here down to polls, so a
  // test that changes one after SetUp should hold mu too.
  int combo_status = 200;
  // Identifier and symbol differ on purpose, so that the later requests show which of the two the
  // engine goes on with.
  std::string combo_answer = R"({"combo":{"id":"combo-1","symbol":"combo-sym"}})";
  int rfq_status = 200;
  std::string rfq_answer = R"({"rfqId":"rfq-1"})";
  int accept_status = 200;
  double fill_on_accept = 0;  // shares the position shows after an acceptance
  // Quotes answer for a poll, given the seconds since the first poll.
  std::function<Json(double)> quotes = [](double) { return Json{{"quotes", Json::array()}}; };
  std::chrono::steady_clock::time_point first_poll;
  // A value of 0 makes the next poll restart first_poll, so resetting it also restarts the time
  // passed to quotes.
  int polls = 0;

  void SetUp() override {
    // Only the wall clock is frozen here. The handler below times its polls with the steady clock,
    // which keeps running.
    vqtest::UseTestClock(kNow);
    ex.Route("POST", "/v1/combos", "combos", true, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = combo_status;
      res.set_content(combo_answer, "application/json");
    });
    ex.Route("POST", "/v1/rfqs", "rfqs", true, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = rfq_status;
      res.set_content(rfq_answer, "application/json");
    });
    ex.Route("GET", "/v1/rfqs/quotes", "quotes", true, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      if (polls++ == 0) first_poll = std::chrono::steady_clock::now();
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_poll).count();
      // quotes runs with mu held, so a scripted function must not lock mu itself.
      res.set_content(quotes(t).dump(), "application/json");
    });
    ex.Route("PUT", R"(/v1/rfqs/([^/]+)/quotes/([^/]+)/accept)", "accept", true,
             [this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard<std::mutex> g(mu);
               res.status = accept_status;
               res.set_content("{}", "application/json");
               // The position is set before the acceptance is answered, so a position check made
               // after that answer already finds it. With fill_on_accept at 0 the acceptance
               // succeeds but no position shows.
               if (accept_status == 200 && fill_on_accept > 0) ex.SetPosition("combo-1", fill_on_accept, 0);
             });
    ex.Route("DELETE", R"(/v1/rfqs/([^/]+))", "cancel", true, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    ex.Start();
    ex.InstallKey(keys);
    ex.SetBuyingPower(50);
    settings.bet = 10;
    // The first value is the spacing of the polls and the second the time after which a held quote
    // is taken. Short values keep a pass brief.
    vq::SetParlayTimings({0.02, 0.1, 0.3, 0.02});
    NewBot(Json::parse(kRules));
  }
  void TearDown() override {
    // Timings and wall clock are global to the process; left as they are, they would carry over
    // into the next test.
    vq::ResetParlayTimings();
    vq::SetWallClock(nullptr);
  }
  void NewBot(const Json& rules) {
    // A new bot has no open parlays and no remembered attempts, so a looped case can use the same
    // four games again. Anything put in with SeedParlay is lost as well, so seeding comes after
    // this call.
    bot = std::make_unique<vq::Bot>(keys, settings);
    vqtest::InstallRules(*bot, rules);
  }
  // A game entry as the scan makes it, and its book.
  Json Game(const std::string& slug, const std::string& offer, const std::string& bid,
            double mins = 100) {
    FakeMarket m;
    // An empty price leaves that side of the book without a level.
    if (!offer.empty()) m.offers = {Level{offer, 500}};
    if (!bid.empty()) m.bids = {Level{bid, 500}};
    ex.SetMarket(slug, m);
    // The two names carry different prefixes so that a booked leg shows which side's name was
    // taken: L- for the long side, S- for the short one.
    return Json{{"sport", "NBA"},   {"title", slug + " game"}, {"slug", slug},
                {"mins", mins},     {"period", "Q3"},          {"fee", 0.02},
                {"long_name", "L-" + slug}, {"short_name", "S-" + slug}};
  }
  // Four games priced 0.70, 0.85, 0.80 (short side) and 0.75.
  std::vector<Json> FourGames() {
    // The short side of g3 costs 1 - 0.20 = 0.80, inside the band, while its long side at 0.22 is
    // far below it. Sorted by price the legs are g2, g3, g4 and g1, and the first three multiply
    // to 0.85 x 0.80 x 0.75 = 0.51.
    return {Game("g1", "0.70", "0.68"), Game("g2", "0.85", "0.83"), Game("g3", "0.22", "0.20"),
            Game("g4", "0.75", "0.73")};
  }
  static Json Quote(const std::string& id, const std::string& price, const std::string& qty,
                    const std::string& status = "QUOTE_STATUS_ACTIVE") {
    return Json{{"id", id}, {"buyPrice", price}, {"buyQtyDecimal", qty}, {"status", status}};
  }
  // The list is captured by value because the function runs later, on the exchange's side. It
  // takes no lock, so it can be used where mu is already held; Quotes there would block on its own
  // lock.
  static std::function<Json(double)> QuoteList(std::vector<Json> list) {
    return [list](double) { return Json{{"quotes", list}}; };
  }
  void Quotes(std::vector<Json> list) {
    std::lock_guard<std::mutex> g(mu);
    quotes = QuoteList(std::move(list));
  }
  // Matches on the path, which has no query string, and keeps the order in which the requests were
  // recorded, so back() is the latest one. A prefix ending in a slash leaves out the request that
  // creates the quote request.
  std::vector<vqtest::Recorded> Requests(const std::string& method, const std::string& path_prefix) {
    std::vector<vqtest::Recorded> out;
    for (const auto& r : ex.http.requests())
      if (r.method == method && r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Joins target and body so that one comparison pins down the request, the chosen quote and the
  // side.
  std::vector<std::string> Accepted() {
    std::vector<std::string> out;
    for (const auto& r : Requests("PUT", "/v1/rfqs/")) out.push_back(r.target + " " + r.body);
    return out;
  }
  size_t Cancels() { return Requests("DELETE", "/v1/rfqs/").size(); }
  // Returns a copy made under the lock, so a test can look through it without holding state_lock.
  std::map<std::string, vq::Parlay> Parlays() {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->parlays;
  }
  // Writes straight into the bot's map, without any exchange traffic. An empty result means the
  // parlay is still open, and filled at 0 stands for one that never got shares.
  void SeedParlay(const std::string& id, std::vector<vq::Leg> legs, double filled, double cost,
                  const std::string& result = "") {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::Parlay p;
    p.id = id;
    p.legs = std::move(legs);
    p.filled = filled;
    p.cost = cost;
    p.price = 0.5;
    p.result = result;
    p.ts = kNow - 3600;
    bot->parlays[id] = p;
  }
};

// won is -1 while the leg is undecided, 0 when it lost and 1 when it won.
vq::Leg LegOf(const std::string& slug, bool is_long, int won = -1) {
  vq::Leg l;
  l.slug = slug;
  l.name = "N-" + slug;
  l.long_side = is_long;
  l.price = 0.8;
  l.won = won;
  return l;
}

}  // namespace

TEST(ParlayHelpers, KeyAndCost) {
  // The key lists each leg as slug, colon, 1 for long or 0 for short, and a bar, in sorted order,
  // so the same legs give the same key however they were passed.
  EXPECT_EQ(vq::ParlayKey({LegOf("b", false), LegOf("a", true)}), "a:1|b:0|");
  // The finished entries are sorted, not the bare slugs: a-b:1 comes before a:0 because the hyphen
  // sorts before the colon. The two sides of one market stay separate entries.
  EXPECT_EQ(vq::ParlayKey({LegOf("a", true), LegOf("a-b", true), LegOf("a", false)}), "a-b:1|a:0|a:1|");
  EXPECT_DOUBLE_EQ(vq::ParlayCost(10, 0.50), 5.19);  // 0.1925 + 5 = 5.1925
  // Nine shares at 0.5202 are 4.6818, so about 0.17 of the 4.85 is the fee, rounded to whole cents
  // together with the price.
  EXPECT_DOUBLE_EQ(vq::ParlayCost(9, 0.5202), 4.85);
}

TEST_F(ParlayFixture, BuysTheThreeDearestLegsThroughTheQuoteFlow) {
  fill_on_accept = 9;
  Quotes({Quote("q-1", "0.5202", "9")});
  vq::RunParlayEngine(*bot, FourGames());

  std::vector<vqtest::Recorded> combos = Requests("POST", "/v1/combos");
  ASSERT_EQ(combos.size(), 1u);
  // Legs go out dearest first, and max_legs of 3 drops g1 at 0.70. A short leg is sent as a sell
  // of the same symbol.
  EXPECT_EQ(combos[0].body,
            R"({"legs":[{"side":"SIDE_BUY","symbol":"g2"},{"side":"SIDE_SELL","symbol":"g3"},)"
            R"({"side":"SIDE_BUY","symbol":"g4"}]})");
  std::vector<vqtest::Recorded> rfqs = Requests("POST", "/v1/rfqs");
  ASSERT_EQ(rfqs.size(), 1u);
  // Half the bet size of 10 gives the 5.0000. The symbol sent is the combination's id, not its
  // symbol.
  EXPECT_EQ(rfqs[0].body, R"({"cashOrderQty":"5.0000","restRemainder":false,"symbol":"combo-1"})");
  EXPECT_EQ(Requests("GET", "/v1/rfqs/quotes")[0].target, "/v1/rfqs/quotes?rfqId=rfq-1");
  EXPECT_EQ(Accepted(), std::vector<std::string>{"/v1/rfqs/rfq-1/quotes/q-1/accept {\"acceptedSide\":\"SIDE_BUY\"}"});
  EXPECT_EQ(Cancels(), 0u);
  EXPECT_TRUE(ex.Rejections().empty());

  std::map<std::string, vq::Parlay> parlays = Parlays();
  ASSERT_EQ(parlays.count("combo-1"), 1u);
  const vq::Parlay& p = parlays["combo-1"];
  ASSERT_EQ(p.legs.size(), 3u);
  EXPECT_EQ(p.legs[0].slug, "g2");
  EXPECT_EQ(p.legs[0].name, "L-g2");
  EXPECT_TRUE(p.legs[0].long_side);
  EXPECT_DOUBLE_EQ(p.legs[0].price, 0.85);
  EXPECT_EQ(p.legs[1].slug, "g3");
  EXPECT_EQ(p.legs[1].name, "S-g3");
  EXPECT_FALSE(p.legs[1].long_side);
  // The short leg is booked at its own price, 1 - 0.20, and not at the bid it came from.
  EXPECT_DOUBLE_EQ(p.legs[1].price, 0.80);
  EXPECT_EQ(p.legs[2].slug, "g4");
  for (const vq::Leg& l : p.legs) EXPECT_EQ(l.won, -1);
  EXPECT_DOUBLE_EQ(p.price, 0.5202);
  EXPECT_DOUBLE_EQ(p.filled, 9);
  EXPECT_DOUBLE_EQ(p.cost, 4.85);
  EXPECT_DOUBLE_EQ(p.ts, kNow);
  EXPECT_EQ(p.result, "");
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // The exchange still reports 50 of buying power, so the lower balance is the bot's own
    // subtraction of the booked cost.
    EXPECT_DOUBLE_EQ(bot->live_balance, 50 - 4.85);
    EXPECT_EQ(bot->parlay_attempts.count("g2:1|g3:0|g4:1|"), 1u);
  }
  // The booking has also reached the state file, not just the map in memory.
  EXPECT_NE(vqtest::ReadFile(vq::StatePath()).find("combo-1"), std::string::npos);
  EXPECT_EQ(vqtest::LogMessages(),
            std::vector<std::string>{"PARLAY BOUGHT [L-g2 + S-g3 + L-g4] 9 @ 52c cost $4.85"});
}

TEST_F(ParlayFixture, AQuoteAboveTheMarkupOrTheCashIsRefusedAndTheRequestCancelled) {
  struct Case {
    const char* name;
    double buying_power;
    Json quote;
    bool accepted;
  } cases[] = {
      {"at 1.02 x 0.51 = 0.5202", 50, Quote("q", "0.5202", "9"), true},
      {"above it", 50, Quote("q", "0.5203", "9"), false},
      {"12 shares at 0.50 with 5.00 to spend", 5.25, Quote("q", "0.50", "12"), false},
      {"10 shares at 0.50 with 5.00 to spend", 5.25, Quote("q", "0.50", "10"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new bot the second case would be skipped, because the same legs were tried a
    // moment before.
    NewBot(Json::parse(kRules));
    ex.SetBuyingPower(c.buying_power);
    const size_t accepts = Accepted().size(), cancels = Cancels();
    Quotes({c.quote});
    vq::RunParlayEngine(*bot, FourGames());
    EXPECT_EQ(Accepted().size() - accepts, c.accepted ? 1u : 0u);
    // A request ends in either an acceptance or a cancellation, so the two counts have to move in
    // opposite ways.
    EXPECT_EQ(Cancels() - cancels, c.accepted ? 0u : 1u);
    if (!c.accepted) {
      EXPECT_EQ(Requests("DELETE", "/v1/rfqs/").back().target, "/v1/rfqs/rfq-1");
    }
  }
  // Refusals log nothing; the accepted ones had no position yet, so their
  // intent stays open for later passes and nothing is logged either.
  EXPECT_TRUE(vqtest::LogMessages().empty());
  EXPECT_TRUE(Parlays().empty());
  // The last case was accepted without a position, so its combination has to be in the intents
  // file with its legs, even though no parlay was booked.
  EXPECT_NE(vqtest::ReadFile(vq::IntentsPath()).find("\"combo-1\":{\"legs\""), std::string::npos);
}

TEST_F(ParlayFixture, TheSameLegsAreNotTriedAgainForThreeHundredSeconds) {
  Quotes({});
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(Requests("POST", "/v1/combos").size(), 1u);
  EXPECT_EQ(Cancels(), 1u);  // no quote within the polling time

  // The attempt is 200 seconds old here, still inside the 300, so the pass must stop before it
  // asks for a combination.
  vqtest::SetTestNow(kNow + 200);
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(Requests("POST", "/v1/combos").size(), 1u);

  // Other legs are another combination.
  vq::RunParlayEngine(*bot, {Game("g1", "0.70", "0.68"), Game("g2", "0.85", "0.83")});
  EXPECT_EQ(Requests("POST", "/v1/combos").size(), 2u);

  // Only a real attempt sets the time. Had the skipped pass at 200 seconds refreshed it, the
  // memory would be just 101 seconds old now and this pass would be skipped too.
  vqtest::SetTestNow(kNow + 301);
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(Requests("POST", "/v1/combos").size(), 3u);
  std::lock_guard<std::mutex> g(bot->state_lock);
  // The retry overwrites the time for its own legs, and the other combination keeps the time of
  // its one attempt.
  EXPECT_DOUBLE_EQ(bot->parlay_attempts["g2:1|g3:0|g4:1|"], kNow + 301);
  EXPECT_DOUBLE_EQ(bot->parlay_attempts["g1:1|g2:1|"], kNow + 200);
}

TEST_F(ParlayFixture, StakeIsHalfTheBetSizeAtLeastOneDollarWithinTheCash) {
  struct Case {
    double bet, cash;
    const char* stake;  // null: nothing attempted
  } cases[] = {{10, 50, "5.0000"}, {1, 50, "1.0000"}, {10, 3.25, "3.0000"}, {7.5, 50, "3.7500"},
               {10, 1.20, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cash);
    NewBot(Json::parse(kRules));
    settings.bet = c.bet;
    ex.SetBuyingPower(c.cash);
    const size_t before = Requests("POST", "/v1/rfqs").size();
    const size_t combos = Requests("POST", "/v1/combos").size();
    Quotes({});
    vq::RunParlayEngine(*bot, FourGames());
    std::vector<vqtest::Recorded> rfqs = Requests("POST", "/v1/rfqs");
    if (!c.stake) {
      // Too little cash stops the pass before the combination is created, not just before the
      // quote request.
      EXPECT_EQ(Requests("POST", "/v1/combos").size(), combos);
      EXPECT_EQ(rfqs.size(), before);
      continue;
    }
    ASSERT_EQ(rfqs.size(), before + 1);
    // The stake is compared as text, since it goes out as a string with four decimals.
    EXPECT_EQ(Json::parse(rfqs.back().body).at("cashOrderQty"), c.stake);
  }
  settings.bet = 10;
}

TEST_F(ParlayFixture, ACheaperQuoteArrivingBeforeTwoAndAHalfSecondsReplacesTheHeldOne) {
  // Runs in real time with polls 0.4 s apart and 2.5 s before a held quote is taken, so this test
  // needs about three seconds.
  vq::SetParlayTimings({0.4, 2.5, 6.0, 0.05});
  fill_on_accept = 8;
  {
    std::lock_guard<std::mutex> g(mu);
    quotes = [](double t) {
      Json list = Json::array();
      // With polls every 0.4 s this quote is first seen at about 1.2 s and the cheaper one at
      // about 2.0 s. Both come before 2.5 s, so the first is held and then replaced rather than
      // accepted on sight.
      if (t >= 0.9) list.push_back(Quote("first", "0.50", "8"));
      if (t >= 1.9) list.push_back(Quote("cheaper", "0.48", "8"));
      return Json{{"quotes", list}};
    };
  }
  const auto t0 = std::chrono::steady_clock::now();
  vq::RunParlayEngine(*bot, FourGames());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(Accepted(), std::vector<std::string>{"/v1/rfqs/rfq-1/quotes/cheaper/accept {\"acceptedSide\":\"SIDE_BUY\"}"});
  // Polls at about 0, 0.4, ... 2.8 s: the first poll past 2.5 s with a quote ends it.
  EXPECT_GE(polls, 7);
  // A pass on schedule makes eight polls; the range leaves room for one more or one fewer on a
  // busy machine.
  EXPECT_LE(polls, 9);
  EXPECT_GT(took, 2.5);
  EXPECT_LT(took, 5.0);
  EXPECT_DOUBLE_EQ(Parlays()["combo-1"].price, 0.48);
}

// Four of the bad quotes are cheaper than the good one, so dropping the check on status, zero
// price, quantity or id would change which quote is accepted. The good quote's status also shows
// that letter case and the usual prefix do not matter.
TEST_F(ParlayFixture, OnlyActiveQuotesInsideThePriceRangeAreHeld) {
  fill_on_accept = 4;
  Quotes({Quote("pending", "0.30", "4", "QUOTE_STATUS_PENDING"),
          Quote("too-dear", "0.97", "4"),
          Quote("free", "0", "4"),
          Quote("empty", "0.20", "0"),
          Quote("no-id", "0.10", "4"),
          Quote("good", "0.50", "4", "quote_Active"),
          Quote("dearer", "0.51", "4", "ACTIVE")});
  {
    std::lock_guard<std::mutex> g(mu);
    // The new function calls a copy of the old one. Calling quotes by name would make it call
    // itself without end.
    auto base = quotes;
    quotes = [base](double t) {
      Json q = base(t);
      // Index 4 is the quote named no-id. The string added after it checks that an entry which is
      // not an object is passed over.
      q["quotes"][4].erase("id");
      q["quotes"].push_back("not a quote");
      return q;
    };
  }
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(Accepted(), std::vector<std::string>{"/v1/rfqs/rfq-1/quotes/good/accept {\"acceptedSide\":\"SIDE_BUY\"}"});
}

TEST_F(ParlayFixture, FailuresBeforeAcceptanceEndSilently) {
  struct Case {
    const char* name;
    std::function<void(ParlayFixture&)> arrange;
    // Expected values for one case. polls is compared only as none or some, because the number
    // depends on timing, while the other two are exact differences.
    size_t rfqs, polls, cancels;
  } cases[] = {
      {"combination refused", [](ParlayFixture& f) { f.combo_status = 400; }, 0, 0, 0},
      {"combination without an id", [](ParlayFixture& f) { f.combo_answer = R"({"combo":{"legs":[]}})"; }, 0, 0, 0},
      {"combination not JSON", [](ParlayFixture& f) { f.combo_answer = "created"; }, 0, 0, 0},
      {"request refused", [](ParlayFixture& f) { f.rfq_status = 503; }, 1, 0, 0},
      {"request without an id", [](ParlayFixture& f) { f.rfq_answer = R"({"rfqId":""})"; }, 1, 0, 0},
      {"no quote at all", [](ParlayFixture& f) { f.quotes = QuoteList({}); }, 1, 1, 1},
      {"unreadable quotes", [](ParlayFixture& f) {
         // The answer is valid JSON, but a bare string instead of an object. It counts as no
         // quote, so the request is still cancelled.
         f.quotes = [](double) { return Json("busy"); };
       }, 1, 1, 1},
      {"acceptance refused", [](ParlayFixture& f) {
         // A refused acceptance leaves the quote request open, so it is cancelled like one without
         // a quote.
         f.accept_status = 409;
         f.quotes = QuoteList({Quote("q", "0.50", "4")});
       }, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBot(Json::parse(kRules));
    {
      std::lock_guard<std::mutex> g(mu);
      // Each case changes some of these fields, so all go back to the working answers before the
      // next one is arranged.
      combo_status = 200;
      combo_answer = R"({"combo":{"id":"combo-1","symbol":"combo-sym"}})";
      rfq_status = 200;
      rfq_answer = R"({"rfqId":"rfq-1"})";
      accept_status = 200;
      polls = 0;
    }
    Quotes({});
    {
      std::lock_guard<std::mutex> g(mu);
      // arrange runs with mu held and writes the fields directly.
      c.arrange(*this);
    }
    const size_t rfqs = Requests("POST", "/v1/rfqs").size(), cancels = Cancels();
    vq::RunParlayEngine(*bot, FourGames());
    EXPECT_EQ(Requests("POST", "/v1/rfqs").size() - rfqs, c.rfqs);
    EXPECT_EQ(polls > 0, c.polls > 0);
    EXPECT_EQ(Cancels() - cancels, c.cancels);
    EXPECT_TRUE(Parlays().empty());
    std::lock_guard<std::mutex> g(bot->state_lock);
    // The attempt is remembered even when the first request fails, so a refusing exchange is not
    // asked for the same legs on every pass.
    EXPECT_EQ(bot->parlay_attempts.size(), 1u);  // remembered all the same
  }
  EXPECT_TRUE(vqtest::LogMessages().empty());

  // A combination answered by its symbol alone is used under that name.
  NewBot(Json::parse(kRules));
  {
    std::lock_guard<std::mutex> g(mu);
    combo_answer = R"({"symbol":"combo-sym"})";
    accept_status = 200;
  }
  Quotes({});
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(Json::parse(Requests("POST", "/v1/rfqs").back().body).at("symbol"), "combo-sym");
}

TEST_F(ParlayFixture, CandidateLegsOpenParlaysAndTheCap) {
  // Too few candidates: one game inside a band, one outside it, one too wide.
  vq::RunParlayEngine(*bot, {Game("in", "0.80", "0.78"), Game("out", "0.95", "0.93"),
                             Game("wide", "0.80", "0.75")});
  // Only the first game qualifies, one leg against a min_legs of 2. The second is above 0.90 on
  // its long side, and the third has a spread of 0.05.
  EXPECT_EQ(ex.Count("combos"), 0u);
  // A band that fits the game's time but neither price ends the search for
  // that game even when a later band would take it.
  Json rules = Json::parse(kRules);
  rules["fav"] = Json::parse(R"([
      {"sport": "NBA", "min_minutes": 0, "max_minutes": 300, "lo": 0.95, "hi": 0.99},
      {"sport": "NBA", "min_minutes": 0, "max_minutes": 300, "lo": 0.70, "hi": 0.90}])");
  NewBot(rules);
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(ex.Count("combos"), 0u);

  // A game in an open parlay is not a leg again.
  NewBot(Json::parse(kRules));
  // g2 is taken by an open parlay, but g4 is free again because its parlay has a result. That
  // leaves g3, g4 and g1 at 0.80, 0.75 and 0.70.
  SeedParlay("open-1", {LegOf("g2", true)}, 5, 2);
  SeedParlay("settled", {LegOf("g4", true)}, 5, 2, "WIN");
  Quotes({});
  vq::RunParlayEngine(*bot, FourGames());
  ASSERT_EQ(Requests("POST", "/v1/combos").size(), 1u);
  EXPECT_EQ(Requests("POST", "/v1/combos")[0].body,
            R"({"legs":[{"side":"SIDE_SELL","symbol":"g3"},{"side":"SIDE_BUY","symbol":"g4"},)"
            R"({"side":"SIDE_BUY","symbol":"g1"}]})");

  // Two open parlays: nothing is attempted, not even a balance read.
  SeedParlay("open-2", {LegOf("g9", true)}, 5, 2);
  const size_t balances = ex.Count("balances");
  // Moves past the 300 seconds of attempt memory, so that only the cap of two open parlays can
  // stop this pass.
  vqtest::SetTestNow(kNow + 400);
  vq::RunParlayEngine(*bot, FourGames());
  EXPECT_EQ(ex.Count("balances"), balances);
  EXPECT_EQ(Requests("POST", "/v1/combos").size(), 1u);
}

// For each game the bands are tried in order until one fits its sport and time. A bad entry behind
// that band is harmless, and one in front of it is reached first.
TEST_F(ParlayFixture, BandsAreReadOneAtATimeSoAMalformedOneMattersOnlyWhenReached) {
  const std::string good = R"({"sport": "NBA", "min_minutes": 0, "max_minutes": 300, "lo": 0.70, "hi": 0.90})";
  const std::string nfl = R"({"sport": "NFL", "min_minutes": 0, "max_minutes": 300, "lo": 0.70, "hi": 0.90})";
  Quotes({});
  // Behind the band every game stops at, a malformed band is never read.
  for (const std::string& fav : {"[" + good + ", 3]", "[" + good + R"(, {"sport": ["NBA"]}])"}) {
    SCOPED_TRACE(fav);
    Json rules = Json::parse(kRules);
    rules["fav"] = Json::parse(fav);
    NewBot(rules);
    const size_t before = ex.Count("combos");
    vq::RunParlayEngine(*bot, FourGames());
    ASSERT_EQ(ex.Count("combos"), before + 1);
    EXPECT_EQ(Requests("POST", "/v1/combos").back().body,
              R"({"legs":[{"side":"SIDE_BUY","symbol":"g2"},{"side":"SIDE_SELL","symbol":"g3"},)"
              R"({"side":"SIDE_BUY","symbol":"g4"}]})");
  }
  // Reached on the way to the matching band, it ends the pass with a type error.
  Json rules = Json::parse(kRules);
  rules["fav"] = Json::parse("[" + nfl + ", 3, " + good + "]");
  NewBot(rules);
  const size_t before = ex.Count("combos");
  // The error leaves the engine and reaches its caller. The count below shows that no combination
  // had been requested by then.
  EXPECT_THROW(vq::RunParlayEngine(*bot, FourGames()), nlohmann::json::type_error);
  EXPECT_EQ(ex.Count("combos"), before);
}

TEST_F(ParlayFixture, SettlesLegByLegAndBooksTheResultOnce) {
  ex.SetMarket("a", FakeMarket{});                           // not settled
  ex.SetSettlement("b", "1");                                // long won: the short leg lost
  ex.SetSettlement("d", "1");
  ex.SetSettlement("e", "0");                                // short won
  ex.SetSettlement("f", "\"1\"");
  ex.SetSettlement("h", "0.5");                              // neither side: undecided
  // One lost leg decides the whole parlay, so this one settles as a loss while its first leg is
  // still undecided.
  SeedParlay("loss", {LegOf("a", true), LegOf("b", false), LegOf("c", true)}, 10, 5.19);
  SeedParlay("win", {LegOf("d", true), LegOf("e", false)}, 10, 5.19);
  SeedParlay("open", {LegOf("f", true), LegOf("g", true), LegOf("h", false)}, 10, 5.19);
  SeedParlay("done", {LegOf("x", true)}, 10, 5.19, "WIN");
  SeedParlay("never-filled", {LegOf("y", true)}, 0, 0);

  vq::SettleParlays(*bot);
  std::map<std::string, vq::Parlay> p = Parlays();
  EXPECT_EQ(p["loss"].result, "LOSS");
  EXPECT_DOUBLE_EQ(p["loss"].pnl, -5.19);
  EXPECT_EQ(p["loss"].legs[0].won, -1);
  EXPECT_EQ(p["loss"].legs[1].won, 0);
  EXPECT_EQ(p["win"].result, "WIN");
  // Each of the 10 shares pays one dollar on a win, so the profit is 10 - 5.19 = 4.81. A loss
  // costs the full 5.19.
  EXPECT_DOUBLE_EQ(p["win"].pnl, 4.81);
  EXPECT_EQ(p["win"].legs[1].won, 1);
  EXPECT_EQ(p["open"].result, "");
  // The settlement for f is the string "1" rather than a number, and it has to count the same.
  EXPECT_EQ(p["open"].legs[0].won, 1);
  EXPECT_EQ(p["open"].legs[1].won, -1);
  EXPECT_EQ(p["open"].legs[2].won, -1);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Both results go into the live total, -0.38 together, and the paper total stays untouched.
    EXPECT_NEAR(bot->day_live, -5.19 + 4.81, 1e-9);
    EXPECT_DOUBLE_EQ(bot->day_paper, 0);
  }
  EXPECT_EQ(vqtest::LogMessages(), (std::vector<std::string>{"PARLAY SETTLED LOSS 3 legs -$5.19",
                                                             "PARLAY SETTLED WIN 2 legs +$4.81"}));
  const std::string state = vqtest::ReadFile(vq::StatePath());
  EXPECT_NE(state.find("\"LOSS\""), std::string::npos);

  // The next pass reads only the undecided legs of the open parlay.
  std::vector<std::string> before;
  for (const auto& r : ex.http.requests()) before.push_back(r.path);
  EXPECT_EQ(std::count(before.begin(), before.end(), "/v1/markets/x/settlement"), 0);
  EXPECT_EQ(std::count(before.begin(), before.end(), "/v1/markets/y/settlement"), 0);
  const size_t n = ex.Count("settlement");
  vq::SettleParlays(*bot);
  // Leg f was decided in the first pass and its result kept, so it is not read again.
  EXPECT_EQ(ex.Count("settlement") - n, 2u);  // g and h
  EXPECT_EQ(vqtest::LogMessages().size(), 2u);
  ex.SetSettlement("g", "1");
  ex.SetSettlement("h", "0");
  vq::SettleParlays(*bot);
  EXPECT_EQ(Parlays()["open"].result, "WIN");
  EXPECT_EQ(vqtest::LogMessages().back(), "PARLAY SETTLED WIN 3 legs +$4.81");
}

TEST_F(ParlayFixture, TheSportsPassRunsParlaysInLiveModeOnly) {
  ex.SetAnswer("GET", vqtest::LiveEventsTarget(0), 200,
               vqtest::EventsPage({vqtest::GameEvent("nba-2025", kNow - 6000, "Q3", "One",
                                                     {vqtest::Moneyline("g2", "A", "B")}),
                                   vqtest::GameEvent("nba-2025", kNow - 6000, "Q3", "Two",
                                                     {vqtest::Moneyline("g4", "C", "D")})}));
  Game("g2", "0.85", "0.83");
  Game("g4", "0.75", "0.73");
  // With the other two engines off, any order traffic in this test comes from the parlay code.
  settings.favorites = false;
  settings.closer = false;
  settings.parlay = true;
  SeedParlay("open", {LegOf("s", true)}, 10, 5.19);
  ex.SetSettlement("s", "0");
  Quotes({});

  vq::RunSportsEngines(*bot, "paper");
  // In paper mode neither half runs: no new combination, and no settlement read for the seeded
  // parlay.
  EXPECT_EQ(ex.Count("combos"), 0u);
  EXPECT_EQ(ex.Count("settlement"), 0u);
  EXPECT_EQ(Parlays()["open"].result, "");

  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(Parlays()["open"].result, "LOSS");
  ASSERT_EQ(ex.Count("combos"), 1u);
  EXPECT_EQ(Requests("POST", "/v1/combos")[0].body,
            R"({"legs":[{"side":"SIDE_BUY","symbol":"g2"},{"side":"SIDE_BUY","symbol":"g4"}]})");

  // Switch off, or the day stopped: settlement only.
  settings.parlay = false;
  // Lets the attempt memory run out, so that the switch alone explains why no combination follows.
  vqtest::SetTestNow(kNow + 400);
  vq::RunSportsEngines(*bot, "live");
  settings.parlay = true;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    // The switch is on again, so the day's loss alone has to keep the engine from a new
    // combination.
    bot->day_live = -40;
  }
  vq::RunSportsEngines(*bot, "live");
  EXPECT_EQ(ex.Count("combos"), 1u);
  settings.parlay = false;
}
