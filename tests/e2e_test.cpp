// End to end: a paper Bot against a running velquor-sandbox (exchange, price
// feed, admin control) and a running velquor-vendor (sealed rules), both as
// processes on ephemeral loopback ports.
//
// The sandbox runs a world with one-minute crypto windows and starts (through
// --wall-offset, mirrored by the Bot's wall clock) 35 seconds into a
// minute, so a crypto bet is bought and its window ends within the test. The
// admin interface fixes the books of one NBA game in the favorites band and
// one in the closer window, then moves the world on four hours so the games
// settle; the Bot's clock then steps ahead past the settlement delay.
//
// Checked: favorites or closer and crypto paper bets, settlements, equity
// points, and the ledger read back from the state file: paper cash equals the
// start plus settled profit minus the cost of open bets to the cent, one record
// and at most one BOUGHT line per market, no bet above the `bet` setting, no
// order sent to the exchange. The second test runs the same under a storm of
// 5xx, 429, HTML bodies, dropped connections and slow answers on the gateway
// and the feed.
//
// Index
//   [SECTION] Processes and clock
//   [SECTION] Fixture
//   [SECTION] Ledger checks
//   [SECTION] Tests
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/price_feed.h"
#include "exchange/endpoints.h"
#include "store/activity_log.h"
#include "store/equity.h"
#include "store/ledger.h"
#include "update/identity.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Processes and clock
//-----------------------------------------------------------------------------

// The Bot's wall clock: the system clock plus the sandbox's offset plus a step
// taken once the crypto windows have ended.
std::atomic<double> g_offset{0};
std::atomic<double> g_step{0};

double RealNow() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}
double BotClock() { return RealNow() + g_offset.load() + g_step.load(); }
double SandboxNow() { return RealNow() + g_offset.load(); }

template <typename F>
bool WaitFor(F done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One book level of 500 shares at `price`, as [price text, quantity].
Json Levels(const char* price) { return Json::array({Json::array({price, 500})}); }

// A world of NBA and NFL games in real time and one-minute BTC and XRP windows
// settled a second after they end.
std::string ScenarioText() {
  Json sc = Json::parse(vqtest::DefaultScenarioText());
  sc["time_scale"] = 1;
  sc["crypto_settle_s"] = 1;
  sc["settle_after_min"] = 1;
  sc["windows"] = Json::array({Json{{"name", "1m"}, {"minutes", 1}, {"fee_coefficient", 0.07}}});
  return sc.dump(1);
}

// The sandbox's rules with the crypto engine on the one-minute windows: it
// buys the winning side at any point of a window.
const char* kRules = R"({
  "sports": [["nba", "NBA"], ["nfl", "NFL"]],
  "block": ["nba-summer-league", "nfl-preseason"],
  "max_spread": 0.03, "slip": 0.01, "retry_s": 5,
  "fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": 110, "lo": 0.78, "hi": 0.88},
          {"sport": "NFL", "min_minutes": 95, "max_minutes": 150, "lo": 0.78, "hi": 0.88}],
  "fav_max_open": 4,
  "closer": {"sports": {"NBA": [130, 170], "NFL": [175, 215]}, "lo": 0.92, "hi": 0.97, "max_open": 3},
  "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 0.02},
  "crypto": {"coins": {"btc": "BTC-USD", "xrp": "XRP-USD"},
             "rules": {"1m": {"step": 1, "a": 0, "b": 1, "z": 0}},
             "z": 0, "lo": 0.05, "hi": 0.99, "max_open": 4, "vol_cap": 1000,
             "one_per_window": 0, "slip": 0.02, "retry_s": 3}
})";

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct EndToEnd : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  vqtest::VendorService vendor;
  vq::KeyStore keys;
  vq::Settings settings;
  std::string fav_market, closer_market;

  void SetUp() override {
    // 35 seconds into a minute: the first crypto window ends 25 s later.
    const double now = RealNow();
    g_offset = 35 - std::fmod(now, 60.0);
    g_step = 0;
    vq::SetWallClock(&BotClock);
    ASSERT_TRUE(sandbox.Start(tmp.path(), ScenarioText(), g_offset.load()))
        << vqtest::ReadFile(sandbox.out) << vqtest::ReadFile(tmp / "sandbox.err");
    ASSERT_TRUE(vendor.Start(tmp / "vendor"));
    vqtest::WriteFile(tmp / "vendor/rules.json.new", kRules);
    ASSERT_EQ(std::rename((tmp / "vendor/rules.json.new").c_str(), (tmp / "vendor/rules.json").c_str()), 0);

    const std::string host = "http://127.0.0.1:";
    vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
    vq::SetPriceFeedBaseUrl(host + std::to_string(sandbox.feed));
    vq::Steps().pause_unit = std::chrono::milliseconds(40);

    // One live NBA game in the favorites band (leader at 80c), one in the
    // closer window when there is one (leader at 94c).
    Json world = sandbox.Admin("GET", "/admin/world");
    for (const Json& g : world.value("games", Json::array())) {
      if (g.value("league", "") != "nba" || g.contains("settlement")) continue;
      const double m = g.value("minutes", -1.0);
      const std::string market = g.value("market", "");
      if (fav_market.empty() && m >= 62 && m <= 100) {
        fav_market = market;
        sandbox.Admin("POST", "/admin/books",
                      {{"slug", market}, {"offers", Levels("0.800")}, {"bids", Levels("0.790")}});
      } else if (closer_market.empty() && m >= 131 && m <= 146) {
        closer_market = market;
        sandbox.Admin("POST", "/admin/books",
                      {{"slug", market}, {"offers", Levels("0.940")}, {"bids", Levels("0.930")}});
      }
    }
    ASSERT_FALSE(fav_market.empty()) << world.dump(1);
    settings.real_money = false;
    settings.parlay = false;
  }
  void TearDown() override {
    vq::ResetSteps();
    vq::SetWallClock(nullptr);
    vq::ResetExchangeEndpoints();
    vq::SetPriceFeedBaseUrl("");
    vendor.Stop();
    vq::SetVendorBaseUrl("");
    EXPECT_EQ(sandbox.Stop(), 0) << vqtest::ReadFile(tmp / "sandbox.err");
  }

  // Bets with shares by engine, under the state lock.
  std::map<std::string, int> Counts(vq::Bot& bot) {
    std::lock_guard<std::mutex> g(bot.state_lock);
    std::map<std::string, int> n;
    for (const auto& [slug, b] : bot.bets)
      if (b.filled > 0) ++n[b.engine];
    return n;
  }

  // Runs the Bot through buying, the end of the crypto windows and the
  // settlement of the games; returns with the Bot stopped.
  void Play(int buy_ms, int settle_ms) {
    vq::Bot bot(keys, settings);
    bot.Start();

    // Buying: a favorites or closer bet and a crypto bet.
    EXPECT_TRUE(WaitFor([&] {
      auto n = Counts(bot);
      return n["FAVORITES"] + n["CLOSER"] > 0 && n["CRYPTO"] > 0;
    }, buy_ms)) << vqtest::ReadFile(vq::LogPath());

    // The crypto windows bought so far end and the sandbox settles them; the
    // world moves on four hours, so every game of now ends and settles.
    double last_end = 0;
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      for (const auto& [slug, b] : bot.bets)
        if (b.engine == "CRYPTO" && b.filled > 0) last_end = std::max(last_end, b.end);
    }
    EXPECT_TRUE(WaitFor([&] { return SandboxNow() > last_end + 2; }, 70000));
    sandbox.Admin("POST", "/admin/clock", {{"advance_s", 4 * 3600}});
    g_step = 65;  // the Bot settles a window a minute after its end
    const double stepped_at = BotClock();

    // Every bet of before settles.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(bot.state_lock);
      for (const auto& [slug, b] : bot.bets)
        if (b.filled > 0 && b.result.empty() && b.ts < stepped_at - 65 && (b.engine != "CRYPTO" || b.end <= last_end))
          return false;
      return true;
    }, settle_ms)) << vqtest::ReadFile(vq::LogPath());
    bot.Stop();
  }
};

//-----------------------------------------------------------------------------
// [SECTION] Ledger checks
//-----------------------------------------------------------------------------

int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The sandbox's own settlement of a market, read from its gateway with no
// fault in the way: 1 or 0 for the long side, 0.5 void; -1 when it has none.
double SandboxSettlement(vqtest::SandboxProcess& sandbox, const std::string& slug) {
  httplib::Client gateway("127.0.0.1", sandbox.gateway);
  gateway.set_read_timeout(30, 0);
  auto r = gateway.Get(("/v1/markets/" + slug + "/settlement").c_str());
  if (!r || r->status != 200) return -1;
  const Json doc = Json::parse(r->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("settlement")) return -1;
  const Json& v = doc["settlement"];
  return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

// Each settled bet against the sandbox's settlement of its market: the result
// and what the settlement paid back (each winning share one dollar, a void
// bet its cost less its fee). Returns the paper cash the settlements paid.
double CheckSettlements(const Json& bets, vqtest::SandboxProcess& sandbox) {
  sandbox.Admin("DELETE", "/admin/faults");
  double paid = 0;
  for (const auto& [slug, b] : bets.items()) {
    const std::string result = b.at("result");
    if (result.empty()) continue;
    SCOPED_TRACE(slug + " " + b.dump());
    const double v = SandboxSettlement(sandbox, slug);
    if (v < 0) {
      ADD_FAILURE() << "settled in the ledger, not at the exchange";
      continue;
    }
    const bool long_side = b.at("long");
    const double filled = b.at("filled"), cost = b.at("cost"), fee = b.at("fee");
    std::string want;
    double returned = 0;
    if (v == 0.5) {
      want = "VOID";
      returned = cost - fee;
    } else if ((v == 1) == long_side) {
      want = "WIN";
      returned = filled;
    } else {
      want = "LOSS";
    }
    EXPECT_EQ(result, want) << "settlement " << v;
    const double pnl = want == "VOID" ? -fee : std::round((returned - cost) * 100) / 100;
    EXPECT_NEAR(b.at("pnl").get<double>(), pnl, 1e-9);
    paid += returned;
  }
  return paid;
}

// The state file against the activity log, the settings and the sandbox's
// settlements.
void CheckLedger(const vq::Settings& settings, vqtest::SandboxProcess& sandbox) {
  const Json state = Json::parse(vqtest::ReadFile(vq::StatePath()));
  const std::vector<std::string> lines = vqtest::LogMessages();
  double settled_pnl = 0, open_cost = 0, all_cost = 0;
  int settled = 0, sports = 0, crypto = 0;
  std::map<std::string, int> settled_by_engine;
  std::map<std::string, int> bought_by_title;
  for (const auto& [slug, b] : state.at("bets").items()) {
    SCOPED_TRACE(slug + " " + b.dump());
    EXPECT_EQ(b.at("mode"), "paper");
    EXPECT_GT(b.at("filled").get<double>(), 0);
    EXPECT_LE(b.at("cost").get<double>(), settings.bet.load() + 1e-9);
    EXPECT_GT(b.at("cost").get<double>(), 0);
    const std::string engine = b.at("engine");
    if (engine == "CRYPTO") ++crypto;
    else ++sports;
    ++bought_by_title[engine + " BOUGHT " + b.at("title").get<std::string>() + " [" + b.at("pick").get<std::string>() + "]"];
    all_cost += b.at("cost").get<double>();
    if (b.at("result").get<std::string>().empty()) {
      open_cost += b.at("cost").get<double>();
    } else {
      ++settled;
      ++settled_by_engine[engine == "CRYPTO" ? "CRYPTO" : "SPORTS"];
      settled_pnl += b.at("pnl").get<double>();
    }
  }
  EXPECT_GT(sports, 0);
  EXPECT_GT(crypto, 0);
  EXPECT_GT(settled_by_engine["SPORTS"], 0);
  EXPECT_GT(settled_by_engine["CRYPTO"], 0);
  // Each record was bought once: one BOUGHT line per record of that title and
  // pick (crypto titles repeat across windows), and no BOUGHT line without one.
  int bought_lines = Count(lines, "PAPER ") - Count(lines, " SETTLED ");
  int all_bought = 0;
  for (const auto& [text, n] : bought_by_title) {
    EXPECT_EQ(Count(lines, "PAPER " + text + " "), n) << text;
    all_bought += n;
  }
  EXPECT_EQ(Count(lines, " BOUGHT "), all_bought);
  EXPECT_EQ(bought_lines, all_bought);
  EXPECT_EQ(Count(lines, " SETTLED "), settled);
  // Paper cash = start + settled profit - cost of open bets, to the cent; and
  // = start - every cost + what the exchange's settlements paid back.
  const double start = settings.paper_start.load();
  EXPECT_EQ(std::llround(state.at("paper_cash").get<double>() * 100), std::llround((start + settled_pnl - open_cost) * 100))
      << "settled profit " << settled_pnl << ", open cost " << open_cost;
  const double paid = CheckSettlements(state.at("bets"), sandbox);
  EXPECT_EQ(std::llround(state.at("paper_cash").get<double>() * 100), std::llround((start - all_cost + paid) * 100))
      << "costs " << all_cost << ", paid back " << paid;
  // The account loop wrote equity points; paper bets never reach the exchange.
  const std::string equity = vqtest::ReadFile(vq::EquityPath("paper"));
  EXPECT_GE(std::count(equity.begin(), equity.end(), '\n'), 3) << equity;
  Json orders = sandbox.Admin("GET", "/admin/orders");
  EXPECT_EQ(orders.value("orders", Json::array()).size(), 0u) << orders.dump();
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Tests
//-----------------------------------------------------------------------------

TEST_F(EndToEnd, PaperBotBuysSettlesAndReconciles) {
  Play(40000, 40000);
  CheckLedger(settings, sandbox);
}

TEST_F(EndToEnd, FaultStormBooksNothingTwiceAndLosesNothing) {
  // On a share of the gateway's and the feed's requests: server errors, rate
  // limits, HTML instead of JSON, connections dropped after the work, slow
  // answers. The first matching fault whose draw hits takes the request.
  for (const char* path : {"/v1/*", "/products/*"}) {
    sandbox.Admin("POST", "/admin/faults", {{"path", path}, {"count", -1}, {"ratio", 0.08}, {"status", 500}});
    sandbox.Admin("POST", "/admin/faults", {{"path", path}, {"count", -1}, {"ratio", 0.05}, {"status", 503}});
    sandbox.Admin("POST", "/admin/faults", {{"path", path}, {"count", -1}, {"ratio", 0.08}, {"status", 429}});
    sandbox.Admin("POST", "/admin/faults",
                  {{"path", path}, {"count", -1}, {"ratio", 0.08}, {"body", "<html>bad gateway</html>"}});
    sandbox.Admin("POST", "/admin/faults", {{"path", path}, {"count", -1}, {"ratio", 0.05}, {"drop", true}});
    sandbox.Admin("POST", "/admin/faults", {{"path", path}, {"count", -1}, {"ratio", 0.03}, {"delay_ms", 1500}});
  }
  Play(70000, 50000);
  CheckLedger(settings, sandbox);

  // The storm hit every kind of fault and the Bot kept going through it.
  Json requests = sandbox.Admin("GET", "/admin/requests");
  std::map<std::string, int> outcomes;
  for (const Json& r : requests.value("requests", Json::array()))
    if (r.contains("outcome")) ++outcomes[r["outcome"].get<std::string>()];
  EXPECT_GT(outcomes["fault: status"], 0);
  EXPECT_GT(outcomes["fault: body"], 0);
  EXPECT_GT(outcomes["fault: dropped"], 0);
}
