// Shared pieces of the engine tests: a settable wall clock, the exchange's
// live-event and market documents as the exchange writes them, and rules
// installed into a Bot the way RefreshRules installs them.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"

namespace vq {
struct Bot;
}

namespace vqtest {

// Makes vq::WallNow() return the value set with SetTestNow (until
// vq::SetWallClock(nullptr)).
void UseTestClock(double now);
void SetTestNow(double now);
double TestNow();

// Unix seconds of a UTC time.
double Utc(int y, int mo, int d, int h, int mi, int s);
// "%Y-%m-%dT%H:%M:%SZ" of whole Unix seconds.
std::string Iso(double unix_seconds);

// A market side and a moneyline market as the exchange lists them.
vq::Json Side(const std::string& description, bool is_long);
vq::Json Moneyline(const std::string& slug, const std::string& long_name,
                   const std::string& short_name, double fee = 0.02);
// A live event with the given markets.
vq::Json GameEvent(const std::string& series, double start, const std::string& period,
                   const std::string& title, const std::vector<vq::Json>& markets);
// The page answer {"events": [...]} and the target of the page at `offset`.
std::string EventsPage(const std::vector<vq::Json>& events);
std::string LiveEventsTarget(long long offset);

// A crypto window's event document with one market and its price to beat.
std::string CryptoEventDoc(const std::string& market_slug, const std::string& ptb_text,
                           double fee);

// Installs `rules` as RefreshRules does (rules, rules_loaded, rules_loaded_at).
void InstallRules(vq::Bot& bot, const vq::Json& rules);

// Lines of the activity log file, without their time stamps.
std::vector<std::string> LogMessages();

}  // namespace vqtest
