// The offline demo's world: the shipped scenario (sandbox/scenarios/default.json)
// served by a running velquor-sandbox, and the shipped trading rules
// (maker/rules/sandbox_rules.json), as scripts/run starts them.
//
// The crypto rules bet only near a window's end (the last 3 minutes of a
// 15-minute window, the last 6 of an hour), so the first crypto bet of a run
// comes at the first such interval that offers one. The test plays twelve
// quarter hours spread over a day and a half through the crypto engine at its
// 8-second cadence: the sandbox is started again on its data folder (the same
// world goes on) with its clock moved to each pass, and the engine's clock
// moves alike, so the intervals take seconds instead of hours. Nearly every
// quarter hour must give a crypto bet, so a run's first crypto bet comes at
// the first betting interval after its start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/crypto.h"
#include "engines/price_feed.h"
#include "engines/scan.h"
#include "exchange/endpoints.h"
#include "store/activity_log.h"
#include "store/ledger.h"
#include "support/engine_fixtures.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"

using vq::Json;

namespace {

std::atomic<double> g_offset{0};

double RealNow() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}
double EngineClock() { return RealNow() + g_offset.load(); }

struct DemoWorld : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  std::string scenario = vqtest::DefaultScenarioText();

  void SetUp() override { vq::SetWallClock(&EngineClock); }
  void TearDown() override {
    vq::SetWallClock(nullptr);
    vq::ResetExchangeEndpoints();
    vq::SetPriceFeedBaseUrl("");
    sandbox.Stop();
  }

  // Starts the sandbox again with its clock at `at` (Unix seconds) and points
  // the engine's clock and addresses at it.
  bool MoveTo(double at) {
    sandbox.Stop();
    const double offset = at - RealNow();
    if (!sandbox.Start(tmp.path(), scenario, offset)) return false;
    g_offset = offset;
    const std::string host = "http://127.0.0.1:";
    vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
    vq::SetPriceFeedBaseUrl(host + std::to_string(sandbox.feed));
    return true;
  }
};

TEST_F(DemoWorld, TheCryptoEngineBuysInNearlyEveryQuarterHour) {
  vq::KeyStore keys;
  vq::Settings settings;  // paper money, crypto on
  vq::Bot bot(keys, settings);
  vqtest::InstallRules(bot, Json::parse(vqtest::ReadFile(std::string(VELQUOR_SOURCE_DIR) +
                                                         "/maker/rules/sandbox_rules.json")));

  // Quarter hours 3 h 15 min apart: every minute of the hour comes round, and
  // every fourth quarter ends an hour (the hourly windows' interval too).
  const double first_end = (std::floor(RealNow() / 900) + 2) * 900;
  const int kQuarters = 12;
  int bought = 0;
  std::string report;
  for (int q = 0; q < kQuarters; ++q) {
    const double end = first_end + q * (3 * 3600 + 900);
    const bool hour = std::fmod(end, 3600) == 0;
    const double from = end - (hour ? 6 : 3) * 60 - 5;  // just before the betting interval opens
    double first_bet = -1;
    for (double at = from; at <= end - 30 && first_bet < 0; at += 8) {
      ASSERT_TRUE(MoveTo(at)) << vqtest::ReadFile(tmp / "sandbox.err");
      vq::RunCryptoEngine(bot, "paper");
      std::lock_guard<std::mutex> g(bot.state_lock);
      for (const auto& [slug, b] : bot.bets)
        if (b.engine == "CRYPTO" && b.filled > 0) first_bet = at - from;
    }
    if (first_bet >= 0) ++bought;
    char line[160];
    std::snprintf(line, sizeof line, "quarter ending %s UTC: %s\n", vq::FormatUtc(end, "%m-%d %H:%M").c_str(),
                  first_bet < 0 ? "no crypto bet" : ("bought " + std::to_string(static_cast<int>(first_bet)) +
                                                     " s into the interval").c_str());
    report += line;
    // The next quarter starts with an empty ledger: bets of windows that have
    // ended would otherwise fill the engine's cap of open bets.
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.bets.clear();
  }
  std::printf("%s", report.c_str());
  // About 95 in 100 quarter hours of this world offer a bet; the world before
  // the makers priced with quote_vol offered one in about 25.
  EXPECT_GE(bought, 8) << report << vqtest::ReadFile(vq::LogPath());
}

}  // namespace
