// Contact with the exchange and the maker's service, and the exchange's
// verdict on the key: the activity-log lines an outage or a refused key
// writes, once when it begins and once when it ends, against loopback servers
// that answer, stop answering and answer again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/endpoints.h"
#include "exchange/http.h"
#include "exchange/key_store.h"
#include "exchange/signed_request.h"
#include "store/contact.h"
#include "store/settings.h"
#include "support/engine_fixtures.h"
#include "support/exchange_server.h"
#include "support/test_util.h"
#include "update/identity.h"

namespace {

struct LoggingBot {
  vq::KeyStore keys;
  vq::Settings settings;
  vq::Bot bot{keys, settings};
  LoggingBot() {
    vq::ResetContact();
    vq::SetContactLogBot(&bot);
  }
  ~LoggingBot() {
    vq::ResetContact();
    vq::SetWallClock(nullptr);
    vq::ResetExchangeEndpoints();
    vq::SetVendorBaseUrl("");
  }
};

double SystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A loopback port nobody listens on.
std::string DeadUrl() {
  vqtest::LoopbackServer gone;
  gone.Start();
  const std::string url = gone.url();
  gone.Stop();
  return url;
}

}  // namespace

TEST(Contact, AnOutageIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> point;  // sends the peer's requests to a base URL
    std::function<int()> request;                    // one request; its status
    std::string down, back;
    double vq::ContactStatus::*last_ok;
    bool vq::ContactStatus::*down_now;
  };
  const std::vector<Case> cases = {
      {"exchange", [](const std::string& url) { vq::SetExchangeEndpoints({url, url}); },
       [] {
         int status = -1;
         vq::PublicGetJson("/v1/markets/m/book", &status);
         return status;
       },
       "exchange unreachable - requests get no answer; retrying", "exchange reachable again after 4 min 10 s",
       &vq::ContactStatus::exchange_ok, &vq::ContactStatus::exchange_down},
      {"maker's service", [](const std::string& url) { vq::SetVendorBaseUrl(url); },
       [] { return vq::VendorPost("/v1/live_fill", "{}", 5).status; },
       "maker's service unreachable - rules, fill reports and updates wait; retrying",
       "maker's service reachable again after 4 min 10 s", &vq::ContactStatus::maker_ok,
       &vq::ContactStatus::maker_down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TempDir dir;
    LoggingBot t;
    vqtest::UseTestClock(1000);
    vqtest::LoopbackServer up;
    bool busy = false;  // answers 503: reached all the same
    auto answer = [&busy](const httplib::Request&, httplib::Response& res) {
      res.status = busy ? 503 : 200;
      res.set_content("{}", "application/json");
    };
    up.server.Get(".*", answer);
    up.server.Post(".*", answer);
    up.Start();
    const std::string dead = DeadUrl();

    c.point(up.url());
    EXPECT_EQ(c.request(), 200);
    // One request lost, then answers (a busy answer too): no outage.
    c.point(dead);
    vqtest::SetTestNow(1005);
    EXPECT_EQ(c.request(), 0);
    c.point(up.url());
    busy = true;
    EXPECT_EQ(c.request(), 503);
    busy = false;
    EXPECT_TRUE(vqtest::LogMessages().empty());

    // An outage: the second request in a row without an answer says so, the
    // next ones keep quiet.
    c.point(dead);
    vqtest::SetTestNow(1010);
    EXPECT_EQ(c.request(), 0);
    EXPECT_TRUE(vqtest::LogMessages().empty());
    for (double at : {1020.0, 1080.0, 1200.0}) {
      vqtest::SetTestNow(at);
      EXPECT_EQ(c.request(), 0);
    }
    EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{c.down});
    EXPECT_TRUE(vq::GetContactStatus().*c.down_now);
    // The last answer's time is the system's, not the test clock's.
    const double answered = vq::GetContactStatus().*c.last_ok;
    EXPECT_GT(answered, SystemNow() - 60);

    // The first answer ends it, with how long it lasted from the first lost request.
    c.point(up.url());
    vqtest::SetTestNow(1260);
    EXPECT_EQ(c.request(), 200);
    vqtest::SetTestNow(1270);
    EXPECT_EQ(c.request(), 200);
    EXPECT_EQ(vqtest::LogMessages(), (std::vector<std::string>{c.down, c.back}));
    EXPECT_GE(vq::GetContactStatus().*c.last_ok, answered);
    EXPECT_FALSE(vq::GetContactStatus().*c.down_now);
  }
}

TEST(Contact, ARefusedKeyIsSaidOnceUntilItIsAcceptedAgain) {
  vqtest::TempDir dir;
  LoggingBot t;
  vqtest::SignedApiServer api;
  api.Route("GET", "/v1/account/balances",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"balances\":[]}", "application/json"); });
  api.Start();
  vq::SetExchangeEndpoints({api.url(), api.url()});
  const vqtest::TestKey key = vqtest::MakeTestKey("key-revoked", 7);
  {
    std::lock_guard<std::mutex> g(t.keys.lock);
    t.keys.key_id = key.key_id;
    t.keys.secret = key.seed;
  }
  api.AddKey(key);
  // Accepted from the start: nothing to say.
  EXPECT_EQ(vq::SignedRequest(t.keys, "GET", "/v1/account/balances").status, 200);
  EXPECT_EQ(vq::GetContactStatus().key, 1);
  EXPECT_TRUE(vqtest::LogMessages().empty());

  // Revoked: the server no longer knows it. Every request is refused, one line says so.
  vqtest::SignedApiServer revoked;
  revoked.Route("GET", "/v1/account/balances",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  revoked.Start();
  vq::SetExchangeEndpoints({revoked.url(), revoked.url()});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vq::SignedRequest(t.keys, "GET", "/v1/account/balances").status, 401);
  EXPECT_EQ(vq::GetContactStatus().key, -1);
  const std::string refused =
      "exchange refuses the API key (HTTP 401) - no live order or balance read works until the key is replaced";
  EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{refused});
  // An answer that says nothing about the key (a server error) changes nothing.
  revoked.AddKey(key);
  vqtest::SignedApiServer failing;
  failing.Route("GET", "/v1/account/balances", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  failing.AddKey(key);
  failing.Start();
  vq::SetExchangeEndpoints({failing.url(), failing.url()});
  EXPECT_EQ(vq::SignedRequest(t.keys, "GET", "/v1/account/balances").status, 500);
  EXPECT_EQ(vq::GetContactStatus().key, -1);

  // Accepted again: one line, then quiet.
  vq::SetExchangeEndpoints({revoked.url(), revoked.url()});
  EXPECT_EQ(vq::SignedRequest(t.keys, "GET", "/v1/account/balances").status, 200);
  EXPECT_EQ(vq::SignedRequest(t.keys, "GET", "/v1/account/balances").status, 200);
  EXPECT_EQ(vqtest::LogMessages(), (std::vector<std::string>{refused, "exchange accepts the API key again"}));
  EXPECT_EQ(vq::GetContactStatus().key, 1);
}

TEST(Contact, DurationsInWholeUnits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0 s"}, {59.4, "59 s"}, {60, "1 min 0 s"}, {250, "4 min 10 s"},
      {3600, "1 h 0 min"}, {3 * 3600 + 5 * 60 + 59, "3 h 5 min"}, {2 * 86400 + 4 * 3600 + 1, "2 d 4 h"}, {-5, "0 s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(vq::DurationText(seconds), text) << seconds;
}
