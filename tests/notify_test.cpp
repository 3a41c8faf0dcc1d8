// Alerts: the address file, the message body, and the sender thread against a
// scripted loopback webhook (retries, a full queue, a webhook that never
// answers), and the one-message rules of the key and reachability hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "app/notify.h"
#include "base/clock.h"
#include "support/test_util.h"

using vq::Json;

namespace {

// A fast sender for the tests: short pauses, small queue.
struct FastLimits {
  vq::NotifyLimits saved = vq::NotifyLimitsNow();
  FastLimits(size_t queue = 64) {
    vq::NotifyLimitsNow().first_pause = std::chrono::milliseconds(50);
    vq::NotifyLimitsNow().queue = queue;
    vq::NotifyLimitsNow().timeout_s = 5;
  }
  ~FastLimits() { vq::NotifyLimitsNow() = saved; }
};

bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(NotifyAddress, OnlyHttpAndHttpsAddressesWithAHost) {
  for (const char* good : {"http://127.0.0.1:8080/hook", "https://hooks.example.com/services/T0/B0/x",
                           "HTTPS://chat.example.org/api/webhooks/1/abc", "http://user@host/"})
    EXPECT_TRUE(vq::ValidNotifyUrl(good)) << good;
  for (const char* bad : {"", "ftp://example.com/", "file:///etc/passwd", "example.com/hook", "http://",
                          "https:///path", "http://:80/", "http://host/a b", "http://host/\n",
                          "gopher://host/", "javascript:alert(1)", "http:/host"})
    EXPECT_FALSE(vq::ValidNotifyUrl(bad)) << bad;
  EXPECT_FALSE(vq::ValidNotifyUrl("http://h/" + std::string(2000, 'a')));
}

TEST(NotifyAddress, KeptInAnOwnerOnlyFileOfItsOwn) {
  vqtest::TempDir tmp;
  EXPECT_EQ(vq::LoadNotifyUrl(), "");
  ASSERT_TRUE(vq::SaveNotifyUrl("https://hooks.example.com/T/B/secret-token"));
  EXPECT_EQ(vqtest::ReadFile(tmp / "data/vq_notify.txt"), "https://hooks.example.com/T/B/secret-token\n");
  EXPECT_EQ(std::filesystem::status(tmp / "data/vq_notify.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(vq::LoadNotifyUrl(), "https://hooks.example.com/T/B/secret-token");
  // A file edited by hand into something else is no address.
  vqtest::WriteFile(tmp / "data/vq_notify.txt", "file:///etc/shadow\n");
  EXPECT_EQ(vq::LoadNotifyUrl(), "");
  EXPECT_TRUE(vq::EraseNotifyUrl());
  EXPECT_FALSE(vqtest::FileExists(tmp / "data/vq_notify.txt"));
}

TEST(NotifyBody, ChatMembersAndStructuredMembersInKeyOrder) {
  // 2026-03-07 21:05:09 UTC
  EXPECT_EQ(vq::NotifyBody("fill", "paper", "Velquor: X", Json{{"cost", 13.0}, {"title", "A \"B\""}}, 1772917509.7, 0),
            R"({"content":"Velquor: X","cost":13.0,"event":"fill","mode":"paper","text":"Velquor: X",)"
            R"("time":"2026-03-07T21:05:09Z","title":"A \"B\""})");
  // Dropped messages are told in the next one; bytes that are not UTF-8 never throw.
  const std::string body = vq::NotifyBody("stopped", "live", "Velquor: \xff", Json::object(), 0, 3);
  EXPECT_EQ(body, "{\"content\":\"Velquor: \xEF\xBF\xBD\",\"dropped\":3,\"event\":\"stopped\",\"mode\":\"live\","
                  "\"text\":\"Velquor: \xEF\xBF\xBD\",\"time\":\"1970-01-01T00:00:00Z\"}");
  // A line longer than chat services take is cut on a character boundary.
  const Json cut = Json::parse(vq::NotifyBody("x", "", std::string(3000, 'e'), Json::object(), 0, 0));
  EXPECT_EQ(cut.at("text").get<std::string>().size(), 1903u);
}

//-----------------------------------------------------------------------------
// The sender against a loopback webhook
//-----------------------------------------------------------------------------

TEST(NotifySender, RetriesAreBoundedAndAFinalAnswerIsNotRetried) {
  FastLimits fast;
  vqtest::LoopbackServer hook;
  std::atomic<int> calls{0};
  // started: 503, 503, then 200. fill: always 500. settlement: 404 (final).
  hook.server.Post("/hook", [&](const httplib::Request& q, httplib::Response& r) {
    ++calls;
    const std::string ev = Json::parse(q.body).at("event");
    static std::atomic<int> started_tries{0};
    if (ev == "started") r.status = ++started_tries <= 2 ? 503 : 200;
    else if (ev == "fill") r.status = 500;
    else r.status = 404;
  });
  hook.Start();
  vq::StartNotifier(hook.url() + "/hook");
  vq::Notify("started", "paper", "Velquor: started");
  vq::Notify("fill", "paper", "Velquor: fill");
  vq::Notify("settlement", "paper", "Velquor: settled");
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 3 + 4 + 1; })) << calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
  vq::StopNotifier(std::chrono::milliseconds(2000));
  std::map<std::string, int> per_event;
  for (const auto& r : hook.requests()) ++per_event[Json::parse(r.body).at("event").get<std::string>()];
  EXPECT_EQ(per_event["started"], 3);
  EXPECT_EQ(per_event["fill"], vq::NotifyLimitsNow().tries);
  EXPECT_EQ(per_event["settlement"], 1);
  // Each try of one message carries the same bytes, with the chat members.
  const auto reqs = hook.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
  hook.Stop();
}

TEST(NotifySender, AFullQueueDropsTheOldestAndSaysSo) {
  FastLimits fast(3);
  vqtest::LoopbackServer hook;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  hook.server.Post("/hook", [&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(4), [&] { return release; });
    r.status = 204;
  });
  hook.Start();
  vq::StartNotifier(hook.url() + "/hook");
  vq::Notify("n", "paper", "0");
  ASSERT_TRUE(WaitFor([&] { return hook.request_count() == 1; }));  // "0" is on the wire, held
  // The trading side never waits: six messages queue at once into three places.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 6; ++i) vq::Notify("n", "paper", std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(vq::NotifyDropped(), 3);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return hook.request_count() == 4; }));
  vq::StopNotifier(std::chrono::milliseconds(2000));
  const auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& r : reqs) texts.push_back(Json::parse(r.body).at("text"));
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "4", "5", "6"}));
  EXPECT_EQ(Json::parse(reqs[1].body).value("dropped", 0), 3);
  EXPECT_FALSE(Json::parse(reqs[2].body).contains("dropped"));
  hook.Stop();
}

TEST(NotifySender, AWebhookThatNeverAnswersDoesNotHoldUpTheStop) {
  FastLimits fast;
  vq::NotifyLimitsNow().timeout_s = 30;
  vqtest::LoopbackServer hook;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  hook.server.Post("/hook", [&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
    r.status = 200;
  });
  hook.Start();
  vq::StartNotifier(hook.url() + "/hook");
  vq::Notify("started", "paper", "a");
  vq::Notify("stopped", "paper", "b");
  ASSERT_TRUE(WaitFor([&] { return hook.request_count() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  vq::StopNotifier(std::chrono::milliseconds(300));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 2.0);
  EXPECT_GE(took, 0.29);
  // After the stop nothing is queued or sent.
  vq::Notify("fill", "paper", "c");
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hook.request_count(), 1u);
  hook.Stop();
}

//-----------------------------------------------------------------------------
// One message per state change
//-----------------------------------------------------------------------------

double g_now = 1'800'000'000;
double FakeNow() { return g_now; }

TEST(NotifyHooks, KeyRefusedOnceAndServicesUnreachableAfterMinutes) {
  FastLimits fast;
  vqtest::LoopbackServer hook;
  hook.server.Post("/hook", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  hook.Start();
  vq::SetWallClock(FakeNow);
  vq::StartNotifier(hook.url() + "/hook");

  // A refused key: one message however many orders are refused, and again
  // only after the key worked in between. Answers that say nothing about the
  // key (no answer) do not reset it.
  for (int status : {401, 401, 0, 401, 200, 401, 401}) vq::NotifyKeyAnswer(status);

  // The exchange failing: nothing for the first minutes, one message once
  // failures have lasted 180 s, one when it answers again. A single success
  // in between starts the count afresh.
  vq::NotifyContact(vq::Service::kExchange, 0);
  g_now += 120;
  vq::NotifyContact(vq::Service::kExchange, 200);
  g_now += 10;
  vq::NotifyContact(vq::Service::kExchange, 502);
  g_now += 179;
  vq::NotifyContact(vq::Service::kExchange, 0);  // 179 s: not yet
  vq::NotifyContact(vq::Service::kMaker, 200);
  g_now += 2;
  vq::NotifyContact(vq::Service::kExchange, 0);  // 181 s: unreachable
  g_now += 60;
  vq::NotifyContact(vq::Service::kExchange, 0);  // told already
  vq::NotifyContact(vq::Service::kExchange, 404);  // an answer: reachable again
  vq::NotifyContact(vq::Service::kExchange, 200);

  ASSERT_TRUE(WaitFor([&] { return hook.request_count() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vq::StopNotifier(std::chrono::milliseconds(2000));
  vq::SetWallClock(nullptr);
  std::vector<Json> got;
  for (const auto& r : hook.requests()) got.push_back(Json::parse(r.body));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].at("event"), "key_refused");
  EXPECT_EQ(got[1].at("event"), "key_refused");
  EXPECT_EQ(got[2].at("event"), "unreachable");
  EXPECT_EQ(got[2].at("service"), "exchange");
  EXPECT_EQ(got[2].at("text"), "Velquor: the exchange cannot be reached (no answer for 3 min)");
  EXPECT_EQ(got[2].at("content"), got[2].at("text"));
  EXPECT_EQ(got[3].at("event"), "reachable");
  EXPECT_EQ(got[3].at("text"), "Velquor: the exchange answers again (after 4 min)");
  hook.Stop();
}

TEST(NotifyHooks, TheLossLimitIsToldWhenASettlementCrossesIt) {
  FastLimits fast;
  vqtest::LoopbackServer hook;
  hook.server.Post("/hook", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  hook.Start();
  vq::StartNotifier(hook.url() + "/hook");
  vq::NoteDayResult("paper", -10, -29.99, 30);  // not reached
  vq::NoteDayResult("paper", -29.99, -31.5, 30);  // reached
  vq::NoteDayResult("paper", -31.5, -40, 30);  // reached before: told already
  ASSERT_TRUE(WaitFor([&] { return hook.request_count() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vq::StopNotifier(std::chrono::milliseconds(2000));
  const auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 1u);
  Json b = Json::parse(reqs[0].body);
  b.erase("time");
  EXPECT_EQ(b.dump(), R"({"content":"Velquor: daily loss limit reached (paper): today -$31.50, limit $30; no new bets )"
                      R"(until tomorrow","day_result":-31.5,"event":"loss_limit","limit":30.0,"mode":"paper",)"
                      R"("text":"Velquor: daily loss limit reached (paper): today -$31.50, limit $30; no new bets )"
                      R"(until tomorrow"})");
  hook.Stop();
}

}  // namespace
