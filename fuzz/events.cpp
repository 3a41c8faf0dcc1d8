// ScanLiveGames over arbitrary live-event pages (every page gets the same
// answer). An event, market or side of the wrong shape may end the scan with
// a JSON type error; nothing else may go wrong.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/bot.h"
#include "base/clock.h"
#include "client.h"
#include "engines/scan.h"

namespace {
// 2025-06-01 13:00:00 UTC: the seeds' games started at noon.
double FixedNow() { return 1748782800; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  vq::SetWallClock(FixedNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  static vq::Bot bot(keys, settings);
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.rules = vq::Json::parse(R"({"sports": [["nba", "NBA"], ["nfl", "NFL"]], "block": ["nba-pre"]})");
    bot.rules_loaded = true;
  }
  fuzz::SetAnswer("/v1/events", 200, std::string(reinterpret_cast<const char*>(data), size));
  try {
    for (const vq::GameEntry& game : vq::ScanLiveGames(bot)) {
      const double mins = game.at("mins").get<double>();
      if (!(mins >= 0 && mins <= 300)) {
        std::fprintf(stderr, "a game %g minutes in\n", mins);
        std::abort();
      }
    }
  } catch (const vq::Json::exception&) {
  }
  return 0;
}
