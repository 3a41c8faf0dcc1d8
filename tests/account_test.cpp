// Account data: GetBuyingPower, GetPosition and AccountCash against a loopback
// API that verifies every request's signature.
#include <gtest/gtest.h>

#include <map>

#include "app/bot.h"
#include "exchange/account.h"
#include "exchange/endpoints.h"
#include "store/settings.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

using namespace vq;

namespace {

// Test and server share one table of scripted replies: the test fills answers through Answer, the
// handlers look entries up while a call such as GetBuyingPower waits for its response, and mu
// guards the map because the two sides run on different threads. A request is signed with the key
// in ks, which SetUp also registers with the server.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    key = vqtest::MakeTestKey("acct-key", 3);
    api.AddKey(key);
    // Answers by name; a page of the positions asked for with ?cursor=C is
    // answered from "positions?cursor=C", 404 when the test gave none.
    auto scripted = [this](const char* path) {
      // Handlers run long after SetUp has returned, so path is captured by value; it points at a
      // string literal, which stays valid.
      return [this, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mu);
        std::string name = path;
        // httplib hands over the decoded value, so the lookup name holds the plain cursor:
        // ?cursor=a%20b%26c is looked up as "positions?cursor=a b&c".
        if (req.has_param("cursor")) name += "?cursor=" + req.get_param_value("cursor");
        // Without this default, operator[] below would create an entry with status 0 and an empty
        // body.
        if (!answers.count(name)) answers[name] = {404, R"({"code":5,"message":"not found"})"};
        auto& a = answers[name];
        res.status = a.first;
        res.set_content(a.second, "application/json");
      };
    };
    api.Route("GET", "/v1/account/balances", scripted("balances"));
    api.Route("GET", "/v1/portfolio/positions", scripted("positions"));
    api.Start();
    // Both endpoints lead to the same loopback server, so whichever one a call uses, its request
    // is counted and its signature checked.
    SetExchangeEndpoints({api.url(), api.url()});
    std::lock_guard<std::mutex> g(ks.lock);
    ks.key_id = key.key_id;
    ks.secret = key.seed;
  }
  void TearDown() override {
    // The endpoints are set through a free function and outlive the fixture object, so they are
    // put back before the server goes away.
    ResetExchangeEndpoints();
    // gtest evaluates the streamed message only when the expectation fails, so the list is not
    // indexed while it is empty.
    EXPECT_TRUE(api.rejections().empty()) << api.rejections()[0];
  }
  // The reply stays in force for every later request of that name until it is replaced, so one
  // call can serve many reads.
  void Answer(const char* what, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    answers[what] = {status, body};
  }

  vqtest::TestKey key;
  vqtest::SignedApiServer api;
  KeyStore ks;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
};

}  // namespace

TEST_F(Account, BuyingPowerCases) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    double amount;  // starts at 77
  };
  // A read succeeds when the status is 2xx and the body is a JSON object or null; the amount is
  // then written, as 0 when the first entry has no usable number ("n/a", or "1e999", which
  // overflows a double). Only the first balance counts: "12.5" followed by "99" gives 12.5. Any
  // other status or body, including an empty 204, returns false and leaves 77 in place.
  const std::vector<Case> cases = {
      {200, R"({"balances":[{"buyingPower":"152.37","currency":"USD"}]})", true, 152.37},
      {200, R"({"balances":[{"buyingPower":40}]})", true, 40},
      {200, R"({"balances":[{"buyingPower":"12.5"},{"buyingPower":"99"}]})", true, 12.5},
      {200, R"({"balances":[]})", true, 0},
      {200, R"({"balances":{"buyingPower":5}})", true, 0},
      {200, R"({})", true, 0},
      {200, "null", true, 0},
      {200, R"({"balances":[{"buyingPower":"n/a"}]})", true, 0},
      {200, R"({"balances":[{"buyingPower":"1e999"}]})", true, 0},
      {200, R"({"balances":["152.37"]})", true, 0},
      {201, R"({"balances":[{"buyingPower":"3"}]})", true, 3},
      {200, "[1,2]", false, 77},
      {200, "\"152.37\"", false, 77},
      {200, "152.37", false, 77},
      {200, "true", false, 77},
      {200, "", false, 77},
      {200, "<html>oops</html>", false, 77},
      {204, "", false, 77},
      {302, R"({"balances":[{"buyingPower":"3"}]})", false, 77},
      {401, R"({"balances":[{"buyingPower":"3"}]})", false, 77},
      {500, R"({"balances":[{"buyingPower":"3"}]})", false, 77},
  };
  for (const Case& c : cases) {
    Answer("balances", c.status, c.body);
    // Set again for each row, so that a 0 written by a good read can be told from an amount that
    // was not touched.
    double amount = 77;
    EXPECT_EQ(GetBuyingPower(ks, amount), c.ok) << c.status << " " << c.body;
    EXPECT_DOUBLE_EQ(amount, c.amount) << c.status << " " << c.body;
  }
}

TEST_F(Account, NoKeyNoRequest) {
  KeyStore empty;
  double amount = 5, q = 5, cost = 5;
  EXPECT_FALSE(GetBuyingPower(empty, amount));
  EXPECT_FALSE(GetPosition(empty, "m", q, cost));
  // A count of 0 shows that both calls gave up before sending anything, rather than being refused
  // by the server.
  EXPECT_EQ(api.http.request_count(), 0u);
  EXPECT_EQ(amount, 5);
}

TEST_F(Account, PositionCases) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool found;
    double quantity, cost;  // out values start at -5
  };
  // The quantity is a magnitude: "-12.0" comes out as 12. netPositionDecimal is preferred, and
  // netPosition is used when it is absent or unreadable. Cost is taken from cost.value alone, so a
  // plain 1.5 gives 0. An entry that is found but holds nothing returns false and still writes its
  // values (0 and 1 in "zero-held"), while an entry that is not found leaves both at -5. In an
  // array, an element that is not an object ends the search, even with a match right behind it.
  const std::vector<Case> cases = {
      {"object", 200,
       R"({"positions":{"other":{"netPosition":"1"},"nba-a":{"netPositionDecimal":"-12.0","netPosition":-12,"cost":{"value":"7.20","currency":"USD"}}}})",
       true, 12, 7.2},
      {"array-slug", 200,
       R"({"positions":[{"marketSlug":"x","netPosition":"9"},{"marketSlug":"nba-a","netPosition":"4","cost":{"value":2.6}}]})",
       true, 4, 2.6},
      {"array-metadata", 200,
       R"({"positions":[{"marketMetadata":{"slug":"nba-a"},"netPositionDecimal":"3.5"}]})", true,
       3.5, 0},
      {"array-first-match-wins", 200,
       R"({"positions":[{"marketSlug":"nba-a","netPosition":"1"},{"marketSlug":"nba-a","netPosition":"8"}]})",
       true, 1, 0},
      {"decimal-unreadable", 200,
       R"({"positions":{"nba-a":{"netPositionDecimal":"n/a","netPosition":"6"}}})", true, 6, 0},
      {"cost-plain-number", 200, R"({"positions":{"nba-a":{"netPosition":2,"cost":1.5}}})", true,
       2, 0},
      {"zero-held", 200, R"({"positions":{"nba-a":{"netPosition":"0","cost":{"value":"1"}}}})",
       false, 0, 1},
      {"entry-not-object", 200, R"({"positions":{"nba-a":"12"}})", false, 0, 0},
      {"missing", 200, R"({"positions":{"nba-b":{"netPosition":"1"}}})", false, -5, -5},
      {"array-missing", 200, R"({"positions":[{"marketSlug":"nba-b","netPosition":"1"}]})",
       false, -5, -5},
      {"no-positions", 200, R"({})", false, -5, -5},
      {"positions-text", 200, R"({"positions":"nba-a"})", false, -5, -5},
      {"array-entry-not-object", 200, R"({"positions":[3,{"marketSlug":"nba-a","netPosition":"1"}]})",
       false, -5, -5},
      {"array-slug-not-text", 200, R"({"positions":[{"marketSlug":5,"netPosition":"1"}]})", false,
       -5, -5},
      {"answer-array", 200, R"([{"marketSlug":"nba-a","netPosition":"1"}])", false, -5, -5},
      {"not-json", 200, "positions", false, -5, -5},
      {"status-500", 500, R"({"positions":{"nba-a":{"netPosition":"1"}}})", false, -5, -5},
  };
  for (const Case& c : cases) {
    Answer("positions", c.status, c.body);
    double q = -5, cost = -5;
    EXPECT_EQ(GetPosition(ks, "nba-a", q, cost), c.found) << c.name;
    EXPECT_DOUBLE_EQ(q, c.quantity) << c.name;
    EXPECT_DOUBLE_EQ(cost, c.cost) << c.name;
  }
}

TEST_F(Account, AccountCashPaperLiveAndFallback) {
  Settings settings;
  Bot bot(ks, settings);
  {
    // The inner block releases state_lock before AccountCash is called, so the lock is not held
    // across that call.
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.paper_cash = 321.5;
  }
  // Paper mode never touches the network.
  EXPECT_DOUBLE_EQ(AccountCash(bot, "paper"), 321.5);
  EXPECT_EQ(api.http.request_count(), 0u);

  // Live, exchange failing before any good read: 0 (live_balance stays -1).
  Answer("balances", 503, "{}");
  EXPECT_DOUBLE_EQ(AccountCash(bot, "live"), 0);
  EXPECT_DOUBLE_EQ(bot.live_balance, -1);

  Answer("balances", 200, R"({"balances":[{"buyingPower":"88.25"}]})");
  EXPECT_DOUBLE_EQ(AccountCash(bot, "live"), 88.25);
  EXPECT_DOUBLE_EQ(bot.live_balance, 88.25);

  // A failed read falls back to the last good balance and keeps it.
  Answer("balances", 200, "garbage");
  EXPECT_DOUBLE_EQ(AccountCash(bot, "live"), 88.25);
  EXPECT_DOUBLE_EQ(bot.live_balance, 88.25);

  // A good read of 0 is a balance too; a failure after it gives 0.
  Answer("balances", 200, R"({"balances":[]})");
  EXPECT_DOUBLE_EQ(AccountCash(bot, "live"), 0);
  Answer("balances", 500, "{}");
  EXPECT_DOUBLE_EQ(AccountCash(bot, "live"), 0);
  // The five live calls so far made one request each: a failed read is not retried, and a good
  // balance does not spare the next call its request.
  EXPECT_EQ(api.http.request_count(), 5u);
  EXPECT_DOUBLE_EQ(AccountCash(bot, "paper"), 321.5);
  EXPECT_EQ(api.http.request_count(), 5u);
}

TEST_F(Account, AccountCashFromSeveralThreads) {
  // The account loop, bet execution and the one-shot refresh may all read at once.
  Settings settings;
  Bot bot(ks, settings);
  Answer("balances", 200, R"({"balances":[{"buyingPower":"10"}]})");
  std::vector<std::thread> threads;
  // Several threads count their correct results here, so the counter is atomic; the verdict is
  // given once, on the test thread.
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with five reads each make the 20 expected below, so a single wrong balance
      // shows up. The scripted answer never changes, which makes the result independent of the
      // order of the reads.
      for (int i = 0; i < 5; ++i)
        if (AccountCash(bot, "live") == 10) ++right;
    });
  // The threads use bot and right by reference, so they must finish before the total is read and
  // before those locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 20);
  std::lock_guard<std::mutex> g(bot.state_lock);
  EXPECT_DOUBLE_EQ(bot.live_balance, 10);
}

// The positions answer in pages: each page names the next until "eof". The
// market's entry may be on any page; a page that fails, a cursor that comes
// round again or a page that says more follows without a cursor leaves the
// position unknown, never "none".
TEST_F(Account, PositionsArePagedThroughToTheEnd) {
  // Net -5 at a cost of 3.10, in the object form. The row with arrays spells out the same holding,
  // so every kHeld row can share one set of expected values.
  const std::string held = R"("nba-a":{"netPositionDecimal":"-5.000","cost":{"value":"3.10"}})";
  struct Case {
    std::string name;
    std::map<std::string, std::pair<int, std::string>> pages;  // "" first page, else cursor
    PositionRead read;
  };
  // An eof of true ends the walk even if a cursor is given. Without eof, a cursor still leads on
  // to the next page, and having neither means a single page. An eof of false needs a usable text
  // cursor: an empty one or the number 7 makes the read kUnreadable. Where page c2 names c2 again,
  // the walk has to stop, or it would ask for the same page forever.
  const std::vector<Case> cases = {
      {"third page",
       {{"", {200, R"({"positions":{"x":{"netPosition":"1"}},"nextCursor":"c2","eof":false})"}},
        {"c2", {200, R"({"positions":{"y":{"netPosition":"1"}},"nextCursor":"c3","eof":false})"}},
        {"c3", {200, "{\"positions\":{" + held + "},\"nextCursor\":\"\",\"eof\":true}"}}},
       PositionRead::kHeld},
      {"second page of arrays",
       {{"", {200, R"({"positions":[{"marketSlug":"x","netPosition":"1"}],"nextCursor":"a b&c"})"}},
        {"a b&c", {200, R"({"positions":[{"marketSlug":"nba-a","netPositionDecimal":"-5","cost":{"value":3.1}}],"eof":true})"}}},
       PositionRead::kHeld},
      {"on no page",
       {{"", {200, R"({"positions":{"x":{"netPosition":"1"}},"nextCursor":"c2","eof":false})"}},
        {"c2", {200, R"({"positions":{},"nextCursor":"","eof":true})"}}},
       PositionRead::kNone},
      {"the last page says so, whatever its cursor",
       {{"", {200, R"({"positions":{"x":{"netPosition":"1"}},"nextCursor":"c2","eof":true})"}}},
       PositionRead::kNone},
      {"no paging members: one page",
       {{"", {200, R"({"positions":{"x":{"netPosition":"1"}}})"}}}, PositionRead::kNone},
      {"a later page fails",
       {{"", {200, R"({"positions":{"x":{"netPosition":"1"}},"nextCursor":"c2","eof":false})"}},
        {"c2", {503, R"({"code":14,"message":"unavailable"})"}}},
       PositionRead::kUnreadable},
      {"a cursor comes round again",
       {{"", {200, R"({"positions":{},"nextCursor":"c2","eof":false})"}},
        {"c2", {200, R"({"positions":{},"nextCursor":"c2","eof":false})"}}},
       PositionRead::kUnreadable},
      {"more follows without a cursor",
       {{"", {200, R"({"positions":{},"nextCursor":"","eof":false})"}}}, PositionRead::kUnreadable},
      {"a cursor that is not text",
       {{"", {200, R"({"positions":{},"nextCursor":7,"eof":false})"}}}, PositionRead::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is confined to this block because the handler takes mu as well: holding it during
      // ReadPosition would leave the request waiting for a reply that could not be made.
      std::lock_guard<std::mutex> g(mu);
      // Pages of the previous row must go, or an old "positions?cursor=c2" could answer for this
      // one.
      answers.clear();
      for (const auto& [cursor, answer] : c.pages)
        answers[cursor.empty() ? "positions" : "positions?cursor=" + cursor] = answer;
    }
    // net receives the signed position while q receives its size, so the held rows expect -5 and
    // 5.
    double q = -1, cost = -1, net = 0;
    EXPECT_EQ(ReadPosition(ks, "nba-a", q, cost, &net), c.read);
    if (c.read == PositionRead::kHeld) {
      EXPECT_EQ(q, 5);
      EXPECT_EQ(net, -5);
      EXPECT_DOUBLE_EQ(cost, 3.1);
    }
    // GetPosition walks the same pages afresh and folds kNone and kUnreadable into false; a caller
    // that must tell "none" from "unknown" needs ReadPosition.
    q = cost = -1;
    EXPECT_EQ(GetPosition(ks, "nba-a", q, cost), c.read == PositionRead::kHeld);
  }
  // The cursor goes back as a query value, encoded; the signature covers the path alone.
  bool encoded = false;
  // The request log covers all rows, so one match is enough. A raw & would have split the query
  // and cut the cursor down to "a b".
  for (const auto& r : api.http.requests()) encoded = encoded || r.target == "/v1/portfolio/positions?cursor=a%20b%26c";
  EXPECT_TRUE(encoded);
}
