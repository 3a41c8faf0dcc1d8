// Bet execution against a loopback exchange that keeps a book, matches
// immediate-or-cancel orders and holds positions and the buying power; live
// fills reported to a real velquor-vendor process (or a recording server).
//
// [SECTION] Fixture
// [SECTION] Paper purchases
// [SECTION] Live purchases and fill reports
// [SECTION] No fill, markers and retry time
// [SECTION] Lost order answers: the position decides
// [SECTION] Two buyers at once
// [SECTION] Paper fills, failed book reads, undeliverable fill reports
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/execution.h"
#include "exchange/fill_report.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"
#include "update/identity.h"

namespace {

// Local time is UTC here, so log time stamps are fixed texts.
const int kSetup = (setenv("TZ", "UTC", 1), tzset(), curl_global_init(CURL_GLOBAL_ALL), 0);

constexpr double kT0 = 1765731234.25;  // 2025-12-14 16:53:54.25 UTC
const std::string kStamp = "12-14 16:53:54 ";
std::atomic<double> g_now{kT0};
double FakeNow() { return g_now.load(); }

const std::string kSlug = "btc-updown-15m-1765731600";
const std::string kTitle = "Bitcoin Up or Down";
constexpr double kEnd = 1765731600;

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct Execution : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::LoopbackServer reports;  // records fill reports unless a test starts the vendor
  vqtest::FakeExchange ex;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    g_now = kT0;
    vq::SetWallClock(FakeNow);
    reports.server.Post("/v1/live_fill", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true,\"stored\":true}", "application/json");
    });
    reports.Start();
    vq::SetVendorBaseUrl(reports.url());
    ex.Start();
    ex.InstallKey(ks);
    bot = std::make_unique<vq::Bot>(ks, settings);
  }
  void TearDown() override {
    EXPECT_TRUE(vq::WaitForFillReports(10));
    vq::SetVendorBaseUrl("");
    vq::SetWallClock(nullptr);
    auto rejected = ex.Rejections();
    EXPECT_TRUE(rejected.empty()) << rejected[0];
  }

  // The long-side market of the worked cases: fee coefficient 0.095.
  void Market(const std::string& slug, std::vector<vqtest::Level> offers,
              std::vector<vqtest::Level> bids = {}) {
    vqtest::FakeMarket m;
    m.fee_coefficient = 0.095;
    m.offers = std::move(offers);
    m.bids = std::move(bids);
    ex.SetMarket(slug, m);
  }
  // ExecuteBet for the crypto engine with ask 0.60 and a 60 s retry time.
  bool Buy(const std::string& mode, const std::string& slug, double limit, bool long_side = true,
           double ask = 0.60) {
    return vq::ExecuteBet(*bot, mode, "CRYPTO", slug, kTitle, long_side ? "UP" : "DOWN",
                          long_side, ask, 0.095, kEnd, limit, 60);
  }
  vq::Bet BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    auto it = bot->bets.find(slug);
    return it == bot->bets.end() ? vq::Bet{} : it->second;
  }
  bool Has(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->bets.count(slug) > 0;
  }
  std::string Log() { return vqtest::ReadFile("data/vq_log.txt"); }
  std::string State() { return vqtest::ReadFile("data/vq_state.json"); }
};

//-----------------------------------------------------------------------------
// [SECTION] Paper purchases
//-----------------------------------------------------------------------------

TEST_F(Execution, PaperFillsEveryShareAtTheBestOfferAndBooksItExactly) {
  // 100 shares within the limit, 40 of them at the best offer: paper takes all
  // 16 it can afford at 0.60.
  Market(kSlug, {{"0.62", 60}, {"0.60", 40}, {"0.70", 500}});
  ASSERT_TRUE(Buy("paper", kSlug, 0.65));

  vq::Bet b = BetOf(kSlug);
  EXPECT_EQ(b.filled, 16);
  EXPECT_EQ(b.cost, 9.96);
  EXPECT_EQ(b.price, 0.60);
  EXPECT_EQ(b.fee, 0.36);
  EXPECT_EQ(b.ts, kT0);
  EXPECT_EQ(b.retry_at, 0);
  EXPECT_EQ(State(),
            "{\"bets\":{\"" + kSlug +
                "\":{\"cost\":9.96,\"end\":1765731600.0,\"engine\":\"CRYPTO\",\"fee\":0.36,"
                "\"filled\":16.0,\"long\":true,\"mode\":\"paper\",\"pick\":\"UP\",\"pnl\":0.0,"
                "\"price\":0.6,\"result\":\"\",\"title\":\"Bitcoin Up or Down\",\"ts\":1765731234.25}},"
                "\"day\":\"\",\"day_live\":0.0,\"day_paper\":0.0,\"paper_cash\":490.04,\"parlays\":{}}");
  EXPECT_EQ(Log(), kStamp + "PAPER CRYPTO BOUGHT Bitcoin Up or Down [UP] 16 @ 60c cost $9.96\n");
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->paper_cash, 500 - 9.96);
    EXPECT_EQ(bot->live_balance, -1);
  }
  // Paper touches neither the account nor the order book of the exchange.
  EXPECT_EQ(ex.Count("balances"), 0u);
  EXPECT_EQ(ex.OrderCount(), 0u);
  EXPECT_EQ(ex.Market(kSlug).offers.size(), 3u);
  EXPECT_EQ(vq::FillReportsInFlight(), 0);

  // The market now holds a bet: a second call asks nothing of anyone.
  size_t before = ex.http.request_count();
  g_now = kT0 + 3600;
  EXPECT_FALSE(Buy("paper", kSlug, 0.65));
  EXPECT_EQ(ex.http.request_count(), before);
}

TEST_F(Execution, NothingIsRecordedWhenNotOneShareCanBeBought) {
  struct Case {
    const char* name;
    std::string mode;
    double qty;        // shares at 0.60
    int balances_fault;  // status of the balances read, 0 for a normal answer
    double paper_cash;
  };
  const Case cases[] = {
      {"less than one share in the book", "paper", 0.9, 0, 500},
      {"paper cash below one share plus 0.25", "paper", 100, 0, 0.87},
      {"live without any balance ever read", "live", 100, 500, 500},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "market-" + std::to_string(i++);
    Market(slug, {{"0.60", c.qty}});
    ex.SetBuyingPower(200);
    if (c.balances_fault) ex.SetFault("balances", vqtest::Fault{c.balances_fault});
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->paper_cash = c.paper_cash;
    }
    EXPECT_FALSE(Buy(c.mode, slug, 0.65));
    EXPECT_FALSE(Has(slug));
    ex.ClearFaults();
  }
  EXPECT_EQ(ex.OrderCount(), 0u);
  EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt"));
  EXPECT_FALSE(vqtest::FileExists("data/vq_state.json"));
}

TEST_F(Execution, TheLimitAllowsOneBillionthAndNoMore) {
  // Just above the limit by less than 1e-9: bought at that price.
  Market("edge-in", {{"0.6500000001", 50}});
  ASSERT_TRUE(Buy("paper", "edge-in", 0.65, true, 0.64));
  EXPECT_EQ(BetOf("edge-in").price, 0.6500000001);

  // 0.651 against 0.65: an in-memory marker for the retry time, no line, no save.
  std::string state_before = State();
  std::string log_before = Log();
  Market("edge-out", {{"0.651", 50}});
  EXPECT_FALSE(Buy("paper", "edge-out", 0.65, true, 0.64));
  vq::Bet m = BetOf("edge-out");
  EXPECT_TRUE(Has("edge-out"));
  EXPECT_EQ(m.filled, 0);
  EXPECT_EQ(m.cost, 0);
  EXPECT_EQ(m.price, 0);
  EXPECT_EQ(m.engine, "CRYPTO");
  EXPECT_EQ(m.mode, "paper");
  EXPECT_EQ(m.pick, "UP");
  EXPECT_EQ(m.ts, kT0);
  EXPECT_EQ(m.end, kEnd);
  EXPECT_EQ(m.retry_at, kT0 + 60);
  EXPECT_EQ(State(), state_before);
  EXPECT_EQ(Log(), log_before);

  // Blocked without a request until the retry time; then tried afresh.
  size_t books = ex.Count("book");
  g_now = kT0 + 59;
  EXPECT_FALSE(Buy("paper", "edge-out", 0.65, true, 0.64));
  EXPECT_EQ(ex.Count("book"), books);
  g_now = kT0 + 61;
  ex.SetBook("edge-out", {}, {{"0.64", 50}});
  EXPECT_TRUE(Buy("paper", "edge-out", 0.65, true, 0.64));
  EXPECT_EQ(BetOf("edge-out").filled, 15);
}

//-----------------------------------------------------------------------------
// [SECTION] Live purchases and fill reports
//-----------------------------------------------------------------------------

TEST_F(Execution, LiveBooksTheExecutionsAndReportsTheFillToTheVendor) {
  vqtest::VendorService vendor;
  ASSERT_TRUE(vendor.Start(tmp / "vendor")) << vendor.Log();

  // 100 shares within the limit when the book is read; by the time the order
  // arrives only the 10 at 0.61 are left.
  Market(kSlug, {{"0.61", 10}, {"0.64", 90}});
  ex.SetBuyingPower(200);
  ex.OnRequest([this](const std::string& route, const httplib::Request&) {
    if (route == "orders") ex.SetBook(kSlug, {}, {{"0.61", 10}});
  });
  ASSERT_TRUE(Buy("live", kSlug, 0.65));

  // Budget min(200 x 0.97 - 0.50, 10) at 0.6716125 a share: 14 shares at 0.65.
  auto orders = ex.Orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].body,
            "{\"intent\":\"ORDER_INTENT_BUY_LONG\",\"manualOrderIndicator\":\"MANUAL_ORDER_INDICATOR_AUTOMATIC\","
            "\"marketSlug\":\"" + kSlug + "\",\"price\":{\"currency\":\"USD\",\"value\":\"0.65\"},"
            "\"quantity\":14,\"synchronousExecution\":true,\"tif\":\"TIME_IN_FORCE_IMMEDIATE_OR_CANCEL\","
            "\"type\":\"ORDER_TYPE_LIMIT\"}");
  EXPECT_EQ(orders[0].filled, 10);

  vq::Bet b = BetOf(kSlug);
  EXPECT_EQ(b.mode, "live");
  EXPECT_EQ(b.filled, 10);
  EXPECT_EQ(b.cost, 6.33);
  EXPECT_EQ(b.price, 6.33 / 10);
  EXPECT_EQ(b.fee, 0.23);  // what the fill was charged: 0.095 x 10 x 0.61 x 0.39
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_EQ(bot->live_balance, 200 - 6.33);
    EXPECT_EQ(bot->paper_cash, 500);
  }
  EXPECT_EQ(Log(), kStamp + "CRYPTO BOUGHT Bitcoin Up or Down [UP] 10 @ 63c cost $6.33\n");
  EXPECT_NE(State().find("\"" + kSlug + "\":{\"cost\":6.33,"), std::string::npos);

  auto fills = vendor.WaitForFills(1);
  ASSERT_EQ(fills.size(), 1u) << vendor.Log();
  EXPECT_EQ(fills[0], "{\"build\":10,\"count\":10.0,\"engine\":\"CRYPTO\",\"id\":\"" + kSlug +
                          "|1765731234250\",\"long\":true,\"machine\":\"" + vq::ComputeMachineId() +
                          "\",\"pick\":\"UP\",\"price\":0.633,\"product\":\"velquor\",\"slug\":\"" +
                          kSlug + "\",\"title\":\"Bitcoin Up or Down\",\"ts\":1765731234.25}");
  EXPECT_EQ(vendor.Stop(), 0) << vendor.Log();
}

TEST_F(Execution, ShortBuyOrdersTheLongSidePriceAndPostsTheReportAsJson) {
  // The recording server stands in for the maker's service to show the request itself.
  // Buying the short side at up to 0.40 is selling the long side at 0.60.
  Market("nba-bos-lal", {}, {{"0.60", 30}, {"0.55", 100}});
  ex.SetBuyingPower(50);
  ASSERT_TRUE(vq::ExecuteBet(*bot, "live", "FAVORITES", "nba-bos-lal", "Celtics vs Lakers",
                             "Lakers", false, 0.38, 0.095, 0, 0.40, 90));
  auto orders = ex.Orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_FALSE(orders[0].long_side);
  EXPECT_EQ(orders[0].price_text, "0.60");
  // min(50 x 0.97 - 0.5, 10) / (0.40 + 0.095 x 0.40 x 0.60) = 23.6: 23 shares at 0.40.
  EXPECT_EQ(orders[0].quantity, 23);
  vq::Bet b = BetOf("nba-bos-lal");
  EXPECT_EQ(b.filled, 23);
  EXPECT_EQ(b.cost, 9.72);  // 23 x 0.40 + 23 x 0.095 x 0.40 x 0.60 = 9.7244
  EXPECT_EQ(b.price, 0.40);  // 9.72 / 23 is above the order price
  EXPECT_EQ(vqtest::ReadFile("data/vq_log.txt"),
            kStamp + "FAVORITES BOUGHT Celtics vs Lakers [Lakers] 23 @ 40c cost $9.72\n");

  ASSERT_TRUE(vq::WaitForFillReports(10));
  auto reqs = reports.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/live_fill");
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, "dunmarrow/1.0");
  EXPECT_EQ(reqs[0].body,
            "{\"build\":10,\"count\":23.0,\"engine\":\"FAVORITES\",\"id\":\"nba-bos-lal|1765731234250\","
            "\"long\":false,\"machine\":\"" + vq::ComputeMachineId() +
                "\",\"pick\":\"Lakers\",\"price\":0.4,\"product\":\"velquor\",\"slug\":\"nba-bos-lal\","
                "\"title\":\"Celtics vs Lakers\",\"ts\":1765731234.25}");
}

TEST_F(Execution, PriceTextCarriesTwoToSixDecimals) {
  struct Case {
    std::string px;    // the book's price text sets the decimals
    double limit;
    bool long_side;
    std::string text;  // the order's price text
  };
  const Case cases[] = {
      {"0.6", 0.65, true, "0.65"},           {"0.61", 0.65, true, "0.65"},
      {"0.610", 0.65, true, "0.650"},        {"0.61000000", 0.65, true, "0.650000"},
      {"0.6512345", 0.66, true, "0.660000"}, {"0.60", 0.40, false, "0.60"},
      {"0.6", 0.40, false, "0.60"},          {"0.600000000", 0.40, false, "0.600000"},
  };
  ex.SetBuyingPower(1000);
  int i = 0;
  for (const Case& c : cases) {
    const std::string slug = "decimals-" + std::to_string(i++);
    SCOPED_TRACE(slug + " " + c.px);
    if (c.long_side) Market(slug, {{c.px, 5}});
    else Market(slug, {}, {{c.px, 5}});
    EXPECT_TRUE(Buy("live", slug, c.limit, c.long_side, 0.30));
    auto orders = ex.Orders();
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders.back().slug, slug);
    EXPECT_EQ(orders.back().price_text, c.text);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] No fill, markers and retry time
//-----------------------------------------------------------------------------

TEST_F(Execution, LiveNoFillShowsTheStatusAndBlocksTheMarketForTheRetryTime) {
  struct Case {
    const char* name;
    vqtest::Fault fault;     // on the order route, before any matching
    bool empty_at_order;     // the book empties between the read and the order
    std::string status_text;
    bool unknown;            // no answer or a server error: the order may still fill
  };
  auto before = [](int status, bool drop) {
    vqtest::Fault f;
    f.status = status;
    f.drop = drop;
    f.before_effect = true;
    return f;
  };
  const Case cases[] = {
      {"no answer", before(0, true), false, "(HTTP 0)", true},
      {"server error", before(503, false), false, "(HTTP 503)", true},
      {"refused", before(400, false), false, "(HTTP 400)", false},
      {"nothing left to match", vqtest::Fault{}, true, "(HTTP 200)", false},
  };
  ex.SetBuyingPower(200);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "nofill-" + std::to_string(i++);
    g_now = kT0;
    Market(slug, {{"0.61", 100}});
    ex.ClearFaults();
    ex.SetFault("orders", c.fault);
    ex.OnRequest([&](const std::string& route, const httplib::Request&) {
      if (route == "orders" && c.empty_at_order) ex.SetBook(slug, {}, {});
    });
    const size_t positions = ex.Count("positions");
    const std::string log_before = Log();

    EXPECT_FALSE(Buy("live", slug, 0.65));
    // One read of the position before every live order; an unknown outcome reads it again.
    EXPECT_EQ(ex.Count("positions") - positions, c.unknown ? 2u : 1u);
    vq::Bet m = BetOf(slug);
    EXPECT_TRUE(vq::HasActiveBet(*bot, slug));
    EXPECT_EQ(m.filled, 0);
    EXPECT_EQ(m.cost, 0);
    EXPECT_EQ(ex.OrderCount(slug), 1u);
    if (c.unknown) {
      // No marker: the open intent blocks the market until the order can no
      // longer arrive, however short the engine's retry time.
      EXPECT_EQ(m.retry_at, 0);
      EXPECT_EQ(Log(), log_before + kStamp + "CRYPTO order unconfirmed Bitcoin Up or Down [UP] " +
                           c.status_text + " - checking the position\n");
      g_now = kT0 + 60.5;
      ex.ClearFaults();
      ex.OnRequest(nullptr);
      EXPECT_FALSE(Buy("live", slug, 0.65));
      EXPECT_EQ(ex.OrderCount(slug), 1u);
      g_now = kT0 + 90;
      EXPECT_TRUE(Buy("live", slug, 0.65));
      EXPECT_EQ(ex.OrderCount(slug), 2u);
      continue;
    }
    EXPECT_EQ(m.price, 0.61);  // the best price seen
    EXPECT_EQ(m.retry_at, kT0 + 60);
    EXPECT_EQ(Log(), log_before + kStamp + "CRYPTO no fill Bitcoin Up or Down [UP] " +
                         c.status_text + " - trying again\n");

    // Before the retry time: false at once, nothing asked of the exchange.
    const size_t requests = ex.http.request_count();
    g_now = kT0 + 59.5;
    EXPECT_FALSE(Buy("live", slug, 0.65));
    EXPECT_EQ(ex.http.request_count(), requests);
    // After it, a new attempt sends a new order.
    ex.ClearFaults();
    ex.OnRequest(nullptr);
    ex.SetBook(slug, {}, {{"0.61", 100}});
    g_now = kT0 + 60.5;
    EXPECT_TRUE(Buy("live", slug, 0.65));
    EXPECT_EQ(ex.OrderCount(slug), 2u);
  }
  // Reports only for the four later purchases.
  ASSERT_TRUE(vq::WaitForFillReports(10));
  EXPECT_EQ(reports.request_count(), 4u);
}

//-----------------------------------------------------------------------------
// [SECTION] Lost order answers: the position decides
//-----------------------------------------------------------------------------

TEST_F(Execution, AFilledOrderWhoseAnswerIsLostIsBookedOnceFromThePosition) {
  vqtest::VendorService vendor;
  ASSERT_TRUE(vendor.Start(tmp / "vendor")) << vendor.Log();

  struct Case {
    const char* name;
    vqtest::Fault fault;  // after the order has filled
  };
  vqtest::Fault dropped;
  dropped.drop = true;
  vqtest::Fault gateway_error;
  gateway_error.status = 502;
  gateway_error.body = "<html>Bad Gateway</html>";
  const Case cases[] = {{"connection dropped", dropped}, {"server error", gateway_error}};

  ex.SetBuyingPower(200);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "lost-" + std::to_string(i++);
    g_now = kT0;
    Market(slug, {{"0.61", 100}});
    ex.SetFault("orders", c.fault);
    const std::string log_before = Log();

    EXPECT_TRUE(Buy("live", slug, 0.65));
    // The exchange filled 14 at 0.61 and holds them: 8.54 + 14 x 0.095 x 0.61 x 0.39.
    auto pos = ex.Position(slug);
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(pos->net, 14);
    EXPECT_NEAR(pos->cost, 8.856407, 1e-9);
    vq::Bet b = BetOf(slug);
    EXPECT_EQ(b.filled, 14);
    EXPECT_EQ(b.cost, 8.86);
    EXPECT_EQ(b.price, 8.86 / 14);  // below the order price 0.65
    EXPECT_EQ(b.fee, 0.31);         // 14 x 0.095 x p x (1 - p) = 0.309
    EXPECT_EQ(b.retry_at, 0);
    EXPECT_EQ(Log(), log_before + kStamp + "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86\n");

    // Never a second order for that market, also long after the retry time.
    ex.ClearFaults();
    g_now = kT0 + 3600;
    EXPECT_FALSE(Buy("live", slug, 0.65));
    EXPECT_EQ(ex.OrderCount(slug), 1u);
  }
  {
    // Each purchase read the buying power afresh and took its own cost off it.
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_NEAR(bot->live_balance, 200 - 8.856407 - 8.86, 1e-6);
  }

  // Both reports reached the service.
  auto fills = vendor.WaitForFills(2);
  ASSERT_EQ(fills.size(), 2u) << vendor.Log();
  const double price = 8.86 / 14;
  EXPECT_EQ(fills[0], "{\"build\":10,\"count\":14.0,\"engine\":\"CRYPTO\",\"id\":\"lost-0|1765731234250\","
                      "\"long\":true,\"machine\":\"" + vq::ComputeMachineId() + "\",\"pick\":\"UP\",\"price\":" +
                          vq::Json(price).dump() +
                          ",\"product\":\"velquor\",\"slug\":\"lost-0\",\"title\":\"Bitcoin Up or Down\","
                          "\"ts\":1765731234.25}");
  EXPECT_EQ(vq::Json(price).dump(), "0.6328571428571428");

  // After a restart the ledger still holds both and buys neither again.
  bot.reset();
  bot = std::make_unique<vq::Bot>(ks, settings);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::LoadState(*bot);
  }
  for (const std::string slug : {"lost-0", "lost-1"}) {
    vq::Bet b = BetOf(slug);
    EXPECT_EQ(b.filled, 14);
    EXPECT_EQ(b.cost, 8.86);
    EXPECT_EQ(b.mode, "live");
    EXPECT_FALSE(Buy("live", slug, 0.65));
  }
  EXPECT_EQ(ex.OrderCount(), 2u);
  EXPECT_EQ(vendor.Stop(), 0) << vendor.Log();
}

TEST_F(Execution, ALostAnswerWithoutAPositionIsANoFillOnceTheOrderCannotArrive) {
  // The order never reached the book (refused before matching, answer lost):
  // the position read finds nothing, but the order could still be on its way,
  // so the market waits, and only then is it a no-fill.
  vqtest::Fault f;
  f.drop = true;
  f.before_effect = true;
  ex.SetFault("orders", f);
  ex.SetBuyingPower(200);
  ex.SetPosition("other-market", 5, 3.0);  // shares elsewhere change nothing
  Market(kSlug, {{"0.61", 100}});
  EXPECT_FALSE(Buy("live", kSlug, 0.65));
  EXPECT_EQ(ex.Count("positions"), 2u);  // before the order and after its lost answer
  EXPECT_EQ(BetOf(kSlug).filled, 0);
  EXPECT_EQ(Log(), kStamp + "CRYPTO order unconfirmed Bitcoin Up or Down [UP] (HTTP 0) - checking the position\n");
  g_now = kT0 + vq::kIntentSettleSeconds;
  vq::ResolveBetIntents(*bot);
  EXPECT_FALSE(vq::HasActiveBet(*bot, kSlug));
  EXPECT_EQ(Log(), kStamp + "CRYPTO order unconfirmed Bitcoin Up or Down [UP] (HTTP 0) - checking the position\n" +
                       "12-14 16:55:24 CRYPTO no fill Bitcoin Up or Down [UP] (order not found on the exchange) - "
                       "trying again\n");
  ASSERT_TRUE(vq::WaitForFillReports(10));
  EXPECT_EQ(reports.request_count(), 0u);
}

//-----------------------------------------------------------------------------
// [SECTION] Two buyers at once
//-----------------------------------------------------------------------------

TEST_F(Execution, TwoThreadsBuyingOneMarketMakeOnePurchase) {
  Market(kSlug, {{"0.61", 1000}});
  ex.SetBuyingPower(1000);
  vqtest::Fault slow;
  slow.delay_ms = 150;  // both threads are inside ExecuteBet while the order is out
  ex.SetFault("orders", slow);
  std::atomic<int> bought{0};
  std::atomic<bool> go{false};
  auto buyer = [&](const char* engine) {
    while (!go.load()) std::this_thread::yield();
    if (vq::ExecuteBet(*bot, "live", engine, kSlug, kTitle, "UP", true, 0.60, 0.095, kEnd, 0.65, 60))
      ++bought;
  };
  std::thread a(buyer, "CRYPTO"), b(buyer, "FAVORITES");
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(bought.load(), 1);
  EXPECT_EQ(ex.OrderCount(), 1u);
  EXPECT_EQ(BetOf(kSlug).filled, 14);
  ASSERT_TRUE(vq::WaitForFillReports(10));
  EXPECT_EQ(reports.request_count(), 1u);
  std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

//-----------------------------------------------------------------------------
// [SECTION] Paper fills, failed book reads, undeliverable fill reports
//-----------------------------------------------------------------------------

TEST_F(Execution, PaperTakesTheWholeOrderAtTheBestPriceWhenItsLevelIsThinner) {
  // Only 5 shares at the best offer, 200 more within the limit: paper buys
  // all 16 it can afford at 0.60, as if the best level held them all.
  Market(kSlug, {{"0.62", 200}, {"0.60", 5}});
  ASSERT_TRUE(Buy("paper", kSlug, 0.65));
  vq::Bet b = BetOf(kSlug);
  EXPECT_EQ(b.filled, 16);
  EXPECT_EQ(b.price, 0.60);
  EXPECT_EQ(b.cost, 9.96);  // 16 x (0.60 + 0.095 x 0.60 x 0.40)
  EXPECT_EQ(b.fee, 0.36);
  EXPECT_EQ(Log(), kStamp + "PAPER CRYPTO BOUGHT Bitcoin Up or Down [UP] 16 @ 60c cost $9.96\n");
  std::lock_guard<std::mutex> g(bot->state_lock);
  EXPECT_EQ(bot->paper_cash, 500 - 9.96);
}

// With the book fill model (velquor-replay --fills book) a paper order takes
// each level at its own price, cheapest first, up to the limit, and stops
// inside a level where the bet size or the paper cash ends it; the shares are
// whole, the fee is summed over the executions and rounded once to the cent,
// as a live order's is, and the price booked is the executions' average.
TEST_F(Execution, PaperFillsLevelByLevelWithTheBookFillModel) {
  struct BookFills {  // the program's rule again, whatever the test does
    BookFills() { vq::SetPaperFills(vq::PaperFills::kBookLevels); }
    ~BookFills() { vq::SetPaperFills(vq::PaperFills::kBestPrice); }
  } book_fills;
  struct Case {
    const char* name;
    bool long_side;
    double limit;
    std::vector<vqtest::Level> offers, bids;
    double paper_cash;
    double filled, cost, fee, price;
    const char* bought;  // the end of the BOUGHT line
  };
  const Case cases[] = {
      // 5 x 0.60 + 5 x 0.62 + 3 x 0.64 = 8.02; fee 0.095 x (1.2 + 1.178 + 0.6912) = 0.2916
      {"three levels within the limit, the next past it", true, 0.65,
       {{"0.66", 100}, {"0.62", 5}, {"0.60", 5}, {"0.64", 3}}, {}, 500, 13, 8.31, 0.29, 8.02 / 13,
       "[UP] 13 @ 62c cost $8.31"},
      // $10 buys 5 at 0.6228 and 10.7 at 0.642382 with the fee; per execution
      // 0.114 and 0.2238, 0.34 together (0.11 + 0.22 if each were rounded)
      {"the bet size ends it inside the second level", true, 0.65, {{"0.60", 5}, {"0.62", 100}}, {}, 500, 15, 9.54,
       0.34, 9.20 / 15, "[UP] 15 @ 61c cost $9.54"},
      // $5 of paper cash less 0.25: 5 at 0.60 and 2 at 0.62
      {"the paper cash ends it inside the second level", true, 0.65, {{"0.60", 5}, {"0.62", 100}}, {}, 5, 7, 4.40,
       0.16, 4.24 / 7, "[UP] 7 @ 61c cost $4.40"},
      // The fee of each execution: 0.1995 + 0.1796 = 0.38; at the average
      // price (0.4895) it would be 0.45
      {"two levels far apart", true, 0.70, {{"0.30", 10}, {"0.70", 10}}, {}, 500, 19, 9.68, 0.38, 9.30 / 19,
       "[UP] 19 @ 49c cost $9.68"},
      // Bids 0.45 and 0.40 are short shares at 0.55 and 0.60
      {"a short buy takes the bids mirrored", false, 0.58, {}, {{"0.40", 50}, {"0.45", 8}}, 500, 8, 4.59, 0.19,
       0.55, "[DOWN] 8 @ 55c cost $4.59"},
      // The best level holds every share: what the best-price rule books
      {"one level holds it all", true, 0.65, {{"0.60", 100}, {"0.62", 100}}, {}, 500, 16, 9.96, 0.36, 0.60,
       "[UP] 16 @ 60c cost $9.96"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "levels-" + std::to_string(i++);
    Market(slug, c.offers, c.bids);
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->paper_cash = c.paper_cash;
    }
    const std::string log_before = Log();
    ASSERT_TRUE(Buy("paper", slug, c.limit, c.long_side, c.long_side ? 0.60 : 0.55));
    const vq::Bet b = BetOf(slug);
    EXPECT_EQ(b.filled, c.filled);
    EXPECT_EQ(b.cost, c.cost);
    EXPECT_EQ(b.fee, c.fee);
    EXPECT_DOUBLE_EQ(b.price, c.price);
    EXPECT_EQ(Log(), log_before + kStamp + "PAPER CRYPTO BOUGHT Bitcoin Up or Down " + c.bought + "\n");
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_NEAR(bot->paper_cash, c.paper_cash - c.cost, 1e-9);
  }
  // Paper still touches nothing on the exchange.
  EXPECT_EQ(ex.OrderCount(), 0u);
  EXPECT_EQ(ex.Count("balances"), 0u);
}

TEST_F(Execution, ABookReadThatFailsInsideAPurchaseLeavesNothingBehind) {
  // A price level whose price is a number, not text: the book read throws
  // out of ExecuteBet to the calling loop.
  ex.SetBuyingPower(200);
  for (const std::string mode : {"paper", "live"}) {
    SCOPED_TRACE(mode);
    const std::string slug = "broken-book-" + mode;
    Market(slug, {{"0.60", 100}});
    ex.SetAnswer("GET", "/v1/markets/" + slug + "/book", 200,
                 R"({"marketData":{"marketSlug":")" + slug +
                     R"(","state":"MARKET_STATE_OPEN","bids":[],"offers":[{"px":{"value":0.6},"qty":"100"}]}})");
    const std::string state_before = State(), log_before = Log();
    EXPECT_THROW(Buy(mode, slug, 0.65), vq::Json::type_error);

    // Both locks are free for the other loop's thread.
    bool trade_free = false, state_free = false;
    std::thread other([&] {
      if ((trade_free = bot->trade_lock.try_lock())) bot->trade_lock.unlock();
      if ((state_free = bot->state_lock.try_lock())) bot->state_lock.unlock();
    });
    other.join();
    EXPECT_TRUE(trade_free);
    EXPECT_TRUE(state_free);
    // Nothing booked, no marker, no intent, no order, no file.
    EXPECT_FALSE(Has(slug));
    EXPECT_FALSE(vq::HasBetIntent(*bot, slug));
    EXPECT_EQ(vqtest::ReadFile("data/vq_intents.json").find(slug), std::string::npos);
    EXPECT_EQ(ex.OrderCount(slug), 0u);
    EXPECT_EQ(State(), state_before);
    EXPECT_EQ(Log(), log_before);

    // Once the book reads again, the market is bought as usual.
    ex.ClearAnswer("GET", "/v1/markets/" + slug + "/book");
    EXPECT_TRUE(Buy(mode, slug, 0.65));
  }
  EXPECT_EQ(ex.OrderCount(), 1u);
}

TEST_F(Execution, AFillReportThatCannotBeDeliveredHoldsNothingUp) {
  // The maker's service down (its port closed), or taking its time beyond
  // the report's 8 s time-out (it answers only when this test lets it, after
  // at most 30 s): purchases go on while the reports are out, and a report
  // thread that gets no answer ends on its own.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  vqtest::LoopbackServer slow;
  slow.server.Post("/v1/live_fill", [hold](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> g(hold->mu);
    hold->cv.wait_for(g, std::chrono::seconds(30), [&] { return hold->released; });
    res.set_content("{\"ok\":true}", "application/json");
  });
  slow.Start();
  vqtest::LoopbackServer gone;
  gone.Start();
  const std::string gone_url = gone.url();
  gone.Stop();

  struct Case {
    const char* name;
    std::string url;
    bool answers_late;
  };
  const Case cases[] = {{"service down", gone_url, false}, {"service answering late", slow.url(), true}};
  ex.SetBuyingPower(1000);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vq::SetVendorBaseUrl(c.url);
    const std::string first = "report-" + std::to_string(i++);
    const std::string second = "report-" + std::to_string(i++);
    Market(first, {{"0.61", 100}});
    Market(second, {{"0.61", 100}});
    const size_t lines = vqtest::LogMessages().size();

    ASSERT_TRUE(Buy("live", first, 0.65));
    if (c.answers_late) {
      // The service has the first report and sits on it ...
      const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (slow.request_count() < 1 && std::chrono::steady_clock::now() < ceiling)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(slow.request_count(), 1u);
    }
    // ... while the next purchase goes through.
    ASSERT_TRUE(Buy("live", second, 0.65));
    if (c.answers_late) {
      EXPECT_EQ(vq::FillReportsInFlight(), 2);
    }
    EXPECT_EQ(BetOf(first).filled, 14);
    EXPECT_EQ(BetOf(second).filled, 14);
    const std::vector<std::string> log = vqtest::LogMessages();
    ASSERT_EQ(log.size(), lines + 2);
    EXPECT_EQ(log[lines], "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86");
    EXPECT_EQ(log[lines + 1], "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86");
    // The reports end without an answer (the late service still holds both).
    EXPECT_TRUE(vq::WaitForFillReports(25));
    if (c.answers_late) {
      EXPECT_EQ(slow.request_count(), 2u);
    }
  }
  {
    std::lock_guard<std::mutex> g(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_EQ(reports.request_count(), 0u);
}

}  // namespace
