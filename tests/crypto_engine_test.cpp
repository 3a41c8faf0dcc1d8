// Crypto engine and price feed against a loopback exchange (event documents,
// books, orders) and a loopback price feed (ticker, one-minute candles), with
// the wall clock set to the minute that matters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/crypto.h"
#include "engines/price_feed.h"
#include "exchange/exchange_index.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/fake_feed.h"
#include "support/test_util.h"

using vq::Json;
using vqtest::FakeMarket;
using vqtest::Level;
using vqtest::Utc;

namespace {

// The 15-minute window 14:00 to 14:15 UTC on 1 June 2025.
const double k1400 = Utc(2025, 6, 1, 14, 0, 0);
// This is both the end of the 14:00 window and the start of the next one, so tests use it for a
// bet's `end` as well as for the following window's slug.
const double k1415 = Utc(2025, 6, 1, 14, 15, 0);

// `step`, `a` and `b` are minutes. With `a` 0.5 and `b` 2 a bet on the 14:00 window is possible
// from 14:13:00 to 14:14:30. Tests that need other limits parse this text and change their own
// copy.
const char* kRules = R"({"crypto": {
  "coins": {"btc": "BTC-USD"},
  "rules": {"15m": {"step": 15, "a": 0.5, "b": 2}},
  "z": 0, "lo": 0.5, "hi": 0.97, "max_open": 4, "vol_cap": 2.5, "slip": 0.02, "retry_s": 10}})";

// Runs one engine pass at a time against the two loopback servers. `bot` is declared last and so
// is destroyed first, while the keys, settings and servers it works with still exist. A change to
// `settings` reaches a Bot that is already built, which the "switch off" case below relies on.
struct CryptoFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  vqtest::FakeExchange ex;
  vqtest::FakeFeed feed;
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    // 14:12:30, half a minute before the betting interval of `kRules` opens. Tests that need
    // another moment move the clock themselves.
    vqtest::UseTestClock(k1400 + 12 * 60 + 30);
    ex.Start();
    ex.InstallKey(keys);
    ex.SetBuyingPower(1000);
    feed.Start();
    NewBot(Json::parse(kRules));
  }
  // The wall clock is shared by the whole process, so it is put back here; otherwise the fixed
  // test time would reach into later tests.
  void TearDown() override { vq::SetWallClock(nullptr); }

  // Replaces the Bot, which drops its bets, rows, event cache and price cache. The exchange and
  // the feed keep their answers, so `Window` may be called before this, but `CachedVolatility` has
  // to come after it.
  void NewBot(const Json& rules) {
    bot = std::make_unique<vq::Bot>(keys, settings);
    vqtest::InstallRules(*bot, rules);
  }
  // The market of `coin`'s `window` starting at `start`, with a price to beat
  // and one offer and one bid.
  std::string Window(const std::string& coin, const std::string& window, double start,
                     const std::string& ptb, const std::string& offer, const std::string& bid,
                     double fee = 0.02) {
    // The event slug ties the three parts together: the engine derives the same slug from coin,
    // window and start, reads the event document under it, and finds there the market slug whose
    // book is set below.
    const std::string event = vq::CryptoEventSlug(coin, window, start);
    const std::string market = event + "-market";
    ex.SetAnswer("GET", vq::exchange_index::EventBySlugPath(event), 200,
                 vqtest::CryptoEventDoc(market, ptb, fee));
    FakeMarket m;
    m.fee_coefficient = fee;
    // An empty text leaves that side of the book empty. The offer is the price of UP, and the bid
    // gives the price of DOWN as 1 minus the bid: a bid of 0.38 makes DOWN cost 0.62.
    if (!offer.empty()) m.offers = {Level{offer, 200}};
    if (!bid.empty()) m.bids = {Level{bid, 200}};
    ex.SetMarket(market, m);
    return market;
  }
  // Volatility 0.001 per minute and ratio `ratio`, read just now (reused 60 s).
  void CachedVolatility(const std::string& product, double volatility = 0.001, double ratio = 1) {
    // The entry is stamped with the current test time, so set the clock before calling this; an
    // entry 60 s old or more makes the engine read the candles again.
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->price_cache[product] = vq::PriceEntry{vqtest::TestNow(), ratio, volatility};
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding
  // `state_lock`.
  std::vector<vq::CryptoRow> Rows() {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->crypto_rows;
  }
  // Empty when the ledger has no record for the market. A record alone does not prove a purchase:
  // a no-fill marker is stored the same way with `filled` 0.
  std::optional<vq::Bet> BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    auto it = bot->bets.find(slug);
    if (it == bot->bets.end()) return std::nullopt;
    return it->second;
  }
  size_t BetCount() {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->bets.size();
  }
};

// The sample deviation computed the long way, for checking the engine's numbers.
double Deviation(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  double s = 0;
  for (double x : v) s += (x - mean) * (x - mean);
  // Divides by n - 1, or by 1 for a single value, whose sum of squares is 0 anyway. This matches
  // the divisor that the helper test below expects of `SampleStdDev`.
  return std::sqrt(s / (v.size() > 1 ? v.size() - 1 : 1));
}

}  // namespace

TEST(CryptoHelpers, EventSlugNormalCdfStdDevAndTheLimitLadder) {
  EXPECT_EQ(vq::CryptoEventSlug("btc", "15m", k1415), "btc-updown-15m-2025-06-01-1415z");
  EXPECT_EQ(vq::CryptoEventSlug("xrp", "1h", Utc(2025, 12, 31, 23, 0, 0)),
            "xrp-updown-1h-2025-12-31-2300z");

  EXPECT_DOUBLE_EQ(vq::NormalCdf(0), 0.5);
  EXPECT_NEAR(vq::NormalCdf(1.6448536269514722), 0.95, 1e-12);
  EXPECT_NEAR(vq::NormalCdf(-1), 1 - vq::NormalCdf(1), 1e-15);

  // The second argument is the index of the first value used. Starting at 3 in a list of three
  // leaves nothing, which gives 0 just like an empty list.
  EXPECT_EQ(vq::SampleStdDev({}, 0), 0);
  EXPECT_EQ(vq::SampleStdDev({1, 2, 3}, 3), 0);
  EXPECT_EQ(vq::SampleStdDev({5}, 0), 0);  // one value: divided by max(0, 1)
  // The mean is 5 and the squared distances add up to 32, divided by 8 - 1. In the next check the
  // 100 is skipped: -3, 1 and 3 have mean 1/3 and squares adding up to 56/3, halved to 28/3.
  EXPECT_DOUBLE_EQ(vq::SampleStdDev({2, 4, 4, 4, 5, 5, 7, 9}, 0), std::sqrt(32.0 / 7));
  EXPECT_DOUBLE_EQ(vq::SampleStdDev({100, -3, 1, 3}, 1), std::sqrt(28.0 / 3));

  // Price 0.90, hi 0.97, slip 0.02, fee 0.02: starts at 0.92 (cost 0.921472).
  struct Case {
    double p, want;
  } ladder[] = {{0.95, 0.92}, {0.921, 0.91}, {0.91, 0.90}, {0.5, 0.90}};
  // The cost of a limit L is L + fee x L x (1 - L), and the limit drops a cent at a time until the
  // cost is no more than p. At 0.91 the cost is 0.911638, so p 0.921 refuses 0.92 and takes 0.91,
  // while p 0.91 goes on to 0.90. With p 0.5 it stops there, at the seen price.
  for (const Case& c : ladder)
    EXPECT_NEAR(vq::CryptoLimitPrice(0.90, 0.97, 0.02, 0.02, c.p), c.want, 1e-12) << "p " << c.p;
  // The start is capped a cent under hi and floored to the cent.
  EXPECT_NEAR(vq::CryptoLimitPrice(0.95, 0.97, 0.02, 0.02, 1.0), 0.96, 1e-12);
  // 0.903 + 0.02 is 0.923, floored to 0.92. In the check above, 0.95 + 0.02 would be 0.97 and is
  // cut to 0.96.
  EXPECT_NEAR(vq::CryptoLimitPrice(0.903, 0.97, 0.02, 0.0, 1.0), 0.92, 1e-12);
  // Never below the seen price.
  EXPECT_NEAR(vq::CryptoLimitPrice(0.965, 0.97, 0.02, 0.02, 0.0), 0.965, 1e-12);
}

// Follows one window with a single Bot, so that what an earlier pass cached or bought carries into
// the next one. The request counters show at which phase each source is first read.
TEST_F(CryptoFixture, WindowPhasesFromFarAwayToInsideTheInterval) {
  const std::string market = Window("btc", "15m", k1400, "100", "0.60", "0.38");
  CachedVolatility("BTC-USD");
  feed.SetSpot("BTC-USD", "101");

  // 14:12:30: 2.5 minutes left, b = 2: a row at once, no request at all.
  vq::RunCryptoEngine(*bot, "paper");
  std::vector<vq::CryptoRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].coin, "BTC");
  EXPECT_EQ(rows[0].window, "15m");
  EXPECT_EQ(rows[0].holding, "");
  EXPECT_DOUBLE_EQ(rows[0].minutes_left, 2.5);
  // -1 stands for a price that has not been read.
  EXPECT_EQ(rows[0].up_price, -1);
  EXPECT_EQ(rows[0].down_price, -1);
  EXPECT_EQ(ex.http.request_count(), 0u);
  EXPECT_EQ(feed.TickerCount("BTC-USD"), 0u);

  // 14:12:50: inside the lead-in: market info and prices, but no bet yet.
  vqtest::SetTestNow(k1400 + 12 * 60 + 50);
  vq::RunCryptoEngine(*bot, "paper");
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0].minutes_left, 2.0 + 10.0 / 60, 1e-9);
  EXPECT_DOUBLE_EQ(rows[0].up_price, 0.60);
  // The price of DOWN is 1 minus the bid, 1 - 0.38.
  EXPECT_DOUBLE_EQ(rows[0].down_price, 0.62);
  EXPECT_EQ(ex.Count("other"), 1u);  // the event document
  // The spot is needed only for a decision, so the lead-in does not ask for it.
  EXPECT_EQ(feed.TickerCount("BTC-USD"), 0u);
  EXPECT_EQ(BetCount(), 0u);
  {
    // The braces release the lock before `CachedVolatility` takes it further down. `std::mutex` is
    // not recursive, so holding it that long would hang the test.
    std::lock_guard<std::mutex> g(bot->state_lock);
    ASSERT_EQ(bot->event_cache.count("btc-updown-15m-2025-06-01-1400z"), 1u);
    // The price to beat arrives as the text "100" and is cached as a number. Keys come out in
    // alphabetical order, which makes the comparison with a fixed text possible.
    EXPECT_EQ(bot->event_cache["btc-updown-15m-2025-06-01-1400z"].dump(),
              R"({"fee":0.02,"ptb":100.0,"slug":"btc-updown-15m-2025-06-01-1400z-market"})");
  }

  // 14:13:00: exactly b minutes left: the bet is made; the event is not read again.
  vqtest::SetTestNow(k1400 + 13 * 60);
  CachedVolatility("BTC-USD");
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_EQ(ex.Count("other"), 1u);
  std::optional<vq::Bet> bet = BetOf(market);
  ASSERT_TRUE(bet.has_value());
  EXPECT_EQ(bet->engine, "CRYPTO");
  EXPECT_EQ(bet->mode, "paper");
  EXPECT_EQ(bet->title, "BTC 15m");
  // 101 is above the price to beat of 100. With 2 minutes left z is ln(1.01) / (sqrt(2) x 0.001),
  // about 7.04, far over the minimum of 0.
  EXPECT_EQ(bet->pick, "UP");
  EXPECT_TRUE(bet->long_side);
  EXPECT_DOUBLE_EQ(bet->price, 0.60);
  EXPECT_DOUBLE_EQ(bet->end, k1415);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].holding, "UP");

  // Held: later passes show it and buy nothing more.
  vqtest::SetTestNow(k1400 + 13 * 60 + 8);
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_EQ(Rows()[0].holding, "UP");
  EXPECT_EQ(BetCount(), 1u);
  EXPECT_EQ(ex.Count("other"), 1u);
}

TEST_F(CryptoFixture, TheBettingIntervalIncludesAAndB) {
  // The two refused times lie one second outside the interval: 12:59 leaves 2 min 1 s, more than
  // `b`, and 14:31 leaves 29 s, less than `a`.
  struct Case {
    double seconds_into_window;
    bool bets;
  } cases[] = {{12 * 60 + 59, false}, {13 * 60, true}, {14 * 60 + 30, true}, {14 * 60 + 31, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds_into_window);
    vqtest::SetTestNow(k1400 + c.seconds_into_window);
    // A new Bot for each case, since a bet from the case before would still be held on the same
    // market.
    NewBot(Json::parse(kRules));
    const std::string market = Window("btc", "15m", k1400, "100", "0.60", "0.38");
    CachedVolatility("BTC-USD");
    feed.SetSpot("BTC-USD", "101");
    vq::RunCryptoEngine(*bot, "paper");
    EXPECT_EQ(BetOf(market).has_value(), c.bets);
  }
}

TEST_F(CryptoFixture, ASpotAtThePriceToBeatPicksDown) {
  vqtest::SetTestNow(k1400 + 13 * 60);
  const std::string market = Window("btc", "15m", k1400, "97000.5", "0.40", "0.40");
  CachedVolatility("BTC-USD");
  // Equal as numbers though not as text. UP needs a spot strictly above the price to beat, so a
  // tie goes to DOWN; z is then 0, which still meets the minimum of 0.
  feed.SetSpot("BTC-USD", "97000.50");
  vq::RunCryptoEngine(*bot, "paper");
  std::optional<vq::Bet> bet = BetOf(market);
  ASSERT_TRUE(bet.has_value());
  EXPECT_EQ(bet->pick, "DOWN");
  EXPECT_FALSE(bet->long_side);
  EXPECT_DOUBLE_EQ(bet->price, 0.60);  // the short ask, 1 - 0.40
  EXPECT_EQ(Rows()[0].holding, "DOWN");
}

TEST_F(CryptoFixture, ZScoreUsesAtLeastFiveHundredthsOfAMinute) {
  // ln(100.1 / 100) / (sqrt(m) x 0.001): with 2 s left m is floored to 0.05
  // (z 4.4699...; unfloored it would be 5.47); with 30 s left m is 0.5 (z 1.4135...).
  const double z2s = std::log(100.1 / 100) / (std::sqrt(0.05) * 0.001);
  const double z30s = std::log(100.1 / 100) / (std::sqrt(0.5) * 0.001);
  // Minimums 1e-6 to either side of the expected z pin the formula down. The 5.0 case separates
  // the floored z of 4.47, which must not bet, from the unfloored 5.47, which would.
  struct Case {
    double left_s;
    double z_min;
    bool bets;
  } cases[] = {{2, z2s - 1e-6, true}, {2, z2s + 1e-6, false}, {2, 5.0, false},
               {30, z30s - 1e-6, true}, {30, z30s + 1e-6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left_s) + " s left, z_min " + std::to_string(c.z_min));
    vqtest::SetTestNow(k1415 - c.left_s);
    Json rules = Json::parse(kRules);
    // 2 s is about 0.033 minutes, below the usual `a` of 0.5, so the interval has to reach to the
    // window's end for z to decide the case.
    rules["crypto"]["rules"]["15m"]["a"] = 0;
    // Set on the window's own rule, where it takes precedence over the `z` of 0 at the top level.
    rules["crypto"]["rules"]["15m"]["z"] = c.z_min;
    NewBot(rules);
    const std::string market = Window("btc", "15m", k1400, "100", "0.60", "0.38");
    CachedVolatility("BTC-USD");
    feed.SetSpot("BTC-USD", "100.1");
    vq::RunCryptoEngine(*bot, "paper");
    EXPECT_EQ(BetOf(market).has_value(), c.bets);
  }
}

TEST_F(CryptoFixture, LiveOrdersCarryTheLadderLimit) {
  // Price 0.90, hi 0.97, slip 0.02, fee 0.02, 2 minutes left, volatility 0.001.
  settings.real_money = true;
  // z is ln(spot / 100) / (sqrt(2) x 0.001). Spot 100.43 gives z 3.03 and p 0.9988, enough for the
  // cost of 0.92. Spot 100.195 gives z 1.38 and p 0.916, which covers 0.91 (cost 0.911638) but not
  // 0.92. Spot 100.10 gives p 0.76, so the limit stays at the seen 0.90.
  struct Case {
    const char* spot;  // sets p = NormalCdf(z)
    const char* price_text;
  } cases[] = {{"100.43", "0.92"}, {"100.195", "0.91"}, {"100.10", "0.90"}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spot);
    vqtest::SetTestNow(k1400 + 13 * 60 + 15 * 60 * i++);  // a new window each time
    NewBot(Json::parse(kRules));
    // Rounds down to the quarter hour in which the clock now stands: 14:13 gives 14:00, 14:28
    // gives 14:15 and 14:43 gives 14:30.
    const double start = std::floor(vqtest::TestNow() / 900) * 900;
    const std::string market = Window("btc", "15m", start, "100", "0.90", "0.08");
    CachedVolatility("BTC-USD");
    feed.SetSpot("BTC-USD", c.spot);
    vq::RunCryptoEngine(*bot, "live");
    std::vector<std::string> texts;
    // The exchange keeps the orders of earlier cases, so only those for this window's market
    // count. The comparison below also requires that there is exactly one.
    for (const auto& o : ex.Orders())
      if (o.slug == market) texts.push_back(o.price_text);
    EXPECT_EQ(texts, std::vector<std::string>{c.price_text});
    ASSERT_TRUE(BetOf(market).has_value());
    EXPECT_EQ(BetOf(market)->mode, "live");
  }
}

TEST_F(CryptoFixture, PriceFeedNeedsSeventyCandlesAndReusesVolatilityForSixtySeconds) {
  for (size_t count : {69u, 70u, 300u}) {
    SCOPED_TRACE(count);
    NewBot(Json::parse(kRules));
    // Wide swings in the oldest returns, narrow ones in the newest: the two
    // deviations differ, and which returns each uses shows.
    std::vector<double> closes = vqtest::SwingCloses(count, 100, 0.001, 0.004, count / 2);
    feed.SetCloses("BTC-USD", closes);
    feed.SetSpot("BTC-USD", "101.25");
    double spot = 0, vol = 0, ratio = 0;
    bool ok = vq::ReadSpotAndVolatility(*bot, "BTC-USD", spot, vol, ratio);
    if (count == 69) {
      EXPECT_FALSE(ok);
      // A failed read leaves no cache entry behind, so a later call cannot take a volatility from
      // it.
      std::lock_guard<std::mutex> g(bot->state_lock);
      EXPECT_TRUE(bot->price_cache.empty());
      continue;
    }
    ASSERT_TRUE(ok);
    std::vector<double> returns;
    // 300 closes give at most 299 returns, and 70 closes give 69. The volatility comes from the
    // newest 60 of them, and the ratio divides that by the deviation of them all.
    for (size_t i = 1; i < closes.size() && i < 300; ++i)
      returns.push_back(std::log(closes[i] / closes[i - 1]));
    ASSERT_EQ(returns.size(), count - 1);
    const std::vector<double> last60(returns.end() - 60, returns.end());
    EXPECT_DOUBLE_EQ(spot, 101.25);
    EXPECT_NEAR(vol, Deviation(last60), 1e-15);
    EXPECT_NEAR(ratio, Deviation(last60) / Deviation(returns), 1e-12);
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_DOUBLE_EQ(bot->price_cache["BTC-USD"].fetched_at, vqtest::TestNow());
    // A tolerance of 0: the cached value must be exactly the one handed to the caller.
    EXPECT_NEAR(bot->price_cache["BTC-USD"].volatility, vol, 0);
  }

  // Within 60 s only the spot is read again; at 60 s the candles too.
  const size_t candles = feed.CandleCount("BTC-USD");
  const double t0 = vqtest::TestNow();
  double spot = 0, vol = 0, ratio = 0, vol0 = 0;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vol0 = bot->price_cache["BTC-USD"].volatility;
  }
  // These candles swing differently from the cached ones, so reusing the old volatility and
  // reading a new one give visibly different results.
  feed.SetCloses("BTC-USD", vqtest::SwingCloses(100, 100, 0.002, 0.002, 0));
  feed.SetSpot("BTC-USD", "99.5");
  vqtest::SetTestNow(t0 + 59.9);
  ASSERT_TRUE(vq::ReadSpotAndVolatility(*bot, "BTC-USD", spot, vol, ratio));
  EXPECT_DOUBLE_EQ(spot, 99.5);
  EXPECT_DOUBLE_EQ(vol, vol0);
  EXPECT_EQ(feed.CandleCount("BTC-USD"), candles);
  vqtest::SetTestNow(t0 + 60);
  ASSERT_TRUE(vq::ReadSpotAndVolatility(*bot, "BTC-USD", spot, vol, ratio));
  EXPECT_EQ(feed.CandleCount("BTC-USD"), candles + 1);
  EXPECT_NE(vol, vol0);
  // The swings are now the same size throughout, so the newest 60 returns deviate about as much as
  // the whole list.
  EXPECT_NEAR(ratio, 1, 0.01);
}

TEST_F(CryptoFixture, PriceFeedFailures) {
  const std::string good_candles = [] {
    std::vector<double> c = vqtest::SwingCloses(80, 100, 0.001, 0.001, 0);
    Json list = Json::array();
    for (size_t i = c.size(); i-- > 0;) list.push_back({1748786400 - 60.0 * i, c[i], c[i], c[i], c[i], 1});
    return list.dump();
  }();
  struct Case {
    const char* name;
    int ticker_status;
    std::string ticker;
    std::string candles;
    bool ok;
  } cases[] = {
      {"good", 200, R"({"price":"101.5"})", good_candles, true},
      {"price a number", 200, R"({"price":101.5})", good_candles, false},
      {"price missing", 200, R"({"bid":"101.5"})", good_candles, false},
      {"price zero", 200, R"({"price":"0"})", good_candles, false},
      {"price not a number", 200, R"({"price":"n/a"})", good_candles, false},
      {"ticker not JSON", 200, "<html>", good_candles, false},
      {"ticker not found", 404, R"({"message":"NotFound"})", good_candles, false},
      {"candles an object", 200, R"({"price":"101.5"})", R"({"candles":[]})", false},
      {"a close that is text", 200, R"({"price":"101.5"})",
       [&] {
         Json l = Json::parse(good_candles);
         // Index 4 of a candle is its close. One text among 80 candles fails the whole read; it is
         // neither converted nor skipped.
         l[3][4] = "100.0";
         return l.dump();
       }(),
       false},
      {"a candle of four numbers", 200, R"({"price":"101.5"})",
       [&] {
         Json l = Json::parse(good_candles);
         l[0] = Json::array({1, 2, 3, 4});
         return l.dump();
       }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still between cases, so without a new Bot the volatility cached by the
    // "good" case would be reused and the cases with bad candles would never read them.
    NewBot(Json::parse(kRules));
    // The price has to be text holding a number above zero; even the plain number 101.5 is
    // refused. The product is passed directly, so it need not be among the coins in `kRules`.
    feed.SetTickerBody("XRP-USD", c.ticker_status, c.ticker);
    feed.SetCandlesBody("XRP-USD", 200, c.candles);
    double spot = 0, vol = 0, ratio = 0;
    EXPECT_EQ(vq::ReadSpotAndVolatility(*bot, "XRP-USD", spot, vol, ratio), c.ok);
  }
}

TEST_F(CryptoFixture, OnePerWindowAcrossCoinsButNotAcrossWindowsOrFamilies) {
  Json rules = Json::parse(R"({"crypto": {
    "coins": {"btc": "BTC-USD", "xrp": "XRP-USD"},
    "rules": {"15m": {"step": 15, "a": 0, "b": 60}, "1h": {"step": 60, "a": 0, "b": 60}},
    "lo": 0.5, "hi": 0.97, "max_open": 10, "one_per_window": 1}})");
  // At 14:13 the 15-minute window has 2 minutes left and the hourly one 47. Both are within `b`
  // 60, so only the one-per-window rule can tell the markets apart.
  vqtest::SetTestNow(k1400 + 13 * 60);
  NewBot(rules);
  const std::string btc15 = Window("btc", "15m", k1400, "100", "0.60", "0.38");
  const std::string xrp15 = Window("xrp", "15m", k1400, "100", "0.60", "0.38");
  const std::string btc1h = Window("btc", "1h", k1400, "100", "0.60", "0.38");
  const std::string xrp1h = Window("xrp", "1h", k1400, "100", "0.60", "0.38");
  feed.SetSpot("BTC-USD", "101");
  feed.SetSpot("XRP-USD", "101");
  feed.SetCloses("BTC-USD", vqtest::SwingCloses(100, 100, 0.001, 0.001, 0));
  feed.SetCloses("XRP-USD", vqtest::SwingCloses(100, 100, 0.001, 0.001, 0));
  {
    // A settled BTC bet on the 15m window ending 14:15 (in another market).
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::Bet b;
    b.engine = "CRYPTO";
    b.mode = "paper";
    b.title = "BTC 15m";
    b.pick = "UP";
    b.filled = 3;
    // A settled bet still uses up its window; the rule is not limited to open ones.
    b.result = "WIN";
    // Half a second off the window's real end: ends this close together still count as the same
    // window.
    b.end = k1415 + 0.5;
    bot->bets["older-market"] = b;
  }
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_FALSE(BetOf(btc15).has_value());
  EXPECT_FALSE(BetOf(xrp15).has_value());
  EXPECT_TRUE(BetOf(btc1h).has_value());   // another family
  EXPECT_FALSE(BetOf(xrp1h).has_value());  // the BTC 1h bet just made covers it

  // The next 15m window is free again.
  vqtest::SetTestNow(k1415 + 13 * 60);
  const std::string btc15b = Window("btc", "15m", k1415, "100", "0.60", "0.38");
  const std::string xrp15b = Window("xrp", "15m", k1415, "100", "0.60", "0.38");
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_TRUE(BetOf(btc15b).has_value());
  EXPECT_FALSE(BetOf(xrp15b).has_value());

  // With one_per_window 0 every coin bets.
  rules["crypto"]["one_per_window"] = 0;
  // The new Bot has an empty ledger, so the 15-minute bet made just above does not stand in the
  // way.
  NewBot(rules);
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_TRUE(BetOf(btc15b).has_value());
  EXPECT_TRUE(BetOf(xrp15b).has_value());
  std::vector<vq::CryptoRow> rows = Rows();
  // Rows run window by window, with the coins in order inside each.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].coin + " " + rows[0].window, "BTC 15m");
  EXPECT_EQ(rows[1].coin + " " + rows[1].window, "XRP 15m");
  EXPECT_EQ(rows[2].coin + " " + rows[2].window, "BTC 1h");
  EXPECT_EQ(rows[3].coin + " " + rows[3].window, "XRP 1h");
}

TEST_F(CryptoFixture, EventCacheIsEmptiedOnlyPastTwoHundredEntries) {
  // In the lead-in the engine reads and caches the event but makes no bet, which leaves the cache
  // as the only thing to observe.
  vqtest::SetTestNow(k1400 + 12 * 60 + 50);
  Window("btc", "15m", k1400, "100", "0.60", "0.38");
  for (size_t seeded : {200u, 201u}) {
    SCOPED_TRACE(seeded);
    NewBot(Json::parse(kRules));
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      for (size_t i = 0; i < seeded; ++i)
        bot->event_cache["old-" + std::to_string(i)] = Json{{"slug", "s"}, {"ptb", 1}, {"fee", 0}};
    }
    vq::RunCryptoEngine(*bot, "paper");
    std::lock_guard<std::mutex> g(bot->state_lock);
    // 200 old entries are not past the limit, so the new one makes 201. With 201 the cache is
    // emptied first and holds only the event just read.
    EXPECT_EQ(bot->event_cache.size(), seeded == 200 ? 201u : 1u);
    EXPECT_EQ(bot->event_cache.count("btc-updown-15m-2025-06-01-1400z"), 1u);
  }
}

TEST_F(CryptoFixture, DecisionStopsWithoutABet) {
  vqtest::SetTestNow(k1400 + 13 * 60);
  struct Case {
    const char* name;
    // Runs after the setup that would otherwise lead to a bet, so each case spoils a single
    // condition.
    std::function<void(CryptoFixture&)> arrange;
  };
  const Case cases[] = {
      {"switch off", [](CryptoFixture& f) { f.settings.crypto = false; }},
      {"ratio above vol_cap", [](CryptoFixture& f) { f.CachedVolatility("BTC-USD", 0.001, 2.51); }},
      {"zero volatility", [](CryptoFixture& f) { f.CachedVolatility("BTC-USD", 0, 1); }},
      {"day stopped", [](CryptoFixture& f) {
         std::lock_guard<std::mutex> g(f.bot->state_lock);
         // A paper loss of 30 for the day is enough to stop betting under the default settings.
         f.bot->day_paper = -30;
       }},
      {"max_open reached", [](CryptoFixture& f) {
         std::lock_guard<std::mutex> g(f.bot->state_lock);
         // Four open bets on other markets reach the `max_open` of 4 in `kRules`.
         for (int i = 0; i < 4; ++i) {
           vq::Bet b;
           b.engine = "CRYPTO";
           b.mode = "paper";
           b.filled = 1;
           f.bot->bets["open-" + std::to_string(i)] = b;
         }
       }},
      {"ticker down", [](CryptoFixture& f) { f.feed.SetTickerBody("BTC-USD", 500, "{}"); }},
      {"price below lo", [](CryptoFixture& f) { f.ex.SetBook("btc-updown-15m-2025-06-01-1400z-market", {Level{"0.38", 200}}, {Level{"0.49", 200}}); }},
      {"price at hi", [](CryptoFixture& f) { f.ex.SetBook("btc-updown-15m-2025-06-01-1400z-market", {Level{"0.02", 200}}, {Level{"0.97", 200}}); }},
      {"no offer", [](CryptoFixture& f) { f.ex.SetBook("btc-updown-15m-2025-06-01-1400z-market", {Level{"0.38", 200}}, {}); }},
      {"no-fill marker resting", [](CryptoFixture& f) {
         std::lock_guard<std::mutex> g(f.bot->state_lock);
         vq::Bet b;
         b.engine = "CRYPTO";
         // The marker has no shares and blocks this very market for another 5 s.
         b.retry_at = vqtest::TestNow() + 5;
         f.bot->bets["btc-updown-15m-2025-06-01-1400z-market"] = b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings outlive the Bot, so the "switch off" case would otherwise carry over into the
    // cases after it.
    settings.crypto = true;
    NewBot(Json::parse(kRules));
    const std::string market = Window("btc", "15m", k1400, "100", "0.60", "0.38");
    CachedVolatility("BTC-USD");
    feed.SetSpot("BTC-USD", "101");
    c.arrange(*this);
    vq::RunCryptoEngine(*bot, "paper");
    std::optional<vq::Bet> bet = BetOf(market);
    // The marker case does leave a record for the market, so the check asks for shares and not
    // just for a record.
    EXPECT_FALSE(bet.has_value() && bet->filled > 0);
    std::vector<vq::CryptoRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].holding, "");
  }
  settings.crypto = true;
}

TEST_F(CryptoFixture, MissingMarketsAndPricesToBeatGiveARowAndNoCacheEntry) {
  vqtest::SetTestNow(k1400 + 13 * 60);
  const std::string event = "/v1/events/slug/btc-updown-15m-2025-06-01-1400z";
  // The markets may sit under "event" or at the top level. The price to beat must be an object
  // whose "value" holds a number; bare text or "n/a" counts as missing.
  const char* docs[] = {
      R"({"event": {"markets": []}})",
      R"({"markets": null})",
      R"({"markets": {}})",
      R"({"event": {"markets": [{"slug": "m", "assetPriceTerms": {}}]}})",
      R"({"markets": [{"slug": "m", "assetPriceTerms": {"priceToBeat": "100"}}]})",
      R"({"markets": [{"slug": "m", "assetPriceTerms": {"priceToBeat": {"value": "n/a"}}}]})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    NewBot(Json::parse(kRules));
    ex.SetAnswer("GET", event, 200, doc);
    vq::RunCryptoEngine(*bot, "paper");
    std::vector<vq::CryptoRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].up_price, -1);
    EXPECT_EQ(rows[0].down_price, -1);
    std::lock_guard<std::mutex> g(bot->state_lock);
    // Since nothing is cached, a price to beat that is published later can still be picked up.
    EXPECT_TRUE(bot->event_cache.empty());
  }
  // Unknown event: the same.
  ex.ClearAnswer("GET", event);
  NewBot(Json::parse(kRules));
  vq::RunCryptoEngine(*bot, "paper");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(CryptoFixture, MalformedRulesOrEventsEndThePassAndKeepTheRows) {
  vqtest::SetTestNow(k1400 + 13 * 60);
  // Unlike the absent or empty markets of the test above, these have the wrong type, and that ends
  // the pass with an exception. An empty object counts as no market; a non-empty one is an error.
  struct Case {
    const char* name;
    const char* rules_patch;
    const char* event_doc;  // null: a good one
  } cases[] = {
      {"window without step", R"({"crypto": {"rules": {"15m": {"step": null}}}})", nullptr},
      {"step as text", R"({"crypto": {"rules": {"15m": {"step": "15"}}}})", nullptr},
      {"window not an object", R"({"crypto": {"rules": {"15m": 15}}})", nullptr},
      {"product id not text", R"({"crypto": {"coins": {"btc": 7}}})", nullptr},
      {"markets a number", "{}", R"({"markets": 5})"},
      {"markets a non-empty object", "{}", R"({"markets": {"a": 1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json rules = Json::parse(kRules);
    // In a merge patch a null removes the key, so the first case leaves the window without any
    // `step`.
    rules.merge_patch(Json::parse(c.rules_patch));
    NewBot(rules);
    Window("btc", "15m", k1400, "100", "0.60", "0.38");
    // Comes after `Window` because it replaces the good event document that `Window` has just set.
    if (c.event_doc)
      ex.SetAnswer("GET", "/v1/events/slug/btc-updown-15m-2025-06-01-1400z", 200, c.event_doc);
    // With an entry under "7" as well, a lack of volatility cannot be what stops the product id
    // case.
    CachedVolatility("7");
    CachedVolatility("BTC-USD");
    feed.SetSpot("BTC-USD", "101");
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      // A recognizable old row. It must survive, which shows that the rows are replaced only when
      // a pass completes and not cleared at its start.
      bot->crypto_rows = {vq::CryptoRow{"OLD", "15m", "", 9, -1, -1}};
    }
    EXPECT_THROW(vq::RunCryptoEngine(*bot, "paper"), nlohmann::json::type_error);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].coin, "OLD");
  }
  // A product id that is not text is not an error while the pass does not reach it.
  settings.crypto = false;
  Json rules = Json::parse(kRules);
  rules["crypto"]["coins"]["btc"] = 7;
  NewBot(rules);
  Window("btc", "15m", k1400, "100", "0.60", "0.38");
  // With the crypto switch off no decision is made, so the product id is never used as text, while
  // the row is still written.
  EXPECT_NO_THROW(vq::RunCryptoEngine(*bot, "paper"));
  EXPECT_EQ(Rows().size(), 1u);
  settings.crypto = true;
}
