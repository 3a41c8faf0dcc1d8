/*
 * Puts a settable number in place of the wall clock, builds the JSON documents a test feeds to the
 * engines, writes rules straight into a bot, and reads the activity log back as messages.
 * UseTestClock has to run before SetTestNow can affect vq::WallNow(), because it is the call that
 * installs the clock function. The JSON builders nest: sides go into a moneyline market, markets
 * into an event, and events into a page.
 */
#include "support/engine_fixtures.h"

#include <atomic>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/scan.h"
#include "exchange/exchange_index.h"
#include "store/activity_log.h"
#include "support/test_util.h"

namespace vqtest {

namespace {
// Atomic, so a test can move the time while another thread reads the clock.
std::atomic<double> g_now{0};
double TestClock() { return g_now.load(); }
}  // namespace

void UseTestClock(double now) {
  // The value goes in before the clock is switched, so the first reading through TestClock already
  // gives `now`.
  g_now.store(now);
  vq::SetWallClock(TestClock);
}
void SetTestNow(double now) { g_now.store(now); }
double TestNow() { return g_now.load(); }

double Utc(int y, int mo, int d, int h, int mi, int s) { return vq::UtcSeconds(y, mo, d, h, mi, s); }
std::string Iso(double unix_seconds) { return vq::FormatUtc(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

vq::Json Side(const std::string& description, bool is_long) {
  return {{"description", description}, {"long", is_long}, {"identifier", description + "-id"}};
}

vq::Json Moneyline(const std::string& slug, const std::string& long_name,
                   const std::string& short_name, double fee) {
  return {{"slug", slug},
          {"sportsMarketTypeV2", "SPORTS_MARKET_TYPE_MONEYLINE"},
          {"status", "MARKET_STATUS_OPEN"},
          {"closed", false},
          {"feeCoefficient", fee},
          {"marketSides", vq::Json::array({Side(long_name, true), Side(short_name, false)})}};
}

vq::Json GameEvent(const std::string& series, double start, const std::string& period,
                   const std::string& title, const std::vector<vq::Json>& markets) {
  vq::Json e = {{"seriesSlug", series}, {"startTime", Iso(start)}, {"title", title},
                {"period", period},     {"live", true},            {"markets", markets}};
  return e;
}

std::string EventsPage(const std::vector<vq::Json>& events) {
  return vq::Json{{"events", events}}.dump();
}

std::string LiveEventsTarget(long long offset) { return vq::exchange_index::LiveEventsPath(offset); }

std::string CryptoEventDoc(const std::string& market_slug, const std::string& ptb_text, double fee) {
  vq::Json market = {
      {"slug", market_slug},
      {"feeCoefficient", fee},
      {"assetPriceTerms", {{"priceToBeat", {{"currency", "USD"}, {"value", ptb_text}}}}}};
  return vq::Json{{"event", {{"slug", "event"}, {"markets", vq::Json::array({market})}}}}.dump();
}

void InstallRules(vq::Bot& bot, const vq::Json& rules) {
  // All three fields change under one lock, so a reader holding state_lock never sees new rules
  // with an old load time. That time comes from vq::WallNow(), so install the test clock first if
  // the age of the rules matters.
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.rules = rules;
  bot.rules_loaded = true;
  bot.rules_loaded_at = vq::WallNow();
}

std::vector<std::string> LogMessages() {
  std::vector<std::string> out;
  const std::string text = FileExists(vq::LogPath()) ? ReadFile(vq::LogPath()) : std::string();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then passes the size and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // "%m-%d %H:%M:%S " is 15 characters.
    out.push_back(line.size() >= 15 ? line.substr(15) : line);
    start = nl + 1;
  }
  return out;
}

}  // namespace vqtest
