// Live sports scan against a loopback gateway that serves the live-event pages:
// paging, the sport and block prefixes, the 0 to 300 minute window, skipped
// periods, open moneyline markets, side names, fees, and malformed data.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/scan.h"
#include "exchange/endpoints.h"
#include "support/engine_fixtures.h"
#include "support/test_util.h"

using vq::Json;
using vqtest::GameEvent;
using vqtest::Moneyline;

namespace {

// Start times are written as offsets from this instant, which SetUp also installs as the test
// clock, so a game's age comes out as a known number: kNow - 1800 is 30 minutes ago.
const double kNow = vqtest::Utc(2025, 6, 1, 20, 0, 0);

// A gateway whose live-event pages are scripted per offset; unscripted offsets
// answer an empty page.
struct ScanFixture : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  vq::Bot bot{keys, settings};
  vqtest::LoopbackServer gateway;
  // Guards `pages`: the gateway's handler reads the map from a server thread while the test body
  // writes it.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> pages;  // offset -> status, body

  void SetUp() override {
    vqtest::UseTestClock(kNow);
    // The handler captures the fixture itself, so the gateway must be stopped before the fixture
    // goes away; TearDown does that.
    gateway.server.Get("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      auto it = pages.find(req.get_param_value("offset"));
      // An offset nobody scripted is a success with no events, so a scan that asks for a page too
      // many shows up in the request count rather than as a failure.
      res.status = it == pages.end() ? 200 : it->second.first;
      res.set_content(it == pages.end() ? R"({"events":[]})" : it->second.second,
                      "application/json");
    });
    gateway.Start();
    // Has to come before any scan, so that the requests reach the loopback gateway.
    vq::SetExchangeEndpoints({gateway.url(), gateway.url()});
    // Default rules: two sports and no "block" list. Tests that depend on other prefixes install
    // their own over these.
    vqtest::InstallRules(bot, Json::parse(R"({"sports": [["nba", "NBA"], ["nfl", "NFL"]]})"));
  }
  // The gateway stops first, so no handler can still be using the fixture. The endpoints and the
  // clock belong to no fixture object; left as they are, they would carry over into the next test.
  void TearDown() override {
    gateway.Stop();
    vq::ResetExchangeEndpoints();
    vq::SetWallClock(nullptr);
  }
  // Scripting an offset again replaces its page, which lets one test run several scans over
  // different data.
  void Page(long long offset, const std::vector<Json>& events, int status = 200) {
    std::lock_guard<std::mutex> g(mu);
    pages[std::to_string(offset)] = {status, vqtest::EventsPage(events)};
  }
  // Takes the body as raw text, for answers that EventsPage cannot build, such as HTML or an event
  // that is a number.
  void PageBody(long long offset, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    pages[std::to_string(offset)] = {status, body};
  }
  // Each target is the path with its query, so comparing the list checks the parameters, their
  // order and the order of the requests together.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests()) out.push_back(r.target);
    return out;
  }
  // `n` live NBA games, started 30 minutes ago, with slugs prefix-0 .. prefix-(n-1).
  static std::vector<Json> Games(int n, const std::string& prefix) {
    std::vector<Json> out;
    // The number in the slug gives both the place in the page and, through the prefix, the page
    // itself, so the first and last slug of a scan show whether the order was kept.
    for (int i = 0; i < n; ++i) {
      const std::string slug = prefix + "-" + std::to_string(i);
      out.push_back(GameEvent("nba-2025", kNow - 1800, "Q2", "Game " + slug,
                              {Moneyline(slug, "Home", "Away")}));
    }
    return out;
  }
  static std::vector<std::string> Slugs(const std::vector<Json>& games) {
    std::vector<std::string> out;
    // at() and get() throw when an entry has no slug or one that is not text, so a badly formed
    // result fails the test instead of being passed over.
    for (const Json& g : games) out.push_back(g.at("slug").get<std::string>());
    return out;
  }
};

}  // namespace

TEST(ParseIsoUtc, ReadsTheFirstNineteenCharactersAsUtc) {
  const double t = vqtest::Utc(2025, 6, 1, 14, 15, 0);
  // Ties the Utc helper to a fixed epoch number. Without this a mistake shared by the helper and
  // the parser would go unnoticed in the table below.
  EXPECT_EQ(t, 1748787300.0);
  // 0 stands for text that cannot be read, and it is also the true value of 1970-01-01T00:00:00Z,
  // so a caller cannot tell the two apart. The leap day case expects one second less than midnight
  // of 1 March 2024.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2025-06-01T14:15:00", t},
      {"2025-06-01T14:15:00Z", t},
      {"2025-06-01T14:15:00.123456Z", t},
      {"2025-06-01T14:15:00+02:00", t},  // what follows the seconds is ignored
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59Z", vqtest::Utc(2024, 3, 1, 0, 0, 0) - 1},
      {"2025-06-01", 0},             // a date alone is too short
      {"2025-06-01T14:15", 0},
      {"", 0},
      {"2025/06/01T14:15:00Z", 0},   // not the pattern
      {"2025-06-01 14:15:00Z", 0},
      {"2025-13-01T14:15:00Z", 0},   // no month 13
      {"yesterday at noon, roughly", 0},
  };
  // Exact comparison is fine here: whole seconds of this size have an exact double value.
  for (const Case& c : cases) EXPECT_EQ(vq::ParseIsoUtc(c.text), c.want) << c.text;
}

TEST_F(ScanFixture, PagesWhileAPageIsFullAndStopsAfterOffset500) {
  // 100, 100, 99: three requests, the last at offset 200.
  Page(0, Games(100, "a"));
  Page(100, Games(100, "b"));
  // One game short of the limit of 100, which is what marks this page as the last.
  Page(200, Games(99, "c"));
  // A full stop for the rule above: these five games would raise the total to 304 if the scan went
  // on after a short page.
  Page(300, Games(5, "never"));
  std::vector<Json> games = vq::ScanLiveGames(bot);
  EXPECT_EQ(games.size(), 299u);
  const std::string base = "/v1/events?live=true&closed=false&active=true&limit=100&offset=";
  // Compares the complete query, so a changed filter, limit or parameter order fails here even
  // when the games found are the same.
  EXPECT_EQ(Targets(), (std::vector<std::string>{base + "0", base + "100", base + "200"}));
  EXPECT_EQ(games.front().at("slug"), "a-0");
  // Slugs count from 0, so the 99th game of the third page is c-98. It coming last shows that
  // pages are joined in the order they were read.
  EXPECT_EQ(games.back().at("slug"), "c-98");

  // Six full pages: offset 500 is the last request.
  for (long long off = 0; off <= 600; off += 100) Page(off, Games(100, "p" + std::to_string(off)));
  // The gateway's count runs on from the first scan, so the second is measured as a difference.
  size_t before = gateway.request_count();
  games = vq::ScanLiveGames(bot);
  // Offset 600 holds a full page as well, so it is the limit on the offset that ends this scan,
  // not a short or empty page: offsets 0 to 500 give 6 x 100 games.
  EXPECT_EQ(games.size(), 600u);
  EXPECT_EQ(gateway.request_count() - before, 6u);
  EXPECT_EQ(Targets().back(), base + "500");
}

TEST_F(ScanFixture, APageThatFailsEndsThePagingWithWhatWasRead) {
  Page(0, Games(100, "a"));
  PageBody(100, 503, R"({"events":[]})");
  Page(200, Games(100, "c"));
  std::vector<Json> games = vq::ScanLiveGames(bot);
  EXPECT_EQ(games.size(), 100u);
  // Two requests mean that the failed page was not asked for again and that the full page at
  // offset 200 was not reached.
  EXPECT_EQ(gateway.request_count(), 2u);

  // A first page that is not JSON: nothing at all.
  PageBody(0, 200, "<html>busy</html>");
  // A body that is not JSON ends the scan quietly with an empty result. JSON that parses but holds
  // a wrong type is another matter and throws, see MalformedDataRaisesAJsonTypeError.
  EXPECT_TRUE(vq::ScanLiveGames(bot).empty());
}

// Both ends of the window are included: 18000 s / 60 is exactly 300 minutes and stays, 18001 s is
// about 300.02 and goes. A start at the current instant is 0 minutes and stays, one 60 s ahead is
// negative and goes.
TEST_F(ScanFixture, KeepsGamesThatStartedZeroToThreeHundredMinutesAgo) {
  Page(0, {
              GameEvent("nba-2025", kNow - 18000, "Q4", "t", {Moneyline("exactly-300", "H", "A")}),
              GameEvent("nba-2025", kNow - 18001, "Q4", "t", {Moneyline("past-300", "H", "A")}),
              GameEvent("nba-2025", kNow, "Q1", "t", {Moneyline("just-now", "H", "A")}),
              GameEvent("nba-2025", kNow + 60, "", "t", {Moneyline("future", "H", "A")}),
              GameEvent("nba-2025", kNow - 90, "Q1", "t", {Moneyline("ninety-s", "H", "A")}),
          });
  std::vector<Json> games = vq::ScanLiveGames(bot);
  EXPECT_EQ(Slugs(games), (std::vector<std::string>{"exactly-300", "just-now", "ninety-s"}));
  EXPECT_DOUBLE_EQ(games[0].at("mins").get<double>(), 300.0);
  // Minutes keep their fraction: 90 s / 60 = 1.5.
  EXPECT_DOUBLE_EQ(games[2].at("mins").get<double>(), 1.5);

  // 300.01 minutes: with a clock 0.6 s later the first game is dropped too.
  vqtest::SetTestNow(kNow + 0.6);
  games = vq::ScanLiveGames(bot);
  EXPECT_EQ(Slugs(games), (std::vector<std::string>{"just-now", "ninety-s"}));
  // ninety-s has moved up to index 1 now that the first game is gone. The comparison allows a
  // small difference because kNow + 0.6 has no exact double value; neighbouring doubles of this
  // size lie about 0.0000002 s apart.
  EXPECT_NEAR(games[1].at("mins").get<double>(), 90.6 / 60, 1e-6);
}

TEST_F(ScanFixture, StartTimesWithFractionsAndZonesReadTheSame) {
  // The start of 0 is only filled in to build the event; a, b and c get a new start text below and
  // d loses the field.
  Json a = GameEvent("nba-2025", 0, "Q2", "t", {Moneyline("plain", "H", "A")});
  // Assigning a Json copies the whole tree, so the changes to one event leave the others alone.
  Json b = a, c = a, d = a;
  a["startTime"] = vq::FormatUtc(kNow - 600, "%Y-%m-%dT%H:%M:%S");
  b["startTime"] = vq::FormatUtc(kNow - 600, "%Y-%m-%dT%H:%M:%S.987654Z");
  b["markets"][0]["slug"] = "fraction";
  // ParseIsoUtc gives 0 for a date without a time, and the game is left out just like one with no
  // start at all.
  c["startTime"] = vq::FormatUtc(kNow - 600, "%Y-%m-%d");
  c["markets"][0]["slug"] = "date-only";
  d.erase("startTime");
  d["markets"][0]["slug"] = "no-start";
  Page(0, {a, b, c, d});
  std::vector<Json> games = vq::ScanLiveGames(bot);
  // ASSERT rather than EXPECT, because the next line indexes both entries.
  ASSERT_EQ(Slugs(games), (std::vector<std::string>{"plain", "fraction"}));
  // Exact equality shows that the .987654 is dropped; if it counted, the second game would be
  // about 0.016 minutes younger.
  EXPECT_EQ(games[0].at("mins"), games[1].at("mins"));
}

TEST_F(ScanFixture, PeriodsAreUpperCasedBeforeTheSkipList) {
  const char* dropped[] = {"ft", "Final", "NS", "sus", "Postponed", "CANCELLED"};
  // "FT2" is kept although "FT" is on the skip list, so the whole period has to match and not just
  // its beginning. An empty period is no reason to skip either.
  const char* kept[] = {"Q3", "ot", "halftime", "", "FT2"};
  std::vector<Json> events;
  // The period is part of the slug, so a mismatch in the list below names the period that was
  // treated wrongly.
  for (const char* p : dropped) events.push_back(GameEvent("nba", kNow - 60, p, "t", {Moneyline(std::string("drop-") + p, "H", "A")}));
  for (const char* p : kept) events.push_back(GameEvent("nba", kNow - 60, p, "t", {Moneyline(std::string("keep-") + p, "H", "A")}));
  Json missing = GameEvent("nba", kNow - 60, "", "t", {Moneyline("keep-missing", "H", "A")});
  // An absent period and one that is a number both read as empty text and the game stays. Most
  // other fields of the wrong type raise an error instead.
  missing.erase("period");
  Json number = GameEvent("nba", kNow - 60, "", "t", {Moneyline("keep-number", "H", "A")});
  number["period"] = 3;
  events.push_back(missing);
  events.push_back(number);
  Page(0, events);
  std::vector<Json> games = vq::ScanLiveGames(bot);
  EXPECT_EQ(Slugs(games), (std::vector<std::string>{"keep-Q3", "keep-ot", "keep-halftime", "keep-",
                                                     "keep-FT2", "keep-missing", "keep-number"}));
  // The entry carries the upper-cased period, not the text the gateway sent.
  EXPECT_EQ(games[1].at("period"), "OT");
  EXPECT_EQ(games[5].at("period"), "");
  EXPECT_EQ(games[6].at("period"), "");
}

TEST_F(ScanFixture, FirstMatchingPrefixGivesTheSportAndBlockedSeriesAreSkipped) {
  // "nba" comes before the longer "nba-playoffs" on purpose: the series NBA-Playoffs-2025 matches
  // both, and the answer NBA shows that the place in the list decides, not the length of the
  // match.
  vqtest::InstallRules(bot, Json::parse(R"({
    "sports": [["nba", "NBA"], ["nba-playoffs", "PLAYOFFS"], ["nfl", "NFL"]],
    "block": ["nba-summer", "nfl-pre"]})"));
  Page(0, {
              GameEvent("NBA-Playoffs-2025", kNow - 60, "Q1", "t", {Moneyline("caps", "H", "A")}),
              GameEvent("nfl-2025", kNow - 60, "Q1", "t", {Moneyline("nfl", "H", "A")}),
              GameEvent("nba-summer-league", kNow - 60, "Q1", "t", {Moneyline("summer", "H", "A")}),
              GameEvent("nfl-preseason", kNow - 60, "Q1", "t", {Moneyline("pre", "H", "A")}),
              GameEvent("mlb-2025", kNow - 60, "Q1", "t", {Moneyline("mlb", "H", "A")}),
              GameEvent("", kNow - 60, "Q1", "t", {Moneyline("no-series", "H", "A")}),
          });
  std::vector<Json> games = vq::ScanLiveGames(bot);
  // Prefixes ignore the case of the series. "summer" and "pre" do match a sport but fall to the
  // block list ("nfl-preseason" begins with "nfl-pre"), while "mlb" and the empty series match no
  // sport.
  ASSERT_EQ(Slugs(games), (std::vector<std::string>{"caps", "nfl"}));
  EXPECT_EQ(games[0].at("sport"), "NBA");
  EXPECT_EQ(games[1].at("sport"), "NFL");

  // An empty prefix matches every series; an empty block entry blocks all.
  vqtest::InstallRules(bot, Json::parse(R"({"sports": [["nfl", "NFL"], ["", "ANY"]]})"));
  // These rules have no "block" member, so the two series blocked before come back, and the rest
  // fall through "nfl" to the empty prefix.
  EXPECT_EQ(Slugs(vq::ScanLiveGames(bot)),
            (std::vector<std::string>{"caps", "nfl", "summer", "pre", "mlb", "no-series"}));
  vqtest::InstallRules(bot, Json::parse(R"({"sports": [["", "ANY"]], "block": [""]})"));
  // Blocking wins over a matching sport.
  EXPECT_TRUE(vq::ScanLiveGames(bot).empty());
  // No "sports" at all: no game is recognised.
  vqtest::InstallRules(bot, Json::object());
  EXPECT_TRUE(vq::ScanLiveGames(bot).empty());
}

TEST_F(ScanFixture, OneEntryPerOpenMoneylineMarketWithSideNamesAndFees) {
  // One event with two open moneyline markets must give two entries that share its title, sport
  // and period.
  Json two = GameEvent("nba-2025", kNow - 600, "q2", "Lakers vs Celtics",
                       {Moneyline("lal-bos-1", "Lakers", "Celtics", 0.07),
                        Moneyline("lal-bos-2", "Lakers", "Celtics", 0.07)});
  // The next four markets each differ from an open moneyline market in a single field, so each one
  // tests one reason for being left out.
  Json spread = Moneyline("spread", "H", "A");
  spread["sportsMarketTypeV2"] = "SPORTS_MARKET_TYPE_SPREAD";
  Json suspended = Moneyline("suspended", "H", "A");
  suspended["status"] = "MARKET_STATUS_SUSPENDED";
  Json closed = Moneyline("closed", "H", "A");
  closed["closed"] = true;
  Json no_type = Moneyline("no-type", "H", "A");
  no_type.erase("sportsMarketTypeV2");
  Json no_long = Moneyline("no-long", "H", "A");
  no_long["marketSides"] = Json::array({vqtest::Side("First", false), vqtest::Side("Second", false)});
  // Without a fee of its own the market gets the default, checked below as 0.095.
  no_long.erase("feeCoefficient");
  Json no_sides = Moneyline("no-sides", "H", "A");
  no_sides.erase("marketSides");
  // A fee written as text is read as the number it spells.
  no_sides["feeCoefficient"] = "0.0425";
  // Type and status alone are enough to be listed: an absent "closed" counts as not closed and an
  // absent slug becomes empty text.
  Json bare = {{"sportsMarketTypeV2", "SPORTS_MARKET_TYPE_MONEYLINE"}, {"status", "MARKET_STATUS_OPEN"}};
  Json others = GameEvent("nfl-2025", kNow - 60, "Q1", "Others",
                          {spread, suspended, closed, no_type, no_long, no_sides, bare});
  Json untitled = GameEvent("nfl-2025", kNow - 60, "Q1", "", {});
  untitled.erase("title");
  untitled["markets"] = Json::array({Moneyline("untitled", "H", "A")});
  Json no_markets = GameEvent("nfl-2025", kNow - 60, "Q1", "t", {});
  // An event without "markets" adds no entry and raises no error.
  no_markets.erase("markets");
  Page(0, {two, others, untitled, no_markets});

  std::vector<Json> games = vq::ScanLiveGames(bot);
  ASSERT_EQ(Slugs(games), (std::vector<std::string>{"lal-bos-1", "lal-bos-2", "no-long", "no-sides",
                                                     "", "untitled"}));
  // Comparing the whole dump pins the set of members as well as their values; a member added to
  // the entry fails here. The start 600 s ago gives 10.0 minutes and "q2" comes out as "Q2".
  EXPECT_EQ(games[0].dump(),
            R"({"fee":0.07,"long_name":"Lakers","mins":10.0,"period":"Q2","short_name":"Celtics",)"
            R"("slug":"lal-bos-1","sport":"NBA","title":"Lakers vs Celtics"})");
  EXPECT_EQ(games[1].at("title"), "Lakers vs Celtics");
  // No side marked long: "long"; the last side not marked long is the short name.
  EXPECT_EQ(games[2].at("long_name"), "long");
  EXPECT_EQ(games[2].at("short_name"), "Second");
  EXPECT_DOUBLE_EQ(games[2].at("fee").get<double>(), 0.095);
  // With no sides at all both names fall back to fixed words.
  EXPECT_EQ(games[3].at("long_name"), "long");
  EXPECT_EQ(games[3].at("short_name"), "short");
  EXPECT_DOUBLE_EQ(games[3].at("fee").get<double>(), 0.0425);
  EXPECT_EQ(games[4].at("slug"), "");
  EXPECT_EQ(games[5].at("title"), "");
}

TEST_F(ScanFixture, MalformedDataRaisesAJsonTypeError) {
  struct Case {
    const char* name;
    const char* rules;  // null: the default rules
    std::string page;
  };
  const std::string ok_market = Moneyline("m", "H", "A").dump();
  // Replaces one field of an otherwise good event. The value is JSON text, so a string needs its
  // own quotes: "7" gives a number, "\"7\"" a text.
  auto event_with = [&](const std::string& key, const std::string& value) {
    Json e = GameEvent("nba", kNow - 60, "Q1", "t", {Moneyline("m", "H", "A")});
    e[key] = Json::parse(value);
    return vqtest::EventsPage({e});
  };
  // The same one level down, on the event's only market.
  auto market_with = [&](const std::string& key, const std::string& value) {
    Json m = Moneyline("m", "H", "A");
    m[key] = Json::parse(value);
    return vqtest::EventsPage({GameEvent("nba", kNow - 60, "Q1", "t", {m})});
  };
  // Used where the rules are what is wrong, so that the page cannot be the cause of the error.
  const std::string good = vqtest::EventsPage({GameEvent("nba", kNow - 60, "Q1", "t", {Moneyline("m", "H", "A")})});
  const Case cases[] = {
      {"sports element not a pair of texts", R"({"sports": [["nba", 7]]})", good},
      {"sports element a text", R"({"sports": ["nba"]})", good},
      {"sports element of one text", R"({"sports": [["nba"]]})", good},
      {"block element not a text", R"({"sports": [["nba", "NBA"]], "block": [1]})", good},
      {"event not an object", nullptr, R"({"events": [42]})"},
      {"seriesSlug a number", nullptr, event_with("seriesSlug", "7")},
      {"startTime a number", nullptr, event_with("startTime", "1748786400")},
      {"title a number", nullptr, event_with("title", "1")},
      {"market not an object", nullptr, event_with("markets", R"(["m"])")},
      {"market type a number", nullptr, market_with("sportsMarketTypeV2", "1")},
      {"status null", nullptr, market_with("status", "null")},
      {"closed a text", nullptr, market_with("closed", R"("no")")},
      {"slug a number", nullptr, market_with("slug", "5")},
      {"market side not an object", nullptr, market_with("marketSides", R"(["Lakers"])")},
      {"description a number", nullptr, market_with("marketSides", R"([{"description": 3, "long": true}])")},
      {"long a text", nullptr, market_with("marketSides", R"([{"description": "H", "long": "yes"}])")},
  };
  // Each round installs its rules and its first page afresh, so no case depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::InstallRules(bot, Json::parse(c.rules ? c.rules : R"({"sports": [["nba", "NBA"]]})"));
    PageBody(0, 200, c.page);
    // One bad field makes the whole scan throw; it is not skipped game by game. Callers have to
    // expect the exception.
    EXPECT_THROW(vq::ScanLiveGames(bot), nlohmann::json::type_error);
  }
  // The same page with well-formed data reads fine.
  vqtest::InstallRules(bot, Json::parse(R"({"sports": [["nba", "NBA"]]})"));
  PageBody(0, 200, good);
  // The control case: since the unaltered event gives one game, the errors above come from the
  // altered field and not from the fixture.
  EXPECT_EQ(vq::ScanLiveGames(bot).size(), 1u);
}
