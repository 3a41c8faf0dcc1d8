// Live sports scan.
//
// Index
// [SECTION] UTC calendar arithmetic (ParseIsoUtc, UtcSeconds, FormatUtc)
// [SECTION] Reading one event
// [SECTION] ScanLiveGames
//
// The scan keeps nothing between passes: every pass starts from the first page
// of live events and builds a fresh list. It reads no prices; the engines read
// the books of the entries they consider.
#include "engines/scan.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] UTC calendar arithmetic
//-----------------------------------------------------------------------------
// Days between 1970-01-01 and a civil date, and back, for the proleptic
// Gregorian calendar. Done by hand so that no C library time zone state (and
// no platform-specific timegm/_mkgmtime) is involved.

namespace {

long long DaysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;                                   // [0, 399]
  const long long doy = (153LL * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, long long& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// `count` decimal digits at text[pos..]; false when any is not a digit.
bool Digits(const std::string& text, size_t pos, size_t count, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

double UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<double>(DaysFromCivil(year, month, day) * 86400LL + hour * 3600LL +
                             minute * 60LL + second);
}

double ParseIsoUtc(const std::string& text) {
  if (text.size() < 19) return 0;
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
      !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) || text[13] != ':' ||
      !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
    return 0;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
  return UtcSeconds(y, mo, d, h, mi, s);
}

std::string FormatUtc(double unix_seconds, const std::string& pattern) {
  const long long t = static_cast<long long>(std::floor(unix_seconds));
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  long long y;
  int m, d;
  CivilFromDays(days, y, m, d);
  const int hh = static_cast<int>(secs / 3600), mm = static_cast<int>(secs / 60 % 60),
            ss = static_cast<int>(secs % 60);
  std::string out;
  char buf[32];
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04lld", y); break;
      case 'm': std::snprintf(buf, sizeof buf, "%02d", m); break;
      case 'd': std::snprintf(buf, sizeof buf, "%02d", d); break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", hh); break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", mm); break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", ss); break;
      default: buf[0] = pattern[i], buf[1] = '\0'; break;
    }
    out += buf;
  }
  return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Reading one event
//-----------------------------------------------------------------------------

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Phases in which a game is not (or no longer) being played.
bool SkippedPeriod(const std::string& period_upper) {
  static const char* const kSkipped[] = {"NS", "SUS", "FT", "FINAL", "POSTPONED", "CANCELLED"};
  for (const char* p : kSkipped)
    if (period_upper == p) return true;
  return false;
}

// The elements of an array (or the values of an object); nothing for anything else.
const Json& Elements(const Json& value) {
  static const Json kEmpty = Json::array();
  return value.is_array() || value.is_object() ? value : kEmpty;
}

// Appends one entry per open moneyline market of `event`. The value() reads
// throw a JSON type error on an event, market or side that is not an object
// and on a member of the wrong type.
void AddEvent(const Json& event, const std::vector<SportPrefix>& sports,
              const std::vector<std::string>& block, double now, std::vector<GameEntry>& out) {
  const std::string series = Lower(event.value("seriesSlug", std::string()));
  const std::string sport = SportOfSeries(sports, series);
  const bool blocked = SeriesBlocked(block, series);
  const double start = ParseIsoUtc(event.value("startTime", std::string()));
  if (sport.empty() || blocked || start <= 0) return;

  const double mins = (now - start) / 60.0;
  if (!(mins >= 0 && mins <= 300)) return;

  auto pit = event.find("period");
  const std::string period =
      Upper(pit != event.end() && pit->is_string() ? pit->get<std::string>() : std::string());
  if (SkippedPeriod(period)) return;

  const std::string title = event.value("title", std::string());
  for (const Json& market : event.value("markets", Json::array())) {
    const bool moneyline =
        market.value("sportsMarketTypeV2", std::string()) == "SPORTS_MARKET_TYPE_MONEYLINE";
    const bool open = market.value("status", std::string()) == "MARKET_STATUS_OPEN";
    const bool closed = market.value("closed", false);
    if (!moneyline || !open || closed) continue;

    std::string long_name = "long", short_name = "short";
    for (const Json& side : market.value("marketSides", Json::array())) {
      std::string description = side.value("description", std::string());
      if (side.value("long", false))
        long_name = std::move(description);
      else
        short_name = std::move(description);
    }

    GameEntry g = Json::object();
    g["sport"] = sport;
    g["title"] = title;
    g["slug"] = market.value("slug", std::string());
    g["mins"] = mins;
    g["period"] = period;
    g["fee"] = JsonNumberOr(market, "feeCoefficient", 0.095);
    g["long_name"] = long_name;
    g["short_name"] = short_name;
    out.push_back(std::move(g));
  }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] ScanLiveGames
//-----------------------------------------------------------------------------

std::vector<GameEntry> ScanLiveGames(Bot& bot) {
  const Json rules = CopyRules(bot);
  const std::vector<SportPrefix> sports = ReadSportPrefixes(rules);
  const std::vector<std::string> block = ReadBlockedPrefixes(rules);
  const double now = WallNow();

  std::vector<GameEntry> games;
  for (long long offset = 0; offset <= 500; offset += 100) {
    const Json page = PublicGetJson(exchange_index::LiveEventsPath(offset));
    // A failed page arrives as an empty object: no events, and paging ends.
    static const Json kNone;
    const Json* events = &kNone;
    if (page.is_object()) {
      auto it = page.find("events");
      if (it != page.end()) events = &*it;
    }
    for (const Json& event : Elements(*events)) AddEvent(event, sports, block, now, games);
    if (Elements(*events).size() < 100) break;
  }
  return games;
}

}  // namespace vq
