// The ledger against what velquor-sandbox filled and charged: live purchases
// made with ExecuteBet as the engines make them, on NBA markets whose books the
// test sets, each compared with the sandbox's own order record and positions.
//
// [SECTION] Fixture
// [SECTION] What a fill cost, in both ways of writing a short fill's price
// [SECTION] No order without the position before it
// [SECTION] Positions on later pages
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "exchange/endpoints.h"
#include "exchange/execution.h"
#include "exchange/fill_report.h"
#include "exchange/orders.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
#include "update/base64.h"
#include "update/identity.h"

using vq::Json;

namespace {

const int kSetup = (setenv("TZ", "UTC", 1), tzset(), curl_global_init(CURL_GLOBAL_ALL), 0);

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

// A sandbox whose games stand still (the markets stay open) and a fresh key,
// account, Bot and data folder per purchase, so every case starts from an
// empty account.
struct ExchangeLedger : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::LoopbackServer reports;  // fill reports
  vqtest::SandboxProcess sandbox;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;
  std::string key_id;
  std::vector<std::string> markets;  // open NBA game markets
  int account = 0;

  void SetUp() override {
    Json sc = Json::parse(vqtest::DefaultScenarioText());
    sc["time_scale"] = 0;
    sc["rate_limit_per_s"] = 1000;  // the page walks come quickly one after another
    ASSERT_TRUE(sandbox.Start(tmp.path() + "/sandbox", sc.dump(1))) << vqtest::ReadFile(tmp / "sandbox.err");
    const std::string host = "http://127.0.0.1:";
    vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
    reports.server.Post("/v1/live_fill", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true,\"stored\":true}", "application/json");
    });
    reports.Start();
    vq::SetVendorBaseUrl(reports.url());
    const Json world = sandbox.Admin("GET", "/admin/world");
    for (const Json& g : world.value("games", Json::array()))
      if (g.value("league", "") == "nba" && !g.contains("settlement") && g.value("phase", "") == "open")
        markets.push_back(g.value("market", ""));
    ASSERT_GE(markets.size(), 3u) << world.dump(1);
    settings.bet = 50;
  }
  void TearDown() override {
    EXPECT_TRUE(vq::WaitForFillReports(10));
    vq::SetVendorBaseUrl("");
    vq::ResetExchangeEndpoints();
    EXPECT_EQ(sandbox.Stop(), 0);
  }

  // A new account with $1000, its key in the key store, and a new Bot working
  // in a data folder of its own.
  void NewAccount() {
    const Json key = sandbox.Admin("POST", "/admin/keys", {{"cash", 1000}});
    key_id = key.at("key_id");
    {
      std::lock_guard<std::mutex> g(ks.lock);
      ks.key_id = key_id;
      ks.secret = vq::DecodeBase64Lenient(key.at("secret").get<std::string>());
    }
    const std::string dir = tmp / ("account-" + std::to_string(++account));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    bot = std::make_unique<vq::Bot>(ks, settings);
  }
  // Long-side levels as [price text, shares].
  void Book(const std::string& slug, const Json& bids, const Json& offers) {
    sandbox.Admin("POST", "/admin/books", {{"slug", slug}, {"bids", bids}, {"offers", offers}});
  }
  bool Buy(const std::string& slug, bool long_side, double ask, double limit) {
    return vq::ExecuteBet(*bot, "live", "FAVORITES", slug, "Game", long_side ? "HOME" : "AWAY", long_side, ask,
                          0.095, 0, limit, 30);
  }
  vq::Bet BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    auto it = bot->bets.find(slug);
    return it == bot->bets.end() ? vq::Bet{} : it->second;
  }
  // The sandbox's record of this account's orders.
  std::vector<Json> Orders(const std::string& slug) {
    std::vector<Json> out;
    for (const Json& o : sandbox.Admin("GET", "/admin/orders?key_id=" + key_id).value("orders", Json::array()))
      if (o.value("marketSlug", "") == slug) out.push_back(o);
    return out;
  }
  // Shares the account holds in the market (long plus short), from the sandbox.
  double Held(const std::string& slug) {
    const Json positions = sandbox.Admin("GET", "/admin/accounts/" + key_id).value("positions", Json::object());
    if (!positions.contains(slug)) return 0;
    return positions[slug].value("long", 0.0) + positions[slug].value("short", 0.0);
  }
  // A purchase made by hand on the exchange, outside the program.
  double BuyByHand(const std::string& slug, bool long_side, const std::string& price_text, int shares) {
    int status = 0;
    const double filled = vq::PlaceOrder(ks, slug, long_side, price_text, shares, status);
    EXPECT_EQ(status, 200);
    return filled;
  }
  std::string BoughtLine(const vq::Bet& b) {
    char line[256];
    std::snprintf(line, sizeof line, "FAVORITES BOUGHT Game [%s] %g @ %.0fc cost $%.2f", b.pick.c_str(), b.filled,
                  b.price * 100, b.cost);
    return line;
  }
};

//-----------------------------------------------------------------------------
// [SECTION] What a fill cost, in both ways of writing a short fill's price
//-----------------------------------------------------------------------------

// Long and short, at the limit and better than it, near 50c and far from it,
// one fill and two at different prices: the bet's cost and fee are what the
// exchange charged, whichever side's terms its "lastPx" is written in. The
// fee is charged per execution (case "two levels far apart": 40c, where the
// average price would give 48c).
TEST_F(ExchangeLedger, EveryFillIsBookedAtWhatTheExchangeCharged) {
  struct Case {
    const char* name;
    bool long_side;
    double ask, limit;
    Json bids, offers;  // long-side levels
    double shares, cost, fee;
  };
  const std::vector<Case> cases = {
      {"long at the limit, far from 50c", true, 0.80, 0.80, Json::array(), Json::parse(R"([["0.800", 10]])"), 10,
       8.15, 0.15},
      {"long better than the limit, below 50c", true, 0.30, 0.45, Json::array(), Json::parse(R"([["0.300", 10]])"),
       10, 3.20, 0.20},
      {"long, two levels far apart", true, 0.30, 0.70, Json::array(),
       Json::parse(R"([["0.300", 10], ["0.700", 10]])"), 20, 10.40, 0.40},
      {"short at the limit, far from 50c", false, 0.70, 0.70, Json::parse(R"([["0.300", 10]])"), Json::array(), 10,
       7.20, 0.20},
      {"short better than the limit, below 50c", false, 0.46, 0.59, Json::parse(R"([["0.540", 8]])"), Json::array(),
       8, 3.87, 0.19},
      {"short near 50c, the book unmoved", false, 0.49, 0.51, Json::parse(R"([["0.510", 9]])"), Json::array(), 9,
       4.62, 0.21},
      {"short, two levels near 50c", false, 0.48, 0.50, Json::parse(R"([["0.520", 5], ["0.510", 5]])"),
       Json::array(), 10, 5.09, 0.24},
  };
  for (const char* terms : {"long", "side_bought"}) {
    sandbox.Admin("POST", "/admin/options", {{"last_px", terms}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", lastPx written for the " + terms + " side");
      NewAccount();
      const std::string& slug = markets[0];
      Book(slug, c.bids, c.offers);
      ASSERT_TRUE(Buy(slug, c.long_side, c.ask, c.limit));
      const std::vector<Json> orders = Orders(slug);
      ASSERT_EQ(orders.size(), 1u);
      // The sandbox charged what the case says ...
      EXPECT_EQ(orders[0].value("filled", 0.0), c.shares);
      EXPECT_EQ(std::stod(orders[0].value("cost", "0")), c.cost);
      EXPECT_EQ(std::stod(orders[0].value("fee", "0")), c.fee);
      // ... and the ledger holds exactly that, with no disagreement to report.
      const vq::Bet b = BetOf(slug);
      EXPECT_EQ(b.filled, c.shares);
      EXPECT_EQ(b.cost, c.cost);
      EXPECT_EQ(b.fee, c.fee);
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{BoughtLine(b)});
      EXPECT_EQ(vqtest::ReadFile(vq::IntentsPath()), R"({"bets":{},"parlays":{}})");
    }
  }
}

// When the position cannot be read after the fill, the executions' prices
// decide: every fill within the limit in only one reading, else the reading
// nearer the book's best price, else what an earlier checked fill showed.
TEST_F(ExchangeLedger, WithoutThePositionTheFillsArePricedInTheRightTerms) {
  for (const char* terms : {"long", "side_bought"}) {
    SCOPED_TRACE(std::string("lastPx written for the ") + terms + " side");
    sandbox.Admin("POST", "/admin/options", {{"last_px", terms}});
    NewAccount();
    const std::string& slug = markets[1];
    Book(slug, Json::parse(R"([["0.540", 8]])"), Json::array());
    // The order's answer waits a second and a half; once the sandbox has
    // filled it, the positions stop answering.
    sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"hold_ms", 1500}});
    std::thread breaker([&] {
      for (int i = 0; i < 500 && Orders(slug).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/portfolio/positions"}, {"status", 503}, {"count", -1}});
    });
    const bool bought = Buy(slug, false, 0.46, 0.59);
    breaker.join();
    ASSERT_TRUE(bought);
    const vq::Bet b = BetOf(slug);
    EXPECT_EQ(b.filled, 8);
    EXPECT_EQ(b.cost, 3.87);
    EXPECT_EQ(b.fee, 0.19);
    sandbox.Admin("DELETE", "/admin/faults");
  }
}

// A fill checked against the position shows how this exchange writes a short
// fill's price; a later fill without a position read, at a price the book did
// not show (it moved between the read and the order), is valued that way.
TEST_F(ExchangeLedger, ACheckedShortFillTeachesHowTheExchangeWritesItsPrices) {
  sandbox.Admin("POST", "/admin/options", {{"last_px", "side_bought"}});
  NewAccount();
  Book(markets[0], Json::parse(R"([["0.540", 8]])"), Json::array());
  ASSERT_TRUE(Buy(markets[0], false, 0.46, 0.59));
  EXPECT_EQ(bot->last_px_terms.load(), 1);

  // The book read sees a short price of 46c; by the order it is 52c (long bid
  // 0.480), written "0.520", which the other reading would take for 48c,
  // nearer the 46c seen.
  const std::string& slug = markets[1];
  Book(slug, Json::parse(R"([["0.540", 8]])"), Json::array());
  sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"delay_ms", 1500}, {"hold_ms", 1500}});
  std::thread mover([&] {
    for (int i = 0; i < 500; ++i) {
      const Json requests = sandbox.Admin("GET", "/admin/requests?path=/v1/orders");
      if (!requests.value("requests", Json::array()).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Book(slug, Json::parse(R"([["0.480", 8]])"), Json::array());
    for (int i = 0; i < 500 && Orders(slug).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/portfolio/positions"}, {"status", 503}, {"count", -1}});
  });
  const bool bought = Buy(slug, false, 0.46, 0.59);
  mover.join();
  ASSERT_TRUE(bought);
  const std::vector<Json> orders = Orders(slug);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(BetOf(slug).cost, std::stod(orders[0].value("cost", "0")));
  EXPECT_EQ(BetOf(slug).cost, 4.35);  // 8 x 0.52 + 0.19 fee
}

// A paper order filled level by level (velquor-replay --fills book) costs what
// the sandbox charges a live immediate-or-cancel order for the same shares of
// the same book: each level at its price, the fee of the executions.
TEST_F(ExchangeLedger, APaperOrderFilledLevelByLevelCostsWhatTheExchangeCharges) {
  struct BookFills {  // the program's rule again, whatever the test does
    BookFills() { vq::SetPaperFills(vq::PaperFills::kBookLevels); }
    ~BookFills() { vq::SetPaperFills(vq::PaperFills::kBestPrice); }
  } book_fills;
  struct Case {
    const char* name;
    bool long_side;
    double ask, limit;
    Json bids, offers;  // long-side levels; the book holds fewer shares than either order could pay for
    double shares;
  };
  const std::vector<Case> cases = {
      {"long, three levels, the limit cuts the fourth", true, 0.30, 0.70, Json::array(),
       Json::parse(R"([["0.300", 10], ["0.550", 7], ["0.700", 4], ["0.710", 50]])"), 21},
      {"short, two levels near 50c", false, 0.48, 0.50, Json::parse(R"([["0.520", 5], ["0.510", 5]])"),
       Json::array(), 10},
      {"short, far apart, the limit cuts the third", false, 0.30, 0.60,
       Json::parse(R"([["0.700", 6], ["0.450", 9], ["0.380", 40]])"), Json::array(), 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& slug = markets[2];
    NewAccount();
    Book(slug, c.bids, c.offers);
    ASSERT_TRUE(vq::ExecuteBet(*bot, "paper", "FAVORITES", slug, "Game", c.long_side ? "HOME" : "AWAY",
                               c.long_side, c.ask, 0.095, 0, c.limit, 30));
    const vq::Bet paper = BetOf(slug);
    EXPECT_TRUE(Orders(slug).empty());

    NewAccount();
    Book(slug, c.bids, c.offers);
    ASSERT_TRUE(Buy(slug, c.long_side, c.ask, c.limit));
    const std::vector<Json> orders = Orders(slug);
    ASSERT_EQ(orders.size(), 1u);
    const double filled = orders[0].value("filled", 0.0);
    EXPECT_EQ(filled, c.shares);
    EXPECT_EQ(paper.filled, filled);
    EXPECT_EQ(paper.cost, std::stod(orders[0].value("cost", "0")));
    EXPECT_EQ(paper.fee, std::stod(orders[0].value("fee", "0")));
    EXPECT_DOUBLE_EQ(paper.price, std::stod(orders[0].value("notional", "0")) / filled);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] No order without the position before it
//-----------------------------------------------------------------------------

// The position read before the order fails (an error, or slower than its 5 s)
// while the order's answer would be lost: no order goes out, the market waits
// its retry time, and a restarted program buys it once.
TEST_F(ExchangeLedger, AnUnreadPositionSendsNoOrderAndARestartBuysOnce) {
  struct Case {
    const char* name;
    Json fault;
  };
  const std::vector<Case> cases = {
      {"503", {{"path", "/v1/portfolio/positions"}, {"status", 503}}},
      {"slower than 5 s", {{"path", "/v1/portfolio/positions"}, {"delay_ms", 6000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewAccount();
    const std::string& slug = markets[0];
    Book(slug, Json::array(), Json::parse(R"([["0.600", 6]])"));
    sandbox.Admin("POST", "/admin/faults", c.fault);
    sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"drop", true}});
    EXPECT_FALSE(Buy(slug, true, 0.60, 0.65));
    EXPECT_TRUE(Orders(slug).empty());
    EXPECT_EQ(vqtest::LogMessages(),
              std::vector<std::string>{"FAVORITES not bought Game [HOME]: the position could not be read - trying again"});
    EXPECT_FALSE(vq::HasBetIntent(*bot, slug));
    EXPECT_FALSE(Buy(slug, true, 0.60, 0.65));  // the retry time blocks it
    EXPECT_TRUE(Orders(slug).empty());

    // A restart: the dropped answer's fault still waits for the order.
    bot = std::make_unique<vq::Bot>(ks, settings);
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      vq::LoadState(*bot);
      vq::LoadIntents(*bot);
    }
    EXPECT_TRUE(Buy(slug, true, 0.60, 0.65));
    EXPECT_FALSE(Buy(slug, true, 0.60, 0.65));
    EXPECT_EQ(Orders(slug).size(), 1u);
    EXPECT_EQ(Held(slug), 6);
    EXPECT_EQ(BetOf(slug).filled, 6);
    EXPECT_EQ(BetOf(slug).cost, std::stod(Orders(slug)[0].value("cost", "0")));
    sandbox.Admin("DELETE", "/admin/faults");
  }
}

// Shares of the other side held (bought by hand): the exchange nets them with
// a fill, so a lost answer could not be told from nothing. No order goes out.
TEST_F(ExchangeLedger, NoOrderForOneSideWhileTheAccountHoldsTheOther) {
  NewAccount();
  const std::string& slug = markets[0];
  Book(slug, Json::parse(R"([["0.400", 100]])"), Json::parse(R"([["0.600", 100]])"));
  ASSERT_EQ(BuyByHand(slug, true, "0.600", 50), 50);
  sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"drop", true}});
  EXPECT_FALSE(Buy(slug, false, 0.60, 0.62));
  EXPECT_EQ(Orders(slug).size(), 1u);  // the one bought by hand
  EXPECT_EQ(vqtest::LogMessages(),
            std::vector<std::string>{
                "FAVORITES not bought Game [AWAY]: the account holds 50 shares of the other side - trying again"});
  EXPECT_FALSE(vq::HasBetIntent(*bot, slug));
  EXPECT_EQ(BetOf(slug).filled, 0);
}

//-----------------------------------------------------------------------------
// [SECTION] Positions on later pages
//-----------------------------------------------------------------------------

// The positions come one to a page. The market's earlier holding is on a later
// page than the first, the order's answer is lost: the position before and
// after the order are both found, and only the order's increase is booked.
TEST_F(ExchangeLedger, PositionsOnLaterPagesAreFound) {
  sandbox.Admin("POST", "/admin/options", {{"positions_per_page", 1}});
  NewAccount();
  std::vector<std::string> slugs = markets;
  std::sort(slugs.begin(), slugs.end());
  const std::string& slug = slugs.back();  // the last page
  for (const std::string& s : slugs) Book(s, Json::array(), Json::parse(R"([["0.600", 100]])"));
  for (const std::string& s : slugs) ASSERT_EQ(BuyByHand(s, true, "0.600", 3), 3);
  sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"drop", true}});
  ASSERT_TRUE(Buy(slug, true, 0.60, 0.65)) << ::testing::PrintToString(vqtest::LogMessages());
  ASSERT_EQ(Orders(slug).size(), 2u);
  const double program_filled = Orders(slug)[1].value("filled", 0.0);
  EXPECT_EQ(Held(slug), 3 + program_filled);
  EXPECT_EQ(BetOf(slug).filled, program_filled);
  EXPECT_EQ(BetOf(slug).cost, std::stod(Orders(slug)[1].value("cost", "0")));
  EXPECT_FALSE(Buy(slug, true, 0.60, 0.65));
  EXPECT_EQ(Orders(slug).size(), 2u);
  // The requests walked the pages with the cursors the answers gave.
  const Json requests = sandbox.Admin("GET", "/admin/requests?path=/v1/portfolio/positions");
  bool walked = false;
  for (const Json& r : requests.value("requests", Json::array()))
    walked = walked || r.dump().find("cursor=p" + std::to_string(slugs.size() - 1)) != std::string::npos;
  EXPECT_TRUE(walked) << requests.dump(1);
}

}  // namespace
