// The recorder of a real run (velquor --record), in process against a
// loopback gateway on a test clock: every market whose book was read gets its
// outcome read and recorded once it has settled (not only the markets the
// program bought), at most one read a second, backing off while a market is
// open; and a frame is ended by the timer, so a quiet program's answers reach
// the disk within the flush interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/record.h"
#include "base/clock.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "store/recording.h"
#include "support/fake_exchange.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {

std::atomic<long long> g_now_ns{0};

struct Recorder : ::testing::Test {
  vqtest::TempDir dir;
  fs::path old_cwd = fs::current_path();
  vqtest::FakeExchange exchange;

  void SetUp() override {
    fs::current_path(dir.path());
    g_now_ns = 1797400000LL * 1000000000LL;
    vq::SetWallClockNanos([] { return g_now_ns.load(); });
    for (const char* slug : {"m-one", "m-two"}) exchange.SetMarket(slug, vqtest::FakeMarket{});
    exchange.Start();
  }
  void TearDown() override {
    vq::StopRecording();
    vq::SetWallClockNanos(nullptr);
    fs::current_path(old_cwd);
  }
  void Advance(double seconds) { g_now_ns += static_cast<long long>(seconds * 1e9); }
  // Waits (real time, up to 3 s) until the gateway has had `n` settlement reads.
  bool SettlementReads(size_t n) {
    for (int i = 0; i < 60 && exchange.Count("settlement") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exchange.Count("settlement") == n;
  }
  std::vector<vq::RecordingLine> Lines() {
    vq::RecordingReader reader(vq::RecordingPathFor(g_now_ns / 1000000));
    std::vector<vq::RecordingLine> out;
    vq::RecordingLine line;
    while (reader.Next(line)) out.push_back(line);
    EXPECT_EQ(reader.error(), "");
    return out;
  }
};

TEST_F(Recorder, ReadsTheOutcomeOfEveryMarketWhoseBookWasReadAndEndsFramesOnTime) {
  vq::StartRecording();
  for (const char* slug : {"m-one", "m-two"}) vq::PublicGetJson(vq::exchange_index::MarketBookPath(slug));

  // Nothing else happens: the timer ends the frame, the answers are on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(vq::kRecordingFlushSeconds * 1000) + 700));
  std::vector<vq::RecordingLine> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].target, "/v1/markets/m-one/book");
  EXPECT_EQ(lines[2].target, "/v1/markets/m-two/book");
  EXPECT_EQ(lines[1].loop, "");  // not read by a worker loop's pass
  EXPECT_EQ(exchange.Count("settlement"), 0u) << "read before the market could have ended";

  // A minute after the last book read: one market settled, one not; one read
  // per second of the clock.
  exchange.SetSettlement("m-one", "\"1\"");
  Advance(61);
  ASSERT_TRUE(SettlementReads(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(exchange.Count("settlement"), 1u) << "two reads within one second";
  Advance(1);
  ASSERT_TRUE(SettlementReads(2));

  // The open market is read again after a minute, then after two; the settled
  // one never again.
  Advance(61);
  ASSERT_TRUE(SettlementReads(3));
  exchange.SetSettlement("m-two", "\"0\"");
  Advance(61);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(exchange.Count("settlement"), 3u) << "the wait did not grow";
  Advance(61);
  ASSERT_TRUE(SettlementReads(4));
  Advance(3600);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(exchange.Count("settlement"), 4u) << "a settled market was read again";

  vq::StopRecording();
  std::vector<std::string> outcomes;
  for (const vq::RecordingLine& l : Lines())
    if (l.kind == vq::RecordingLine::kAnswer && l.target.find("/settlement") != std::string::npos)
      outcomes.push_back(l.target + " " + std::to_string(l.status) + (l.loop.empty() ? "" : " " + l.loop));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"/v1/markets/m-one/settlement 200", "/v1/markets/m-two/settlement 404",
                                                 "/v1/markets/m-two/settlement 404",
                                                 "/v1/markets/m-two/settlement 200"}));
}

}  // namespace
