// Child process of the crash test and the soak bench: the program's start-up,
// Bot and worker loops without the window, pointed at loopback services.
//
//   crash_bot <folder> <gateway url> <api url> <feed url> <vendor url>
//             [--pause-ms N] [--no-intents]
//
// It works in <folder> (data/ inside it, like the program beside its
// executable), loads the settings and the key the way the program does, starts
// the Bot and trades until SIGTERM or SIGINT, then stops it like the window
// closing would. The crash test kills it with SIGKILL instead. --pause-ms
// shortens the loops' one-second pause step so purchases come every few
// seconds; --no-intents switches the intent record off (the control run).
// It prints "started <pid>" once the loops run.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/price_feed.h"
#include "exchange/endpoints.h"
#include "exchange/fill_report.h"
#include "exchange/key_store.h"
#include "store/intents.h"
#include "store/settings.h"
#include "update/identity.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: crash_bot <folder> <gateway> <api> <feed> <vendor> [--pause-ms N] [--no-intents]\n");
    return 2;
  }
  int pause_ms = 1000;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-intents") == 0) {
      vq::SetIntentRecordEnabled(false);
    } else if (std::strcmp(argv[i], "--pause-ms") == 0 && i + 1 < argc) {
      pause_ms = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (::chdir(argv[1]) != 0) {
    std::perror("chdir");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  vq::SetExchangeEndpoints({argv[2], argv[3]});
  vq::SetPriceFeedBaseUrl(argv[4]);
  vq::SetVendorBaseUrl(argv[5]);
  vq::Steps().pause_unit = std::chrono::milliseconds(pause_ms);

  static vq::Settings settings;
  static vq::KeyStore keys;
  vq::LoadSettings(settings);
  vq::LoadKey(keys);

  auto bot = std::make_unique<vq::Bot>(keys, settings);
  vq::ActiveBot.store(bot.get());
  bot->Start();
  size_t bets = 0, intents = 0;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    for (const auto& [slug, b] : bot->bets) bets += b.filled > 0;
    intents = bot->bet_intents.size() + bot->parlay_intents.size();
  }
  std::fprintf(stderr, "%.3f started with %zu bets and %zu open intents\n", vq::WallNow(), bets, intents);
  std::printf("started %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bot->Stop();
  vq::ActiveBot.store(nullptr);
  vq::WaitForFillReports(10);
  bot.reset();
  return 0;
}
