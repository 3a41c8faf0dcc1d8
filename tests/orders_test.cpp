// Order placement: the exact order body, the reading of executions and the
// notional rule, against a loopback API that verifies every signature.
#include <gtest/gtest.h>

#include "base/common.h"
#include "exchange/endpoints.h"
#include "exchange/orders.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

using namespace vq;

namespace {

class Orders : public ::testing::Test {
 protected:
  void SetUp() override {
    key = vqtest::MakeTestKey("order-key", 11);
    api.AddKey(key);
    api.Route("POST", "/v1/orders", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = status;
      res.set_content(answer, "application/json");
    });
    api.Start();
    SetExchangeEndpoints({api.url(), api.url()});
    std::lock_guard<std::mutex> g(ks.lock);
    ks.key_id = key.key_id;
    ks.secret = key.seed;
  }
  void TearDown() override {
    ResetExchangeEndpoints();
    EXPECT_TRUE(api.rejections().empty()) << api.rejections()[0];
  }
  void Answer(int s, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    status = s;
    answer = body;
  }

  vqtest::TestKey key;
  vqtest::SignedApiServer api;
  KeyStore ks;
  std::mutex mu;
  int status = 200;
  std::string answer = "{}";
};

std::string Exec(const std::string& type, const std::string& shares, const std::string& px = "") {
  std::string e = R"({"type":")" + type + R"(","lastShares":)" + shares;
  if (!px.empty()) e += R"(,"lastPx":{"value":")" + px + R"(","currency":"USD"})";
  return e + "}";
}

std::string Executions(const std::vector<std::string>& list) {
  std::string s = R"({"id":"ord-1","executions":[)";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
  return s + "]}";
}

}  // namespace

TEST_F(Orders, ExactBodiesForLongAndShortBuys) {
  int st = -1;
  PlaceOrder(ks, "nba-lal-bos-2025", true, "0.65", 14, st);
  EXPECT_EQ(st, 200);
  PlaceOrder(ks, "btc-up-15m", false, "0.60", 3, st);
  auto reqs = api.http.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/orders");
  EXPECT_EQ(reqs[0].body,
            R"({"intent":"ORDER_INTENT_BUY_LONG","manualOrderIndicator":"MANUAL_ORDER_INDICATOR_AUTOMATIC",)"
            R"("marketSlug":"nba-lal-bos-2025","price":{"currency":"USD","value":"0.65"},"quantity":14,)"
            R"("synchronousExecution":true,"tif":"TIME_IN_FORCE_IMMEDIATE_OR_CANCEL","type":"ORDER_TYPE_LIMIT"})");
  EXPECT_EQ(reqs[1].body,
            R"({"intent":"ORDER_INTENT_BUY_SHORT","manualOrderIndicator":"MANUAL_ORDER_INDICATOR_AUTOMATIC",)"
            R"("marketSlug":"btc-up-15m","price":{"currency":"USD","value":"0.60"},"quantity":3,)"
            R"("synchronousExecution":true,"tif":"TIME_IN_FORCE_IMMEDIATE_OR_CANCEL","type":"ORDER_TYPE_LIMIT"})");
  // The price text goes out exactly as given; a slug with quotes stays inside its string.
  Json weird = OrderBody("a\"b", true, "0.123456", 1);
  EXPECT_EQ(weird.dump(),
            R"({"intent":"ORDER_INTENT_BUY_LONG","manualOrderIndicator":"MANUAL_ORDER_INDICATOR_AUTOMATIC",)"
            R"("marketSlug":"a\"b","price":{"currency":"USD","value":"0.123456"},"quantity":1,)"
            R"("synchronousExecution":true,"tif":"TIME_IN_FORCE_IMMEDIATE_OR_CANCEL","type":"ORDER_TYPE_LIMIT"})");
}

TEST_F(Orders, FillsAndNotional) {
  struct Case {
    std::string name;
    bool long_side;
    std::string price_text;
    int status;
    std::string body;
    double filled;
    double notional;
  };
  const std::string F = "EXECUTION_TYPE_FILL", P = "EXECUTION_TYPE_PARTIAL_FILL";
  const std::vector<Case> cases = {
      {"partial-then-fill", true, "0.62", 200,
       Executions({Exec(P, R"({"value":"4"})", "0.61"), Exec(F, R"({"value":"6"})", "0.62")}), 10,
       6.16},
      // Short buy at 0.40 (price text 0.60): lastPx 0.61 is long-side terms, valued 0.39.
      {"short-long-terms", false, "0.60", 200, Executions({Exec(F, R"("5")", "0.61")}), 5,
       5 * 0.39},
      // The same fill written in the short side's terms is taken as it is.
      {"short-short-terms", false, "0.60", 200, Executions({Exec(F, R"("5")", "0.39")}), 5,
       5 * 0.39},
      // A limit order never fills above its limit: the mirror price above it
      // is not taken, however close to the limit it lies.
      {"long-far-below-limit", true, "0.60", 200, Executions({Exec(F, "4", "0.35")}), 4, 4 * 0.35},
      {"short-near-50c", false, "0.50", 200, Executions({Exec(F, "4", "0.52")}), 4, 4 * 0.48},
      {"short-far-below-limit", false, "0.55", 200, Executions({Exec(F, "4", "0.70")}), 4, 4 * 0.30},
      {"long-px-above-limit", true, "0.30", 200, Executions({Exec(F, "4", "0.71")}), 4, 4 * 0.29},
      // No lastPx: valued at the limit of the side bought.
      {"no-px-long", true, "0.65", 200, Executions({Exec(F, "3")}), 3, 3 * 0.65},
      {"no-px-short", false, "0.60", 200, Executions({Exec(F, "3")}), 3, 3 * 0.40},
      {"px-zero", true, "0.65", 200, Executions({Exec(F, "2", "0")}), 2, 2 * 0.65},
      // Equally close: px itself.
      {"tie", true, "0.50", 200, Executions({Exec(F, "2", "0.40")}), 2, 2 * 0.40},
      // The three forms of lastShares, and the forms that count 0.
      {"shares-forms", true, "0.50", 200,
       Executions({Exec(F, R"({"value":"3"})", "0.5"), Exec(F, R"("3")", "0.5"),
                   Exec(F, "3", "0.5"), Exec(F, "true", "0.5"), Exec(F, "null", "0.5"),
                   Exec(F, "[3]", "0.5"), Exec(F, R"({"value":"x"})", "0.5")}),
       9, 4.5},
      {"no-last-shares", true, "0.50", 200, R"({"executions":[{"type":"EXECUTION_TYPE_FILL"}]})",
       0, 0},
      // Other execution types are skipped whatever they hold.
      {"other-types", true, "0.50", 200,
       Executions({Exec("EXECUTION_TYPE_NEW", "50"), Exec("EXECUTION_TYPE_CANCELED", "50"),
                   R"({"lastShares":"50"})", Exec(F, "1", "0.5"), Exec("fill", "50")}),
       1, 0.5},
      // Reading stops at what makes no sense and keeps what came before.
      {"stop-not-object", true, "0.50", 200, Executions({Exec(F, "2", "0.5"), "7", Exec(F, "4")}),
       2, 1},
      {"stop-type-not-text", true, "0.50", 200,
       Executions({Exec(F, "2", "0.5"), R"({"type":1,"lastShares":"4"})", Exec(F, "4")}), 2, 1},
      {"stop-shares-text", true, "0.50", 200,
       Executions({Exec(F, "2", "0.5"), Exec(F, R"("lots")"), Exec(F, "4")}), 2, 1},
      {"no-executions", true, "0.50", 200, R"({"id":"ord-1"})", 0, 0},
      {"executions-object", true, "0.50", 200, R"({"executions":{"type":"EXECUTION_TYPE_FILL"}})",
       0, 0},
      {"not-json", true, "0.50", 200, "filled 3", 0, 0},
      {"empty", true, "0.50", 200, "", 0, 0},
      {"answer-array", true, "0.50", 200, "[" + Exec(F, "3") + "]", 0, 0},
      // Statuses: 201 and 302 are read; 400 and above fill nothing.
      {"created", true, "0.50", 201, Executions({Exec(F, "3", "0.5")}), 3, 1.5},
      {"redirect", true, "0.50", 302, Executions({Exec(F, "3", "0.5")}), 3, 1.5},
      {"bad-request", true, "0.50", 400,
       R"({"code":"INVALID_ARGUMENT","executions":[)" + Exec(F, "3", "0.5") + "]}", 0, 0},
      {"server-error", true, "0.50", 500, Executions({Exec(F, "3", "0.5")}), 0, 0},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    int st = -1;
    double notional = 0;
    double filled = PlaceOrder(ks, "m", c.long_side, c.price_text, 10, st, &notional);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_DOUBLE_EQ(filled, c.filled) << c.name;
    EXPECT_NEAR(notional, c.notional, 1e-12) << c.name;
    // Without a notional the shares are the same.
    EXPECT_DOUBLE_EQ(PlaceOrder(ks, "m", c.long_side, c.price_text, 10, st), c.filled) << c.name;
  }
}

TEST_F(Orders, NotionalIsAddedToWhatTheCallerHolds) {
  Answer(200, Executions({Exec("EXECUTION_TYPE_FILL", "2", "0.25")}));
  int st = 0;
  double notional = 1.0;
  EXPECT_DOUBLE_EQ(PlaceOrder(ks, "m", true, "0.30", 2, st, &notional), 2);
  EXPECT_DOUBLE_EQ(notional, 1.5);
}

TEST(OrdersNoServer, NoAnswerFillsNothingAndReportsStatusZero) {
  vqtest::RawServer raw(vqtest::RawServer::Mode::kDropConnection);
  SetExchangeEndpoints({raw.url(), raw.url()});
  KeyStore ks;
  vqtest::TestKey key = vqtest::MakeTestKey("k", 1);
  {
    std::lock_guard<std::mutex> g(ks.lock);
    ks.key_id = key.key_id;
    ks.secret = key.seed;
  }
  int st = -1;
  double notional = 0;
  EXPECT_EQ(PlaceOrder(ks, "m", true, "0.5", 1, st, &notional), 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(notional, 0);
  EXPECT_EQ(raw.received().size(), 1u);
  // And without a key nothing is sent at all.
  KeyStore none;
  EXPECT_EQ(PlaceOrder(none, "m", true, "0.5", 1, st), 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(raw.received().size(), 1u);
  ResetExchangeEndpoints();
}
