// Intent records of live orders and quote acceptances: the file on disk before
// the order goes out, its clearing, its resolution from the position (at a
// restart, in the loops, before a new purchase of the market), damaged files,
// and parlays whose position shows up after the engine's read (against a
// running velquor-sandbox that delays the combination's fill).
//
// [SECTION] Fixture: loopback exchange, fixed clock
// [SECTION] The record around one order
// [SECTION] Resolution from the position
// [SECTION] Damaged intent files
// [SECTION] Parlays against velquor-sandbox
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/parlay.h"
#include "engines/sports.h"
#include "exchange/endpoints.h"
#include "exchange/execution.h"
#include "exchange/fill_report.h"
#include "store/activity_log.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/fake_exchange.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
#include "update/base64.h"
#include "update/identity.h"

using vq::Json;

namespace {

// Local time is UTC here, so log time stamps are fixed texts.
const int kSetup = (setenv("TZ", "UTC", 1), tzset(), curl_global_init(CURL_GLOBAL_ALL), 0);

constexpr double kT0 = 1765731234.25;  // 2025-12-14 16:53:54.25 UTC
std::atomic<double> g_now{kT0};
double FakeNow() { return g_now.load(); }

const std::string kSlug = "btc-updown-15m-1765731600";
const std::string kTitle = "Bitcoin Up or Down";
constexpr double kEnd = 1765731600;
const std::string kEmpty = R"({"bets":{},"parlays":{}})";

// The intent a killed program leaves for a 14-share crypto order at 0.65, with
// the position read just before the order ("null": not readable; "": a record
// written before that member existed).
std::string IntentText(const std::string& slug, const std::string& prior = R"({"cost":0.0,"net":0.0})") {
  return R"({"bets":{")" + slug +
         R"(":{"end":1765731600.0,"engine":"CRYPTO","fee_coefficient":0.095,"limit":0.65,"long":true,)"
         R"("mode":"live","pick":"UP",)" + (prior.empty() ? "" : "\"prior\":" + prior + ",") +
         R"("qty":14.0,"title":"Bitcoin Up or Down","ts":1765731200.5}},"parlays":{}})";
}

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct Intents : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::LoopbackServer reports;  // fill reports
  vqtest::FakeExchange ex;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;

  void SetUp() override {
    g_now = kT0;
    vq::SetWallClock(FakeNow);
    reports.server.Post("/v1/live_fill", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true,\"stored\":true}", "application/json");
    });
    reports.Start();
    vq::SetVendorBaseUrl(reports.url());
    ex.Start();
    ex.InstallKey(ks);
    ex.SetBuyingPower(200);
    Market(kSlug);
    bot = std::make_unique<vq::Bot>(ks, settings);
  }
  void TearDown() override {
    vq::SetIntentRecordEnabled(true);
    EXPECT_TRUE(vq::WaitForFillReports(10));
    vq::SetVendorBaseUrl("");
    vq::SetWallClock(nullptr);
    vq::ResetSteps();
  }

  void Market(const std::string& slug) {
    vqtest::FakeMarket m;
    m.fee_coefficient = 0.095;
    m.offers = {{"0.61", 100}};
    ex.SetMarket(slug, m);
  }
  bool Buy(const std::string& mode, const std::string& slug = kSlug) {
    return vq::ExecuteBet(*bot, mode, "CRYPTO", slug, kTitle, "UP", true, 0.60, 0.095, kEnd, 0.65, 60);
  }
  vq::Bet BetOf(const std::string& slug) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    auto it = bot->bets.find(slug);
    return it == bot->bets.end() ? vq::Bet{} : it->second;
  }
  // A new Bot that reads the files as a restarted program does.
  void Restart() {
    bot = std::make_unique<vq::Bot>(ks, settings);
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::LoadState(*bot);
    EXPECT_EQ(vq::LoadIntents(*bot), "");
  }
  std::string IntentFile() { return vqtest::ReadFile(vq::IntentsPath()); }
};

//-----------------------------------------------------------------------------
// [SECTION] The record around one order
//-----------------------------------------------------------------------------

TEST_F(Intents, TheIntentIsOnDiskWhenTheOrderArrivesAndClearedOnceTheBetIsSaved) {
  // What the file and the state file say at the moment the exchange sees the order.
  std::mutex mu;
  std::string intent_at_order, state_at_order = "none";
  ex.OnRequest([&](const std::string& route, const httplib::Request&) {
    if (route != "orders") return;
    std::lock_guard<std::mutex> g(mu);
    intent_at_order = vqtest::ReadFile("data/vq_intents.json");
    if (vqtest::FileExists("data/vq_state.json")) state_at_order = vqtest::ReadFile("data/vq_state.json");
  });

  EXPECT_TRUE(Buy("live"));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(intent_at_order,
              R"({"bets":{"btc-updown-15m-1765731600":{"end":1765731600.0,"engine":"CRYPTO",)"
              R"("fee_coefficient":0.095,"limit":0.65,"long":true,"mode":"live","pick":"UP",)"
              R"("prior":{"cost":0.0,"net":0.0},"qty":14.0,"title":"Bitcoin Up or Down","ts":1765731234.25}},)"
              R"("parlays":{}})");
    EXPECT_EQ(state_at_order, "none");
  }
  EXPECT_EQ(IntentFile(), kEmpty);
  EXPECT_EQ(BetOf(kSlug).filled, 14);
  EXPECT_NE(vqtest::ReadFile(vq::StatePath()).find(kSlug), std::string::npos);

  // A definite no-fill (the order refused) clears it too and leaves the marker.
  const std::string other = "xrp-updown-15m-1765731600";
  Market(other);
  vqtest::Fault refused;
  refused.status = 400;
  refused.body = R"({"code":3,"message":"market closed"})";
  refused.before_effect = true;
  ex.SetFault("orders", refused);
  EXPECT_FALSE(Buy("live", other));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_NE(intent_at_order.find(other), std::string::npos);
  }
  EXPECT_EQ(IntentFile(), kEmpty);
  EXPECT_EQ(BetOf(other).retry_at, kT0 + 60);
  EXPECT_EQ(vqtest::LogMessages().back(), "CRYPTO no fill Bitcoin Up or Down [UP] (HTTP 400) - trying again");
}

TEST_F(Intents, PaperNeedsNoIntentAndSavesTheBetWithItsCash) {
  settings.paper_start = 500;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 500;
  }
  EXPECT_TRUE(Buy("paper"));
  EXPECT_FALSE(vqtest::FileExists(vq::IntentsPath()));
  // One file holds both: the bet of 16 at 0.61 and the cash it took.
  const Json state = Json::parse(vqtest::ReadFile(vq::StatePath()));
  const double cost = state.at("bets").at(kSlug).at("cost").get<double>();
  EXPECT_EQ(cost, 9.49);  // 15 x (0.61 + 0.095 x 0.61 x 0.39) = 9.489 to the cent
  EXPECT_EQ(state.at("paper_cash").get<double>(), 500 - cost);
  EXPECT_EQ(ex.OrderCount(), 0u);
}

TEST_F(Intents, AnIntentThatCannotBeWrittenSendsNoOrder) {
  // The temporary file's name is taken by a folder: the write fails.
  std::filesystem::create_directories("data/vq_intents.json.tmp");
  EXPECT_FALSE(Buy("live"));
  EXPECT_EQ(ex.OrderCount(), 0u);
  EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{
                                       "CRYPTO not bought Bitcoin Up or Down [UP]: order intent could not be "
                                       "saved - trying again"});
  EXPECT_FALSE(vqtest::FileExists(vq::IntentsPath()));
  // Blocked for the retry time like a no-fill, then tried again.
  EXPECT_FALSE(Buy("live"));
  EXPECT_EQ(vqtest::LogMessages().size(), 1u);
  std::filesystem::remove("data/vq_intents.json.tmp");
  g_now = kT0 + 61;
  EXPECT_TRUE(Buy("live"));
  EXPECT_EQ(ex.OrderCount(), 1u);
}

// Two intents written while the disk is busy (intents_save_lock held here):
// the second is added and its text built while the first write waits, so
// state_lock is free during a write; whichever write goes first, the file
// ends with both intents, never the older text that reached the disk last.
TEST_F(Intents, IntentWritesRunOutsideTheLockAndNeverLeaveAnOlderFile) {
  for (int round = 0; round < 20; ++round) {
    bot = std::make_unique<vq::Bot>(ks, settings);
    auto open = [this](const std::string& slug) {
      std::unique_lock<std::mutex> g(bot->state_lock);
      bot->bet_intents[slug].title = slug;
      EXPECT_TRUE(vq::SaveIntentsAndUnlock(*bot, g));
      EXPECT_FALSE(g.owns_lock());
    };
    auto texts_built = [this] {
      std::lock_guard<std::mutex> g(bot->state_lock);
      return bot->intents_seq;
    };
    std::unique_lock<std::mutex> disk(bot->intents_save_lock);
    std::thread first(open, "a");
    while (texts_built() < 1) std::this_thread::yield();
    std::thread second(open, "b");
    while (texts_built() < 2) std::this_thread::yield();
    disk.unlock();
    first.join();
    second.join();
    std::lock_guard<std::mutex> g(bot->state_lock);
    ASSERT_EQ(IntentFile(), vq::IntentsText(*bot)) << "round " << round;
    EXPECT_EQ(bot->bet_intents.size(), 2u);
  }
  // The writes in the order the threads above may take but rarely do: the
  // newer text first, the older one after it, which must not land.
  const std::string older = vq::IntentsText(*bot);
  const uint64_t older_seq = ++bot->intents_seq;
  bot->bet_intents.erase("a");
  const std::string newer = vq::IntentsText(*bot);
  EXPECT_TRUE(vq::WriteIntentsText(*bot, newer, ++bot->intents_seq));
  EXPECT_TRUE(vq::WriteIntentsText(*bot, older, older_seq));
  EXPECT_EQ(IntentFile(), newer);
}

//-----------------------------------------------------------------------------
// [SECTION] Resolution from the position
//-----------------------------------------------------------------------------

TEST_F(Intents, AtARestartThePositionDecidesAndAnUnclearAnswerNeverBecomesASecondOrder) {
  const std::string kBought = "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86";
  const std::string kNoFill = "CRYPTO no fill Bitcoin Up or Down [UP] (order not found on the exchange) - trying again";
  const std::string kUnknownBefore =
      "CRYPTO order unconfirmed Bitcoin Up or Down [UP] 14 shares held, the position before the order is "
      "unknown - not booked, check the exchange";
  struct Case {
    const char* name;
    double shares;             // position on the exchange now (0: none)
    int status;                // positions answer: 0 normal, else this status
    const char* body;          // positions answer body when not empty (status 200)
    bool booked_in_state;      // the kill came after the save, before the clearing
    bool line_in_log;          // ... and after the BOUGHT line was written
    const char* outcome;       // "booked", "dropped", "open", "young", "not booked"
    double age = 100;          // seconds since the intent was written
    std::string prior = R"({"cost":0.0,"net":0.0})";  // the intent's position before the order
    double cost = 8.856407;    // the position's cost now
  } cases[] = {
      {"shares held", 14, 0, "", false, false, "booked"},
      {"shares held, order 2 s old", 14, 0, "", false, false, "booked", 2},
      {"no shares", 0, 0, "", false, false, "dropped"},
      {"no shares yet, order 60 s old", 0, 0, "", false, false, "young", 60},
      {"in the ledger and the log", 14, 0, "", true, true, "dropped"},
      {"in the ledger, not in the log", 14, 0, "", true, false, "dropped"},
      {"server error", 14, 503, "", false, false, "open"},
      {"not JSON", 14, 200, "<html>gateway</html>", false, false, "open"},
      {"no positions member: an account holding nothing", 0, 200, R"({"data":[]})", false, false, "dropped"},
      {"quantity that is not a number", 14, 200,
       R"({"positions":{"SLUG":{"netPositionDecimal":"n/a","netPosition":"?"}}})", false, false, "open"},
      {"entry that is not an object", 14, 200, R"({"positions":[7]})", false, false, "open"},
      // 100 shares bought by hand before the order: only the 14 it added are the bet.
      {"held by hand before, the order filled", 114, 0, "", false, false, "booked", 100,
       R"({"cost":61.0,"net":100.0})", 69.856407},
      {"held by hand before, the order filled nothing", 100, 0, "", false, false, "dropped", 100,
       R"({"cost":61.0,"net":100.0})", 61.0},
      // The position before the order could not be read, or the record is
      // older than that member: whose shares these are cannot be told.
      {"position before unreadable", 14, 0, "", false, false, "not booked", 100, "null"},
      {"record without the position before", 14, 0, "", false, false, "not booked", 100, ""},
      {"position before unreadable, nothing held", 0, 0, "", false, false, "dropped", 100, "null"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = "case-" + std::to_string(i++);
    Market(slug);
    if (c.shares != 0) ex.SetPosition(slug, c.shares, c.cost);
    ex.ClearFaults();
    ex.ClearAnswer("GET", "/v1/portfolio/positions");
    if (c.status != 0 && std::string(c.body).empty()) {
      vqtest::Fault f;
      f.status = c.status;
      ex.SetFault("positions", f);
    } else if (c.status != 0) {
      std::string body = c.body;
      if (size_t at = body.find("SLUG"); at != std::string::npos) body.replace(at, 4, slug);
      ex.SetAnswer("GET", "/v1/portfolio/positions", c.status, body);
    }
    // What the killed program left: the intent, and the state file with or
    // without the bet.
    vqtest::WriteFile(vq::IntentsPath(), IntentText(slug, c.prior));
    Json state = Json::parse(R"({"bets":{},"day":"","day_live":0.0,"day_paper":0.0,"paper_cash":500.0,"parlays":{}})");
    if (c.booked_in_state)
      state["bets"][slug] = Json{{"cost", 8.86}, {"end", kEnd}, {"engine", "CRYPTO"}, {"fee", 0.31},
                                 {"filled", 14.0}, {"long", true}, {"mode", "live"}, {"pick", "UP"},
                                 {"pnl", 0.0}, {"price", 8.86 / 14}, {"result", ""}, {"title", kTitle},
                                 {"ts", 1765731200.5}};
    vqtest::WriteFile(vq::StatePath(), state.dump());
    std::filesystem::remove(vq::LogPath());
    if (c.line_in_log) vqtest::WriteFile(vq::LogPath(), "12-14 16:53:20 " + kBought + "\n");
    g_now = 1765731200.5 + c.age;
    Restart();
    ASSERT_TRUE(vq::HasActiveBet(*bot, slug));
    ASSERT_TRUE(vq::WaitForFillReports(10));  // the previous case's purchase reported in full
    const size_t reads = ex.Count("positions"), reports_before = reports.request_count();

    vq::ResolveBetIntents(*bot);
    const std::string outcome = c.outcome;
    EXPECT_EQ(ex.Count("positions") - reads, c.booked_in_state ? 0u : 1u);
    if (outcome == "booked" || c.booked_in_state) {
      vq::Bet b = BetOf(slug);
      EXPECT_EQ(b.filled, 14);
      EXPECT_EQ(b.cost, 8.86);
      EXPECT_EQ(b.price, 8.86 / 14);
      EXPECT_EQ(b.fee, 0.31);
      EXPECT_EQ(b.ts, 1765731200.5);
      EXPECT_EQ(b.end, kEnd);
      EXPECT_EQ(b.mode, "live");
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{kBought});
      // The report goes out with the booking; a bet booked before the kill had its chance then.
      ASSERT_TRUE(vq::WaitForFillReports(10));
      EXPECT_EQ(reports.request_count() - reports_before, c.booked_in_state ? 0u : 1u);
      EXPECT_NE(vqtest::ReadFile(vq::StatePath()).find(slug), std::string::npos);
    } else if (outcome == "dropped") {
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{kNoFill});
    } else if (outcome == "not booked") {
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{kUnknownBefore});
      EXPECT_EQ(BetOf(slug).filled, 0);
      EXPECT_EQ(reports.request_count(), reports_before);
    } else {
      EXPECT_TRUE(vqtest::LogMessages().empty());
    }
    if (outcome == "young") {
      // An order sent 60 s before the kill may still reach the book: the
      // market stays blocked until no order of it can arrive any more.
      EXPECT_EQ(IntentFile(), IntentText(slug, c.prior));
      EXPECT_FALSE(Buy("live", slug));
      EXPECT_EQ(ex.OrderCount(slug), 0u);
      g_now = 1765731200.5 + 91;
      EXPECT_TRUE(Buy("live", slug));
      EXPECT_EQ(ex.OrderCount(slug), 1u);
      EXPECT_EQ(BetOf(slug).filled, 14);
    } else if (outcome == "open") {
      EXPECT_EQ(IntentFile(), IntentText(slug, c.prior));
      EXPECT_TRUE(vq::HasActiveBet(*bot, slug));
      // A purchase of that market meanwhile sends nothing, long after any retry time.
      g_now = kT0 + 3600;
      EXPECT_FALSE(Buy("live", slug));
      EXPECT_EQ(ex.OrderCount(slug), 0u);
      // Once the exchange answers, the next purchase attempt books the
      // position first and buys nothing more.
      ex.ClearFaults();
      ex.ClearAnswer("GET", "/v1/portfolio/positions");
      EXPECT_FALSE(Buy("live", slug));
      EXPECT_EQ(ex.OrderCount(slug), 0u);
      EXPECT_EQ(BetOf(slug).filled, 14);
    } else if (outcome == "not booked") {
      // Nothing is sent on a guess: the intent stays open and the market
      // blocked, after a restart too, with the line once a run.
      g_now = kT0 + 3600;
      EXPECT_FALSE(Buy("live", slug));
      vq::ResolveBetIntents(*bot);
      EXPECT_EQ(IntentFile(), IntentText(slug, c.prior));
      Restart();
      EXPECT_FALSE(Buy("live", slug));
      vq::ResolveBetIntents(*bot);
      EXPECT_EQ(ex.OrderCount(slug), 0u);
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>(2, kUnknownBefore));
      EXPECT_EQ(IntentFile(), IntentText(slug, c.prior));
      // A day on it is given up on like any intent the positions never settle.
      g_now = 1765731200.5 + vq::kIntentGiveUpSeconds;
      vq::ResolveBetIntents(*bot);
      EXPECT_EQ(vqtest::LogMessages().size(), 3u);
      EXPECT_NE(vqtest::LogMessages().back().find("order unresolved"), std::string::npos);
    } else {
      EXPECT_EQ(IntentFile(), kEmpty);
    }
    if (outcome == "dropped" && !c.booked_in_state) {
      EXPECT_FALSE(vq::HasActiveBet(*bot, slug));
      EXPECT_EQ(BetOf(slug).filled, 0);
    }
    if (c.booked_in_state) {
      EXPECT_EQ(BetOf(slug).filled, 14);
    }
    EXPECT_EQ(IntentFile(), kEmpty);
  }
}

TEST_F(Intents, AnUnconfirmedOrderBlocksItsMarketAndWithoutTheRecordItIsBoughtTwice) {
  // The order fills, its answer is lost, and the position reads after it fail
  // too (the one before it answered).
  auto buy_blind = [&]() {
    vqtest::Fault lost;
    lost.drop = true;
    ex.SetFault("orders", lost);
    ex.OnRequest([&](const std::string& route, const httplib::Request&) {
      if (route != "orders") return;
      vqtest::Fault down;
      down.status = 502;
      down.body = "<html>Bad Gateway</html>";
      ex.SetFault("positions", down);
    });
    return Buy("live");
  };

  EXPECT_FALSE(buy_blind());
  EXPECT_EQ(ex.OrderCount(kSlug), 1u);
  EXPECT_EQ(ex.Position(kSlug)->net, 14);
  EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{
                                       "CRYPTO order unconfirmed Bitcoin Up or Down [UP] (HTTP 0) - checking the position"});
  EXPECT_NE(IntentFile().find(kSlug), std::string::npos);
  g_now = kT0 + 3600;
  EXPECT_FALSE(buy_blind());
  EXPECT_EQ(ex.OrderCount(kSlug), 1u);

  // The loops' resolution books it once the exchange answers again.
  ex.OnRequest(nullptr);
  ex.ClearFaults();
  vq::ResolveBetIntents(*bot);
  EXPECT_EQ(BetOf(kSlug).filled, 14);
  EXPECT_EQ(BetOf(kSlug).cost, 8.86);
  EXPECT_EQ(vqtest::LogMessages().back(), "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86");
  EXPECT_EQ(IntentFile(), kEmpty);
  EXPECT_FALSE(Buy("live"));
  EXPECT_EQ(ex.OrderCount(kSlug), 1u);

  // The same story without the record: a no-fill marker, and after its retry
  // time a second order of a market that had already filled.
  vq::SetIntentRecordEnabled(false);
  const std::string other = "xrp-updown-15m-1765731600";
  Market(other);
  g_now = kT0;
  auto buy_other_blind = [&]() {
    vqtest::Fault lost;
    lost.drop = true;
    ex.SetFault("orders", lost);
    vqtest::Fault down;
    down.status = 502;
    ex.SetFault("positions", down);
    return Buy("live", other);
  };
  EXPECT_FALSE(buy_other_blind());
  g_now = kT0 + 61;
  ex.ClearFaults();
  EXPECT_TRUE(Buy("live", other));
  EXPECT_EQ(ex.OrderCount(other), 2u);
  EXPECT_EQ(ex.Position(other)->net, 28);
}

// A gateway that answers 5xx may still pass the order on: nothing shows at
// the first look, the fill lands later. The intent stays open until either the
// position shows it or no order of it can arrive any more.
TEST_F(Intents, AServerErrorIsNoFillOnlyOnceTheOrderCanNoLongerArrive) {
  const std::string late = "btc-late-fill", never = "btc-never-filled";
  Market(late);
  Market(never);
  vqtest::Fault gateway;
  gateway.status = 504;
  gateway.body = "<html>Gateway Time-out</html>";
  gateway.before_effect = true;  // nothing has filled when the answer comes
  for (const std::string& slug : {late, never}) {
    g_now = kT0;
    ex.SetFault("orders", gateway);
    EXPECT_FALSE(Buy("live", slug));
    EXPECT_EQ(vqtest::LogMessages().back(),
              "CRYPTO order unconfirmed Bitcoin Up or Down [UP] (HTTP 504) - checking the position");
    EXPECT_NE(IntentFile().find(slug), std::string::npos);
    ex.ClearFaults();
  }

  // The first order's fill lands a second later; the retry time passes.
  ex.SetPosition(late, 14, 8.856407);
  g_now = kT0 + 61;
  EXPECT_FALSE(Buy("live", late));
  EXPECT_FALSE(Buy("live", never));
  EXPECT_EQ(ex.OrderCount(late), 1u);
  EXPECT_EQ(ex.OrderCount(never), 1u);
  EXPECT_EQ(BetOf(late).filled, 14);
  EXPECT_EQ(BetOf(late).cost, 8.86);
  EXPECT_EQ(vqtest::LogMessages().back(), "CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86");
  EXPECT_TRUE(vq::HasBetIntent(*bot, never));

  // Once no order of it can arrive, "nothing" is believed and the market is free.
  g_now = kT0 + 91;
  EXPECT_TRUE(Buy("live", never));
  EXPECT_EQ(ex.OrderCount(never), 2u);
  const std::vector<std::string> log = vqtest::LogMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            "CRYPTO no fill Bitcoin Up or Down [UP] (order not found on the exchange) - trying again");
  EXPECT_EQ(BetOf(never).filled, 14);
  EXPECT_EQ(ex.Position(late)->net, 14);
  EXPECT_EQ(IntentFile(), kEmpty);
}

// Shares of the market bought by hand before the program's order are the
// user's own: a lost answer books only what the order added, and the fill
// report says so.
TEST_F(Intents, SharesHeldBeforeTheOrderAreNotBookedAsItsFill) {
  ex.SetPosition(kSlug, 100, 61.0);
  std::mutex mu;
  std::string intent_at_order;
  ex.OnRequest([&](const std::string& route, const httplib::Request&) {
    if (route != "orders") return;
    std::lock_guard<std::mutex> g(mu);
    intent_at_order = IntentFile();
  });
  vqtest::Fault lost;
  lost.drop = true;  // the order fills, its answer is lost
  ex.SetFault("orders", lost);
  const size_t reports_before = reports.request_count();
  EXPECT_TRUE(Buy("live"));
  EXPECT_EQ(ex.Position(kSlug)->net, 114);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_NE(intent_at_order.find(R"("prior":{"cost":61.0,"net":100.0})"), std::string::npos) << intent_at_order;
  }
  const vq::Bet b = BetOf(kSlug);
  EXPECT_EQ(b.filled, 14);
  EXPECT_EQ(b.cost, 8.86);
  EXPECT_EQ(vqtest::LogMessages(),
            std::vector<std::string>{"CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86"});
  ASSERT_TRUE(vq::WaitForFillReports(10));
  ASSERT_EQ(reports.request_count(), reports_before + 1);
  EXPECT_NE(reports.requests().back().body.find("\"count\":14.0,"), std::string::npos);
  EXPECT_EQ(IntentFile(), kEmpty);
}

// A 200 answer whose executions cannot be read, or stop making sense after
// the first fill, says nothing certain about what filled: the position
// decides, as after a lost answer, and the fill is booked once.
TEST_F(Intents, AnUnreadableAnswerToAFilledOrderIsSettledByThePosition) {
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"not JSON", "<html>ok</html>"},
      {"no executions", R"({"id":"ord-1"})"},
      {"executions not an array", R"({"executions":{"type":"EXECUTION_TYPE_FILL"}})"},
      {"unreadable after a first fill",
       R"({"executions":[{"type":"EXECUTION_TYPE_PARTIAL_FILL","lastShares":"4","lastPx":{"value":"0.61"}},7]})"},
  };
  int i = 0;
  for (const auto& [name, body] : answers) {
    SCOPED_TRACE(name);
    const std::string slug = "unreadable-" + std::to_string(i++);
    Market(slug);
    vqtest::Fault garbled;
    garbled.status = 200;
    garbled.body = body;  // the order fills, then this is its answer
    ex.SetFault("orders", garbled);
    std::filesystem::remove(vq::LogPath());
    EXPECT_TRUE(Buy("live", slug));
    ex.ClearFaults();
    EXPECT_EQ(ex.Position(slug)->net, 14);
    EXPECT_EQ(BetOf(slug).filled, 14);
    EXPECT_EQ(BetOf(slug).cost, 8.86);
    EXPECT_EQ(vqtest::LogMessages(),
              std::vector<std::string>{"CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86"});
    EXPECT_EQ(IntentFile(), kEmpty);
    g_now = g_now + 3600;
    EXPECT_FALSE(Buy("live", slug));
    EXPECT_EQ(ex.OrderCount(slug), 1u);
  }
}

// An intent counts toward its engine's open bets while it is open; one the
// positions never resolve is kept aside after a day and frees the market.
TEST_F(Intents, OpenIntentsCountAsOpenBetsUntilGivenUpAfterADay) {
  vqtest::WriteFile(vq::IntentsPath(), IntentText(kSlug));
  Restart();
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "CRYPTO"), 1);
  EXPECT_EQ(vq::CountOpenBets(*bot, "paper", "CRYPTO"), 0);
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "CLOSER"), 0);
  vqtest::Fault down;
  down.status = 503;
  ex.SetFault("positions", down);
  g_now = 1765731200.5 + vq::kIntentGiveUpSeconds - 1;
  vq::ResolveBetIntents(*bot);
  EXPECT_TRUE(vq::HasBetIntent(*bot, kSlug));
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "CRYPTO"), 1);
  EXPECT_TRUE(vqtest::LogMessages().empty());

  g_now = 1765731200.5 + vq::kIntentGiveUpSeconds;
  vq::ResolveBetIntents(*bot);
  const std::string aside = "vq_intents.json.aside-" + std::to_string(static_cast<long long>(g_now.load()));
  EXPECT_EQ(vqtest::LogMessages(),
            std::vector<std::string>{"CRYPTO order unresolved Bitcoin Up or Down [UP] after 24 h - no longer "
                                     "checked, see the exchange's positions (" + aside + ")"});
  const std::string whole = IntentText(kSlug);
  const std::string record = whole.substr(std::string(R"({"bets":)").size(),
                                          whole.size() - std::string(R"({"bets":,"parlays":{}})").size());
  EXPECT_EQ(vqtest::ReadFile("data/" + aside), record);
  EXPECT_EQ(IntentFile(), kEmpty);
  EXPECT_FALSE(vq::HasActiveBet(*bot, kSlug));
  EXPECT_EQ(vq::CountOpenBets(*bot, "live", "CRYPTO"), 0);
}

// A lost acceptance whose combination shows no position: only a status that
// says accepted keeps it open; "UNFILLED" names no fill.
TEST_F(Intents, OnlyAnAcceptedQuoteStatusKeepsALostAcceptanceOpen) {
  const std::string intent =
      R"({"bets":{},"parlays":{"cmb-1":{"legs":[{"long":true,"name":"A","price":0.8,"slug":"g1"},)"
      R"({"long":true,"name":"B","price":0.8,"slug":"g2"}],"price":0.6,"qty":10.0,"quote_id":"q1",)"
      R"("rfq_id":"r1","ts":1765731200.5}}})";
  struct Case {
    const char* status;
    bool open;
  } cases[] = {
      {"QUOTE_STATUS_ACCEPTED", true}, {"accepted", true},  {"QUOTE_STATUS_FILLED", true},
      {"QUOTE_STATUS_UNFILLED", false}, {"QUOTE_STATUS_NOT_ACCEPTED", false},
      {"QUOTE_STATUS_EXPIRED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ex.SetAnswer("GET", "/v1/rfqs/quotes?rfqId=r1", 200,
                 Json{{"quotes", Json::array({Json{{"id", "q1"}, {"status", c.status}}})}}.dump());
    vqtest::WriteFile(vq::IntentsPath(), intent);
    std::filesystem::remove(vq::LogPath());
    g_now = 1765731200.5 + 100;
    Restart();
    vq::ResolveParlayIntents(*bot);
    if (c.open) {
      EXPECT_EQ(IntentFile(), intent);
      EXPECT_TRUE(vqtest::LogMessages().empty());
    } else {
      EXPECT_EQ(IntentFile(), kEmpty);
      EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{"PARLAY not filled [A + B]"});
    }
  }
}

TEST_F(Intents, TheLoopsResolveOpenIntentsBeforeTheyTrade) {
  // A restart with an open intent whose order filled; live mode, rules loaded.
  ex.SetPosition(kSlug, 14, 8.856407);
  vqtest::WriteFile(vq::IntentsPath(), IntentText(kSlug));
  settings.real_money = true;
  bot = std::make_unique<vq::Bot>(ks, settings);
  vqtest::InstallRules(*bot, Json::object());

  // Each engine step notes whether the bet was in the ledger when it first ran.
  static std::atomic<int> crypto_saw{-1}, sports_saw{-1};
  crypto_saw = -1;
  sports_saw = -1;
  static const std::string* slug = &kSlug;
  auto booked = [](vq::Bot& b) {
    std::lock_guard<std::mutex> g(b.state_lock);
    auto it = b.bets.find(*slug);
    return it != b.bets.end() && it->second.filled == 14 && b.bet_intents.empty() ? 1 : 0;
  };
  static decltype(booked)* check = &booked;
  vq::Steps().refresh_rules = [](vq::Bot&) {};
  vq::Steps().settle_bets = [](vq::Bot&) {};
  vq::Steps().refresh_live_balance = [](vq::Bot&) {};
  vq::Steps().run_crypto_engine = [](vq::Bot& b, const vq::Mode&) {
    int expected = -1;
    crypto_saw.compare_exchange_strong(expected, (*check)(b));
  };
  vq::Steps().run_sports_engines = [](vq::Bot& b, const vq::Mode&) {
    int expected = -1;
    sports_saw.compare_exchange_strong(expected, (*check)(b));
  };
  vq::Steps().pause_unit = std::chrono::milliseconds(10);
  bot->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((crypto_saw < 0 || sports_saw < 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bot->Stop();
  EXPECT_EQ(crypto_saw.load(), 1);
  EXPECT_EQ(sports_saw.load(), 1);
  EXPECT_EQ(vqtest::LogMessages(),
            std::vector<std::string>{"CRYPTO BOUGHT Bitcoin Up or Down [UP] 14 @ 63c cost $8.86"});
  EXPECT_EQ(ex.OrderCount(), 0u);
}

//-----------------------------------------------------------------------------
// [SECTION] Damaged intent files
//-----------------------------------------------------------------------------

TEST_F(Intents, ADamagedFileIsKeptAsideLoggedAndWhatWasReadStaysOpen) {
  const std::string good = R"("a-good":{"end":0.0,"engine":"FAVORITES","fee_coefficient":0.0,"limit":0.8,)"
                           R"("long":false,"mode":"live","pick":"Lakers","qty":3.0,"title":"G","ts":1765731230.0})";
  struct Case {
    const char* name;
    std::string text;
    bool good_kept;
  } cases[] = {
      {"cut short", IntentText(kSlug).substr(0, 57), false},
      {"not an object", "[1,2,3]", false},
      {"bets of the wrong type", R"({"bets":[],"parlays":{}})", false},
      {"a record missing its limit", "{\"bets\":{" + good + R"(,"b-bad":{"end":0.0}},"parlays":{}})", true},
      {"a parlay leg that is a number", "{\"bets\":{" + good + R"(},"parlays":{"c":{"legs":[5]}}})", true},
  };
  vq::Steps().refresh_rules = [](vq::Bot&) {};
  vq::Steps().refresh_live_balance = [](vq::Bot&) {};
  vq::Steps().pause_unit = std::chrono::milliseconds(10);
  // The exchange cannot tell, so the loops keep what was read open.
  vqtest::Fault down;
  down.status = 503;
  ex.SetFault("positions", down);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = kT0 + 10 * n++;
    vqtest::WriteFile(vq::IntentsPath(), c.text);
    std::filesystem::remove(vq::LogPath());
    bot = std::make_unique<vq::Bot>(ks, settings);
    bot->Start();
    const std::string copy = "vq_intents.json.damaged-" + std::to_string(static_cast<long long>(g_now.load()));
    EXPECT_EQ(vqtest::ReadFile("data/" + copy), c.text);
    EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{"order intents file damaged, kept as " + copy +
                                                              " - check the exchange for orders missing from the ledger"});
    EXPECT_EQ(vq::HasBetIntent(*bot, "a-good"), c.good_kept);
    bot->Stop();  // keeps running until told to stop, then saves as usual
    EXPECT_TRUE(vqtest::FileExists(vq::StatePath()));
  }
  // The next write replaces the damaged file with what memory holds.
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    EXPECT_TRUE(vq::SaveIntents(*bot));
  }
  // A record from before the position-before member is written back with it unknown.
  std::string written = good;
  written.replace(written.find("\"qty\""), 0, "\"prior\":null,");
  EXPECT_EQ(IntentFile(), "{\"bets\":{" + written + "},\"parlays\":{}}");
  // A damaged state file is kept aside the same way, and said so.
  g_now = kT0 + 1000;
  vqtest::WriteFile(vq::IntentsPath(), kEmpty);
  vqtest::WriteFile(vq::StatePath(), R"({"bets":{"a":{"filled":)");
  std::filesystem::remove(vq::LogPath());
  bot = std::make_unique<vq::Bot>(ks, settings);
  bot->Start();
  const std::string copy = "vq_state.json.damaged-" + std::to_string(static_cast<long long>(g_now.load()));
  EXPECT_EQ(vqtest::ReadFile("data/" + copy), R"({"bets":{"a":{"filled":)");
  EXPECT_EQ(vqtest::LogMessages(),
            (std::vector<std::string>{"state file damaged, kept as " + copy +
                                      " - the ledger holds what could be read; check the exchange for bets missing from it",
                                      "state file written again from the ledger that could be read"}));
  // The file is whole again at once (before any loop saved it).
  EXPECT_NO_THROW(vq::Json::parse(vqtest::ReadFile(vq::StatePath())));
  bot->Stop();
}

//-----------------------------------------------------------------------------
// [SECTION] Parlays against velquor-sandbox
//-----------------------------------------------------------------------------

// A sandbox whose accepted quotes become positions 6 s later, past the
// engine's 4 s read (or when a test says so, see SandboxParlayFilledOnCue);
// two live NBA games with fixed books at 80c.
struct SandboxParlay : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;
  std::vector<Json> games;
  std::string key_id;
  double fill_delay_s = 6;  // from the acceptance to the combination's position

  void SetUp() override {
    Json sc = Json::parse(vqtest::DefaultScenarioText());
    sc["time_scale"] = 0;  // games stand still: the legs stay open
    sc["rfq"]["fill_delay_s"] = fill_delay_s;
    ASSERT_TRUE(sandbox.Start(tmp.path(), sc.dump(1))) << vqtest::ReadFile(tmp / "sandbox.err");
    const std::string host = "http://127.0.0.1:";
    vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
    Json key = sandbox.Admin("POST", "/admin/keys", {{"cash", 100}});
    key_id = key.at("key_id");
    {
      std::lock_guard<std::mutex> g(ks.lock);
      ks.key_id = key_id;
      ks.secret = vq::DecodeBase64Lenient(key.at("secret").get<std::string>());
    }
    Json world = sandbox.Admin("GET", "/admin/world");
    for (const Json& g : world.value("games", Json::array())) {
      if (g.value("league", "") != "nba" || g.contains("settlement") || g.value("phase", "") != "open") continue;
      const std::string market = g.value("market", "");
      sandbox.Admin("POST", "/admin/books", {{"slug", market},
                                             {"offers", Json::array({Json::array({"0.800", 500})})},
                                             {"bids", Json::array({Json::array({"0.790", 500})})}});
      games.push_back(Json{{"sport", "NBA"}, {"slug", market}, {"title", g.value("title", "")},
                           {"mins", 100.0}, {"period", "Q3"}, {"fee", 0.095},
                           {"long_name", g.value("long", "")}, {"short_name", g.value("short", "")}});
      if (games.size() == 2) break;
    }
    ASSERT_EQ(games.size(), 2u) << world.dump(1);
    settings.bet = 10;
    vq::SetParlayTimings({0.2, 0.5, 3.0, 4.0});  // the 4 s position read as in the program
    NewBot();
  }
  void TearDown() override {
    vq::ResetParlayTimings();
    vq::ResetExchangeEndpoints();
    EXPECT_EQ(sandbox.Stop(), 0) << vqtest::ReadFile(tmp / "sandbox.err");
  }
  void NewBot() {
    bot = std::make_unique<vq::Bot>(ks, settings);
    vqtest::InstallRules(*bot, Json::parse(R"({"sports": [["nba", "NBA"]], "max_spread": 0.03,
      "fav": [{"sport": "NBA", "min_minutes": 0, "max_minutes": 1000, "lo": 0.5, "hi": 0.99}],
      "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 2.0}})"));
  }
  std::map<std::string, vq::Parlay> Parlays() {
    std::lock_guard<std::mutex> g(bot->state_lock);
    return bot->parlays;
  }
  std::string Names() {
    return games[0].at("long_name").get<std::string>() + " + " + games[1].at("long_name").get<std::string>();
  }
  // A booked combination: its line in the log, its intent gone, the state file holding it.
  void ExpectBookedAndCleared(const std::string& combo, const vq::Parlay& p) {
    char line[200];
    std::snprintf(line, sizeof line, "PARLAY BOUGHT [%s] %g @ %.0fc cost $%.2f", Names().c_str(), p.filled,
                  p.price * 100, p.cost);
    EXPECT_EQ(vqtest::LogMessages(), std::vector<std::string>{line});
    EXPECT_EQ(vqtest::ReadFile(vq::IntentsPath()), kEmpty);
    EXPECT_NE(vqtest::ReadFile(vq::StatePath()).find(combo), std::string::npos);
  }
  // The combination's position in the sandbox's own record: shares, dollars.
  std::pair<double, double> Held() {
    const Json acc = sandbox.Admin("GET", "/admin/accounts/" + key_id);
    const Json positions = acc.value("positions", Json::object());
    for (const auto& [slug, p] : positions.items())
      if (slug.rfind("cmb-", 0) == 0) return {p.at("long").get<double>(), std::stod(p.at("cost").get<std::string>())};
    return {0, 0};
  }
};

// Accepted quotes become positions only when the test releases them.
struct SandboxParlayFilledOnCue : SandboxParlay {
  SandboxParlayFilledOnCue() { fill_delay_s = 1e6; }
};

TEST_F(SandboxParlayFilledOnCue, APositionThatShowsUpAfterTheReadIsBookedOnALaterPass) {
  vq::RunParlayEngine(*bot, games);
  // Accepted, nothing to see after 4 s: nothing booked, nothing logged, the intent open.
  EXPECT_TRUE(Parlays().empty());
  EXPECT_TRUE(vqtest::LogMessages().empty());
  const Json open = Json::parse(vqtest::ReadFile(vq::IntentsPath()));
  ASSERT_EQ(open.at("parlays").size(), 1u) << open.dump();
  const std::string combo = open.at("parlays").begin().key();
  EXPECT_EQ(Held().first, 0);
  // The legs are taken while it is open: no second attempt on them.
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->parlay_attempts.clear();
  }
  vq::RunParlayEngine(*bot, games);
  EXPECT_EQ(Json::parse(vqtest::ReadFile(vq::IntentsPath())).at("parlays").size(), 1u);

  // A pass before the fill keeps it open; once the fill is there, it is booked.
  vq::ResolveParlayIntents(*bot);
  EXPECT_TRUE(Parlays().empty());
  EXPECT_EQ(Json::parse(vqtest::ReadFile(vq::IntentsPath())).at("parlays").size(), 1u);
  EXPECT_EQ(sandbox.Admin("POST", "/admin/fills").value("filled", 0), 1);
  const auto [shares, dollars] = Held();
  ASSERT_GT(shares, 0);
  vq::ResolveParlayIntents(*bot);
  auto parlays = Parlays();
  ASSERT_EQ(parlays.count(combo), 1u);
  const vq::Parlay& p = parlays[combo];
  EXPECT_EQ(p.filled, shares);
  EXPECT_NEAR(p.cost, dollars, 0.005);
  EXPECT_EQ(p.legs.size(), 2u);
  ExpectBookedAndCleared(combo, p);
  // Exactly one acceptance reached the exchange.
  Json accepts = sandbox.Admin("GET", "/admin/requests?path=/v1/rfqs/*");
  int puts = 0;
  for (const Json& r : accepts.value("requests", Json::array())) puts += r.value("method", "") == "PUT";
  EXPECT_EQ(puts, 1);
}

TEST_F(SandboxParlay, ALostAcceptanceAnswerIsSettledByTheExchangesWord) {
  struct Case {
    const char* name;
    Json fault;
    bool filled;  // the acceptance reached the book
  } cases[] = {
      // First the one that buys nothing: both use the same legs, so the same combination.
      {"server error before it", Json{{"status", 503}}, false},
      {"answer lost after the acceptance", Json{{"drop", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.Admin("DELETE", "/admin/faults");
    Json fault = c.fault;
    fault["path"] = "/v1/rfqs/*";
    fault["method"] = "PUT";
    sandbox.Admin("POST", "/admin/faults", fault);
    std::filesystem::remove(vq::LogPath());
    std::filesystem::remove(vq::StatePath());
    std::filesystem::remove(vq::IntentsPath());
    NewBot();
    vq::RunParlayEngine(*bot, games);
    EXPECT_TRUE(vqtest::LogMessages().empty());
    ASSERT_EQ(Json::parse(vqtest::ReadFile(vq::IntentsPath())).at("parlays").size(), 1u);

    // A restart 100 s later with the intent open (no acceptance can still
    // be on its way then), then passes until it settles.
    Json file = Json::parse(vqtest::ReadFile(vq::IntentsPath()));
    for (auto& [id, intent] : file.at("parlays").items()) intent["ts"] = intent["ts"].get<double>() - 100;
    vqtest::WriteFile(vq::IntentsPath(), file.dump());
    NewBot();
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      vq::LoadState(*bot);
      EXPECT_EQ(vq::LoadIntents(*bot), "");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vqtest::ReadFile(vq::IntentsPath()) != kEmpty && std::chrono::steady_clock::now() < deadline) {
      vq::ResolveParlayIntents(*bot);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(vqtest::ReadFile(vq::IntentsPath()), kEmpty);
    const std::vector<std::string> lines = vqtest::LogMessages();
    ASSERT_EQ(lines.size(), 1u);
    if (c.filled) {
      EXPECT_EQ(lines[0].rfind("PARLAY BOUGHT [" + Names() + "] ", 0), 0u) << lines[0];
      ASSERT_EQ(Parlays().size(), 1u);
      EXPECT_EQ(Parlays().begin()->second.filled, Held().first);
    } else {
      EXPECT_EQ(lines[0], "PARLAY not filled [" + Names() + "]");
      EXPECT_TRUE(Parlays().empty());
    }
  }
}

// An acceptance the exchange lists as accepted whose combination never shows
// among the positions (as when it settled while the program was stopped):
// it stays open for ten minutes, then the quote's shares are booked, so the
// money spent is in the ledger and the slot is not held forever.
struct SandboxParlayNeverShown : SandboxParlay {
  SandboxParlayNeverShown() { fill_delay_s = 1e6; }
};

TEST_F(SandboxParlayNeverShown, AnAcceptedQuoteIsBookedFromTheQuoteAfterTenMinutes) {
  vq::RunParlayEngine(*bot, games);
  Json file = Json::parse(vqtest::ReadFile(vq::IntentsPath()));
  ASSERT_EQ(file.at("parlays").size(), 1u) << file.dump();
  const std::string combo = file.at("parlays").begin().key();
  const double price = file["parlays"][combo].at("price").get<double>();
  const double qty = file["parlays"][combo].at("qty").get<double>();
  const double accepted_at = file["parlays"][combo].at("ts").get<double>();
  for (double age : {100.0, vq::kParlayPositionWaitSeconds - 5, vq::kParlayPositionWaitSeconds + 5}) {
    SCOPED_TRACE(age);
    file["parlays"][combo]["ts"] = accepted_at - age;
    vqtest::WriteFile(vq::IntentsPath(), file.dump());
    NewBot();
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      EXPECT_EQ(vq::LoadIntents(*bot), "");
    }
    vq::ResolveParlayIntents(*bot);
    if (age < vq::kParlayPositionWaitSeconds) {
      EXPECT_TRUE(Parlays().empty());
      EXPECT_TRUE(vqtest::LogMessages().empty());
      continue;
    }
    auto parlays = Parlays();
    ASSERT_EQ(parlays.count(combo), 1u);
    const vq::Parlay& p = parlays[combo];
    EXPECT_EQ(p.filled, qty);
    EXPECT_EQ(p.price, price);
    EXPECT_EQ(p.cost, vq::ParlayCost(qty, price));
    EXPECT_EQ(p.ts, accepted_at - age);
    ExpectBookedAndCleared(combo, p);
  }
}

}  // namespace
