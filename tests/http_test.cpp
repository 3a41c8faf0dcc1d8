// HTTP transport: PerformRequest and its wrappers against loopback servers,
// PublicGetJson's statuses and bodies, the path and query encoding of the
// exchange index, and JsonNumberOr.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "exchange/endpoints.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

using namespace vq;
using vqtest::RawServer;

namespace {

// Sends calls that take only a path, such as PublicGetJson, to one test server by passing the same
// url as both endpoints. The reset sits in the destructor, so it also runs when an ASSERT returns
// early. Declare it after the server: locals die in reverse order, so the endpoints are reset
// before that server goes away.
struct GatewayAt {
  explicit GatewayAt(const std::string& url) { SetExchangeEndpoints({url, url}); }
  ~GatewayAt() { ResetExchangeEndpoints(); }
};

std::string Header(const vqtest::Recorded& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

}  // namespace

TEST(PerformRequest, ServerThatNeverAnswersTimesOutWithStatusZero) {
  RawServer raw(RawServer::Mode::kNeverAnswer);
  auto t0 = std::chrono::steady_clock::now();
  HttpResponse r = HttpGet(raw.url() + "/v1/x", {}, 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
  // The time-out of 1 is in seconds. The lower bound proves that the call waited instead of
  // failing at once, with 0.1 s of slack for timing; the upper bound leaves room for a slow
  // machine.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  // The request did reach the server, so status 0 comes from the missing reply and not from a
  // failed connect. A count of one also rules out a retry.
  ASSERT_EQ(raw.received().size(), 1u);
}

TEST(PerformRequest, HandlerSlowerThanTheTimeOutGivesStatusZero) {
  vqtest::LoopbackServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // 1400 ms outlasts the 1 s time-out by 0.4 s. The handler still produces a normal reply
    // afterwards, so a client that ignored its limit would report 200 here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    res.set_content("{\"late\":true}", "application/json");
  });
  s.Start();
  HttpResponse r = HttpGet(s.url() + "/slow", {}, 1);
  EXPECT_EQ(r.status, 0);
}

TEST(PerformRequest, DroppedOrRefusedConnectionGivesStatusZero) {
  RawServer raw(RawServer::Mode::kDropConnection);
  GatewayAt gw(raw.url());
  // Starts at a value no case expects, so the 0 below must have been written by PublicGetJson.
  int status = -1;
  Json j = PublicGetJson("/v1/markets/m/book", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(j, Json::object());

  // A port that nobody listens on (the raw server's, once it is gone).
  int port = 0;
  {
    // The inner block ends this server's life before the request is made; only the port number is
    // carried out of it.
    RawServer gone(RawServer::Mode::kDropConnection);
    port = gone.port();
  }
  HttpResponse r = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/", {}, 2);
  EXPECT_EQ(r.status, 0);
}

TEST(PerformRequest, SendsUserAgentEncodingsAndHeadersInOrder) {
  RawServer raw(RawServer::Mode::kReply,
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  HttpResponse r = HttpGet(raw.url() + "/v1/a?b=1", {"X-One: 1", "X-Two: 2"}, 5);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  ASSERT_EQ(raw.received().size(), 1u);
  std::string head = raw.received()[0];
  // rfind with position 0 can match only at the very start, so this is a prefix test on the
  // request line.
  EXPECT_EQ(head.rfind("GET /v1/a?b=1 HTTP/1.1\r\n", 0), 0u) << head;
  auto lines = vqtest::HeaderLines(head);
  // Gives the index of an exactly matching header line, or -1. The check that X-One is present
  // matters for the order check after it: with X-One missing, any position of X-Two would be
  // greater than -1.
  auto pos = [&](const std::string& l) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == l) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(pos("User-Agent: Velquor/1.0"), 0) << head;
  EXPECT_GE(pos("X-One: 1"), 0);
  EXPECT_GT(pos("X-Two: 2"), pos("X-One: 1"));
  bool offers_gzip = false;
  for (auto& l : lines)
    if (l.rfind("Accept-Encoding: ", 0) == 0 && l.find("gzip") != std::string::npos) offers_gzip = true;
  EXPECT_TRUE(offers_gzip) << head;
}

TEST(PerformRequest, MethodNamesAreSentVerbatim) {
  for (std::string method : {"PATCH", "OPTIONS", "PURGE", "DELETE"}) {
    // A fresh server for each method, so received()[0] is always the request just sent.
    RawServer raw(RawServer::Mode::kReply,
                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    HttpResponse r = HttpRequest(method, raw.url() + "/x", "", {}, 5);
    EXPECT_EQ(r.status, 200) << method;
    ASSERT_EQ(raw.received().size(), 1u);
    EXPECT_EQ(raw.received()[0].rfind(method + " /x HTTP/1.1\r\n", 0), 0u) << raw.received()[0];
  }
}

TEST(PerformRequest, BodyRulesPerMethod) {
  vqtest::LoopbackServer s;
  auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
  s.server.Delete("/d", ok);
  s.server.Post("/p", ok);
  s.server.Put("/u", ok);
  s.server.Get("/g", ok);
  s.Start();

  EXPECT_EQ(HttpRequest("DELETE", s.url() + "/d", "", {}, 5).status, 200);
  EXPECT_EQ(HttpRequest("POST", s.url() + "/p", "", {}, 5).status, 200);
  EXPECT_EQ(HttpRequest("GET", s.url() + "/g", "", {}, 5).status, 200);
  // The explicit length of 6 counts a, NUL, b, 0xFF, CR and LF. Without it the string would be
  // built from a C string and stop at the NUL, leaving just "a".
  const std::string binary("a\0b\xff\r\n", 6);
  EXPECT_EQ(HttpRequest("PUT", s.url() + "/u", binary, {}, 5).status, 200);
  EXPECT_EQ(PerformRequest("DELETE", s.url() + "/d", std::string("x"), {}, 5).status, 200);

  // The calls above run one after another, so the recorded requests are expected in call order and
  // the indexes below rely on it. The ASSERT on the size keeps those indexes in range.
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // DELETE with an empty body: no body at all, so no length and no chunking.
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(Header(reqs[0], "Content-Length"), "<none>");
  EXPECT_EQ(Header(reqs[0], "Transfer-Encoding"), "<none>");
  // POST with an empty body: a body of length zero.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(Header(reqs[1], "Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(Header(reqs[2], "Content-Length"), "<none>");
  // Any bytes, NUL included, arrive exactly.
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, binary);
  EXPECT_EQ(Header(reqs[3], "Content-Length"), "6");
  // PerformRequest sends a body it is given, whatever the method.
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].body, "x");
}

TEST(PublicGetJson, StatusesAndBodies) {
  vqtest::LoopbackServer s;
  // One route and its expected outcome. The status must come through unchanged even when the body
  // is discarded: /error carries valid JSON but gives 500 with an empty object, while /created,
  // also not 200, gives its parsed body.
  struct Case {
    std::string path;
    int status;
    std::string body;
    Json want;
  };
  const std::vector<Case> cases = {
      {"/ok", 200, R"({"a":1,"b":"x"})", Json{{"a", 1}, {"b", "x"}}},
      {"/array", 200, "[1,2]", Json::array({1, 2})},
      {"/empty", 200, "", Json::object()},
      {"/nocontent", 204, "", Json::object()},
      {"/notjson", 200, "<html>busy</html>", Json::object()},
      {"/comment", 200, "{\"a\":1 /* note */}", Json::object()},
      {"/truncated", 200, "{\"a\":", Json::object()},
      {"/error", 500, R"({"a":1})", Json::object()},
      {"/missing", 404, R"({"code":"NOT_FOUND"})", Json::object()},
      {"/created", 201, R"({"id":"7"})", Json{{"id", "7"}}},
  };
  for (const Case& c : cases) {
    // Captures the case by value. The table is declared after the server and so is destroyed
    // before it; a captured reference would dangle while the server still holds its handlers.
    s.server.Get(c.path, [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
  }
  s.Start();
  GatewayAt gw(s.url());
  for (const Case& c : cases) {
    int status = -1;
    Json got = PublicGetJson(c.path, &status);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(got, c.want) << c.path;
  }
  // Status is optional.
  EXPECT_EQ(PublicGetJson("/ok"), (Json{{"a", 1}, {"b", "x"}}));

  auto reqs = s.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/ok");
  EXPECT_EQ(Header(reqs[0], "Accept"), "application/json");
  EXPECT_EQ(Header(reqs[0], "User-Agent"), "Velquor/1.0");
}

TEST(PublicGetJson, RedirectsAreNotFollowed) {
  for (int code : {301, 302}) {
    vqtest::LoopbackServer s;
    s.server.Get("/from", [code](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/to", code);
    });
    // A working target: a client that followed the redirect would get 200 and this body, and the
    // request count would be 2.
    s.server.Get("/to", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"followed":true})", "application/json");
    });
    s.Start();
    GatewayAt gw(s.url());
    int status = -1;
    Json got = PublicGetJson("/from", &status);
    EXPECT_EQ(status, code);
    EXPECT_EQ(got, Json::object());
    ASSERT_EQ(s.request_count(), 1u) << "the redirect was followed";
  }
}

TEST(PublicGetJson, GzipBodyArrivesDecoded) {
  const std::string doc = R"({"marketData":{"state":"MARKET_STATE_OPEN"},"note":"gzipped"})";
  // Content-Length has to count the gzipped bytes, not the length of doc, because it describes the
  // body as sent over the wire.
  RawServer raw(RawServer::Mode::kReply,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                "Content-Length: " + std::to_string(vqtest::GzipStored(doc).size()) +
                    "\r\nConnection: close\r\n\r\n" + vqtest::GzipStored(doc));
  GatewayAt gw(raw.url());
  int status = 0;
  Json got = PublicGetJson("/v1/markets/m/book", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got.value("note", ""), "gzipped");
  // The canned reply does not depend on the path, so the same gzipped bytes come back and
  // HttpGet's body can be compared with the whole original text.
  HttpResponse r = HttpGet(raw.url() + "/again", {}, 5);
  EXPECT_EQ(r.body, doc);
}

TEST(ExchangeIndex, SlugsAndIdsAreEncodedRealSlugsUnchanged) {
  namespace ix = vq::exchange_index;
  EXPECT_EQ(ix::MarketBookPath("nba-lal-bos-2025-01-05"), "/v1/markets/nba-lal-bos-2025-01-05/book");
  EXPECT_EQ(ix::MarketSettlementPath("btc-up-or-down-15m-1700000000"),
            "/v1/markets/btc-up-or-down-15m-1700000000/settlement");
  // Dots are encoded as well as the reserved characters, so "../" becomes %2E%2E%2F. The slug can
  // then neither climb out of its segment nor start a query or a fragment.
  EXPECT_EQ(ix::MarketBookPath("../../v1/orders?x=1#f"),
            "/v1/markets/%2E%2E%2F%2E%2E%2Fv1%2Forders%3Fx%3D1%23f/book");
  // A space becomes %20, not a plus sign, and a literal percent becomes %25 so that it cannot be
  // read as the start of an escape.
  EXPECT_EQ(ix::EventBySlugPath("a b/c%"), "/v1/events/slug/a%20b%2Fc%25");
  // The argument is an offset in events, not a page number: with the limit fixed at 100, 200 skips
  // two full pages.
  EXPECT_EQ(ix::LiveEventsPath(200),
            "/v1/events?live=true&closed=false&active=true&limit=100&offset=200");
  // With & and = encoded, "all=true" stays inside the value of rfqId instead of becoming a second
  // parameter.
  EXPECT_EQ(ix::RfqQuotesPath("r-1&all=true"), "/v1/rfqs/quotes?rfqId=r-1%26all%3Dtrue");
  EXPECT_EQ(ix::RfqAcceptQuotePath("r/1", "q 2"), "/v1/rfqs/r%2F1/quotes/q%202/accept");
  EXPECT_EQ(ix::RfqCancelPath(".."), "/v1/rfqs/%2E%2E");
  // Encoding works byte by byte with two upper-case hex digits: the two UTF-8 bytes of one letter
  // give %C3%A9 and a line feed gives %0A, zero included. Bytes above 0x7F are negative where char
  // is signed, which this input also covers.
  EXPECT_EQ(EncodePathSegment(std::string("\xc3\xa9\n", 3)), "%C3%A9%0A");
  EXPECT_EQ(std::string(ix::kBalancesPath), "/v1/account/balances");
  EXPECT_EQ(std::string(ix::kPositionsPath), "/v1/portfolio/positions");
  EXPECT_EQ(std::string(ix::kOrdersPath), "/v1/orders");
  EXPECT_EQ(std::string(ix::kCombosPath), "/v1/combos");
  EXPECT_EQ(std::string(ix::kRfqsPath), "/v1/rfqs");
}

TEST(PublicGetJson, EncodedSlugReachesTheServerAsOneSegment) {
  vqtest::LoopbackServer s;
  // cpp-httplib decodes the path before routing, so the route takes anything;
  // the raw target shows what went over the wire.
  s.server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  s.Start();
  GatewayAt gw(s.url());
  int status = 0;
  // The slug must be encoded exactly once. A second pass would turn %2F into %252F, and the target
  // check below would fail.
  Json got = PublicGetJson(vq::exchange_index::MarketBookPath("a/b c"), &status);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(s.request_count(), 1u);
  EXPECT_EQ(s.requests()[0].target, "/v1/markets/a%2Fb%20c/book");
}

TEST(JsonNumberOr, Table) {
  // The raw string leaves \t and \n for the JSON parser to decode, so "tabs" holds real
  // whitespace. The unquoted "bigint" is beyond 64 bits, and the parser stores it as a double.
  const Json doc = Json::parse(R"({
    "text": "0.55", "num": 0.55, "int": -7, "uint": 18446744073709551615,
    "lead": " 0.5x", "tabs": "\t\n 12", "word": "abc", "empty": "", "bool": true,
    "null": null, "obj": {"value": "1"}, "arr": [1], "huge": "1e999", "tiny": "-1e999",
    "inf": "inf", "nan": "NaN", "hex": "0x10", "plus": "+3.5", "minus": "-0.25",
    "dot": ".5", "exp": "2.5e-3", "signs": "+-1", "bigint": 123456789012345678901234567890
  })");
  struct Case {
    std::string name;
    double want;
  };
  // No entry in the document has this value, so a fallback cannot be mistaken for a parsed number,
  // not even for the 0 expected from "hex".
  const double def = -42;
  // Text is read as a decimal prefix: leading whitespace is skipped and trailing characters are
  // ignored, so " 0.5x" gives 0.5 and "0x10" stops at the x and gives 0. Text without a leading
  // number, infinities, NaN and values that overflow a double, such as "1e999", give the default,
  // as do booleans, null, containers and missing keys.
  const std::vector<Case> cases = {
      {"text", 0.55},   {"num", 0.55},    {"int", -7},
      {"uint", 18446744073709551615.0},   {"lead", 0.5},
      {"tabs", 12},     {"word", def},    {"empty", def},
      {"bool", def},    {"null", def},    {"obj", def},
      {"arr", def},     {"huge", def},    {"tiny", def},
      {"inf", def},     {"nan", def},     {"hex", 0},
      {"plus", 3.5},    {"minus", -0.25}, {"dot", 0.5},
      {"exp", 0.0025},  {"signs", def},   {"missing", def},
      {"bigint", 123456789012345678901234567890.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(JsonNumberOr(doc, c.name, def), c.want) << c.name;
  // A document that is not an object gives the default instead of throwing, even when it is itself
  // a number or numeric text like "0.5".
  for (const Json& not_object : {Json(nullptr), Json(3), Json("0.5"), Json::array({0.5})})
    EXPECT_EQ(JsonNumberOr(not_object, "value", def), def) << not_object.dump();
}
