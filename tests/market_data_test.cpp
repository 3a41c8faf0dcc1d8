// Market data: GetBookTop, GetBookDepth and GetSettlement against a scripted
// loopback gateway, with the book shapes the exchange sends and some it should
// not.
#include <gtest/gtest.h>

#include <map>

#include "base/common.h"
#include "exchange/endpoints.h"
#include "exchange/market_data.h"
#include "support/test_util.h"

using namespace vq;

namespace {

// A gateway whose answers are scripted per request target.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    s.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      auto it = answers.find(req.target);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    s.Start();
    SetExchangeEndpoints({s.url(), s.url()});
  }
  void TearDown() override { ResetExchangeEndpoints(); }

  void Book(const std::string& slug, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> g(mu);
    answers["/v1/markets/" + slug + "/book"] = {status, body};
  }
  void Settlement(const std::string& slug, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> g(mu);
    answers["/v1/markets/" + slug + "/settlement"] = {status, body};
  }

  vqtest::LoopbackServer s;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
};

std::string Level(const std::string& px, const std::string& qty) {
  return R"({"px":{"value":")" + px + R"(","currency":"USD"},"qty":)" + qty + "}";
}

std::string BookJson(const std::string& bids, const std::string& offers,
                     const std::string& state = "\"MARKET_STATE_OPEN\"") {
  return R"({"marketData":{"state":)" + state + R"(,"bids":[)" + bids + R"(],"offers":[)" +
         offers + "]}}";
}

}  // namespace

TEST_F(Gateway, BookTopTakesBestOfEachSide) {
  Book("m1", BookJson(Level("0.55", "\"30\"") + "," + Level("0.57", "12"),
                      Level("0.62", "\"5\"") + "," + Level("0.60", "\"8.5\"")));
  OrderBook b = GetBookTop("m1");
  EXPECT_TRUE(b.ok);
  EXPECT_DOUBLE_EQ(b.long_ask, 0.60);
  EXPECT_DOUBLE_EQ(b.long_ask_qty, 8.5);
  EXPECT_EQ(b.long_ask_text, "0.60");
  EXPECT_DOUBLE_EQ(b.short_ask, 1 - 0.57);
  EXPECT_DOUBLE_EQ(b.short_ask_qty, 12);
  EXPECT_EQ(b.best_bid_text, "0.57");
}

TEST_F(Gateway, BookTopCases) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    bool ok;
    double long_ask, long_ask_qty, short_ask;
    std::string long_text;
  };
  const std::vector<Case> cases = {
      // An offer above 1 is never a long ask.
      {"above-one", BookJson("", Level("1.20", "4")), 200, true, -1, 0, -1, ""},
      // Ties keep the earlier level.
      {"tie", BookJson("", Level("0.600", "1") + "," + Level("0.6", "2")), 200, true, 0.6, 1, -1,
       "0.600"},
      // No state: open. A state that is not text: open.
      {"no-state", R"({"marketData":{"offers":[)" + Level("0.3", "2") + "]}}", 200, true, 0.3, 2,
       -1, "0.3"},
      {"numeric-state", BookJson("", Level("0.3", "2"), "7"), 200, true, 0.3, 2, -1, "0.3"},
      {"closed", BookJson(Level("0.5", "1"), Level("0.6", "1"), "\"MARKET_STATE_CLOSED\""), 200,
       false, -1, 0, -1, ""},
      {"open-lowercase", BookJson("", Level("0.6", "1"), "\"market_state_open\""), 200, false,
       -1, 0, -1, ""},
      {"empty-book", BookJson("", ""), 200, true, -1, 0, -1, ""},
      {"no-market-data", "{}", 200, true, -1, 0, -1, ""},
      {"not-json", "<html>", 200, true, -1, 0, -1, ""},
      {"sides-not-arrays", R"({"marketData":{"bids":{"a":1},"offers":"0.5"}})", 200, true, -1, 0,
       -1, ""},
      {"status-500", BookJson(Level("0.5", "1"), Level("0.6", "1")), 500, false, -1, 0, -1, ""},
      {"status-201", BookJson(Level("0.5", "1"), Level("0.6", "1")), 201, false, -1, 0, -1, ""},
      {"status-404", "{}", 404, false, -1, 0, -1, ""},
      // A quantity that is no number reads 0; a price with no number reads 0.
      {"bad-qty", BookJson("", Level("0.4", "\"lots\"")), 200, true, 0.4, 0, -1, "0.4"},
      {"bad-price", BookJson("", Level("n/a", "3")), 200, true, 0, 3, -1, "n/a"},
      {"huge-qty", BookJson("", Level("0.4", "\"1e999\"")), 200, true, 0.4, 0, -1, "0.4"},
  };
  for (const Case& c : cases) {
    Book(c.name, c.body, c.status);
    OrderBook b = GetBookTop(c.name);
    EXPECT_EQ(b.ok, c.ok) << c.name;
    EXPECT_DOUBLE_EQ(b.long_ask, c.long_ask) << c.name;
    EXPECT_DOUBLE_EQ(b.long_ask_qty, c.long_ask_qty) << c.name;
    EXPECT_DOUBLE_EQ(b.short_ask, c.short_ask) << c.name;
    EXPECT_EQ(b.long_ask_text, c.long_text) << c.name;
  }
  // A bid at 0 is a price (short ask 1); prices are never read from a missing side.
  Book("zero-bid", BookJson(Level("0", "9"), ""));
  OrderBook z = GetBookTop("zero-bid");
  EXPECT_DOUBLE_EQ(z.short_ask, 1);
  EXPECT_DOUBLE_EQ(z.short_ask_qty, 9);
  EXPECT_EQ(z.best_bid_text, "0");
}

TEST_F(Gateway, PriceThatIsNotTextIsATypeError) {
  // Only where the text is read: the level that becomes the best.
  Book("numeric-best", R"({"marketData":{"offers":[{"px":{"value":0.5},"qty":1}]}})");
  EXPECT_THROW(GetBookTop("numeric-best"), Json::type_error);
  Book("px-not-object", R"({"marketData":{"bids":[{"px":"0.5","qty":1}]}})");
  EXPECT_THROW(GetBookTop("px-not-object"), Json::type_error);
  Book("level-not-object", R"({"marketData":{"bids":[5]}})");
  EXPECT_THROW(GetBookTop("level-not-object"), Json::type_error);
  // A numeric price that never becomes the best is not read as text.
  Book("numeric-worse", R"({"marketData":{"offers":[)" + Level("0.4", "1") +
                            R"(,{"px":{"value":0.9},"qty":1}]}})");
  EXPECT_DOUBLE_EQ(GetBookTop("numeric-worse").long_ask, 0.4);
  // GetBookDepth reads every level's text.
  EXPECT_THROW(GetBookDepth("numeric-worse", true, 1), Json::type_error);
}

TEST_F(Gateway, DepthCases) {
  struct Case {
    std::string name;
    std::string body;
    bool long_side;
    double limit;
    double best, qty;
    int decimals;
    int status = 200;
  };
  const std::vector<Case> cases = {
      // Short side: bids 0.40 and 0.35 are prices 0.60 and 0.65; limit 0.62.
      {"short", BookJson(Level("0.40", "10") + "," + Level("0.35", "5"), ""), false, 0.62, 0.60,
       10, 2},
      {"long", BookJson("", Level("0.62", "3") + "," + Level("0.60", "\"7\"") + "," +
                                Level("0.70", "100")),
       true, 0.62, 0.60, 10, 2},
      // A level exactly at the limit counts.
      {"at-limit", BookJson("", Level("0.58", "4")), true, 0.58, 0.58, 4, 2},
      {"short-at-limit", BookJson(Level("0.42", "4"), ""), false, 0.58, 0.58, 4, 2},
      // The last level with a '.' decides the decimals.
      {"dec-2-last", BookJson("", Level("0.605", "1") + "," + Level("0.61", "1")), true, 1, 0.605,
       2, 2},
      {"dec-3-last", BookJson("", Level("0.61", "1") + "," + Level("0.605", "1")), true, 1, 0.605,
       2, 3},
      {"no-dot", BookJson("", Level("1", "1")), true, 1, 1, 1, 4},
      // A price that reads no number is 0 (1 on the short side).
      {"bad-price-short", BookJson(Level("x", "2"), ""), false, 0.9, 1, 0, 4},
      {"empty", BookJson("", ""), true, 0.5, -1, 0, 4},
      {"closed", BookJson("", Level("0.5", "1"), "\"MARKET_STATE_SUSPENDED\""), true, 1, -1, 0, 4},
      {"status-503", BookJson("", Level("0.5", "1")), true, 1, -1, 0, 4, 503},
  };
  for (const Case& c : cases) {
    Book(c.name, c.body, c.status);
    BookDepth d = GetBookDepth(c.name, c.long_side, c.limit);
    EXPECT_DOUBLE_EQ(d.best_price, c.best) << c.name;
    EXPECT_DOUBLE_EQ(d.qty_within_limit, c.qty) << c.name;
    EXPECT_EQ(d.price_decimals, c.decimals) << c.name;
  }
}

TEST_F(Gateway, SettlementCases) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    bool result;
    double value;  // what the out value holds afterwards (starts at 99)
  };
  const std::vector<Case> cases = {
      {"one", R"({"settlement":1})", 200, true, 1},
      {"zero-text", R"({"settlement":"0"})", 200, true, 0},
      {"half", R"({"settlement":"0.5"})", 200, true, 0.5},
      {"null", R"({"settlement":null})", 200, false, 99},
      {"missing", R"({"other":1})", 200, false, 99},
      {"word", R"({"settlement":"pending"})", 200, false, -1},
      {"negative", R"({"settlement":-1})", 200, false, -1},
      {"bool", R"({"settlement":true})", 200, false, -1},
      {"array-answer", R"([{"settlement":1}])", 200, false, 99},
      {"not-json", "settled", 200, false, 99},
      {"not-settled-yet", R"({"code":"NOT_FOUND"})", 404, false, 99},
      {"created", R"({"settlement":1})", 201, false, 99},
  };
  for (const Case& c : cases) {
    Settlement(c.name, c.body, c.status);
    double v = 99;
    EXPECT_EQ(GetSettlement(c.name, v), c.result) << c.name;
    EXPECT_DOUBLE_EQ(v, c.value) << c.name;
  }
}

TEST_F(Gateway, SlugIsOneEncodedSegment) {
  Book("nba-lal-bos", BookJson("", Level("0.5", "1")));
  EXPECT_TRUE(GetBookTop("nba-lal-bos").ok);
  // A slug with '/' and '?' cannot reach another path: it stays one segment.
  Book("%2E%2E%2Fsettlement%3F", BookJson("", Level("0.5", "1")));
  OrderBook b = GetBookTop("../settlement?");
  EXPECT_TRUE(b.ok);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/markets/nba-lal-bos/book");
  EXPECT_EQ(reqs[1].target, "/v1/markets/%2E%2E%2Fsettlement%3F/book");
}
