// Entry point: prepares the process, guards the folder against a second
// instance, brings the parts up in order, runs the window on the main thread
// and takes everything down again when it closes.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "app/instance.h"
#include "app/record.h"
#include "cli/cli.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/equity.h"
#include "store/intents.h"
#include "store/settings.h"
#include "ui/frame.h"
#include "ui/startup_probe.h"
#include "ui/window.h"
#include "update/identity.h"
#include "update/updater.h"

namespace vq {
extern std::atomic<bool> g_close_requested;

namespace {

Settings g_settings;
KeyStore g_key_store;

void OnTerminate(int) { g_close_requested.store(true); }

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  using namespace vq;
  StartupMark("main");
#ifdef VELQUOR_NO_INTENT_RECORD
  // The crash test's control build: the same program without its order
  // intent record, which the test must catch losing fills or buying twice.
  SetIntentRecordEnabled(false);
#endif
  curl_global_init(CURL_GLOBAL_ALL);
  if (!EnterProgramFolder()) return 1;

  // The window program ignores words it does not know; where the program can
  // run from a terminal, set-up commands and the run without a window are
  // read from the command line too.
  Invocation inv;
  inv.updated = IsUpdatedStart(argc, argv);
  if (platform::TerminalCommandsSupported()) inv = ParseInvocation(argc, argv);
  if (!inv.command.empty()) return RunCommand(inv.command);
  // Answered before anything starts: no lock, no loops, no files.
  if (inv.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (inv.version) {
    std::printf("Velquor build %d\n", static_cast<int>(BuildNumber));
    return 0;
  }
  // The run without a window is started from scripts and terminals: a word it
  // does not know is a mistake to point out. The window program ignores such
  // words.
  if (inv.headless && !inv.unknown.empty()) {
    std::fprintf(stderr, "velquor: unknown option \"%s\"\n%s", inv.unknown.c_str(), UsageText());
    return 2;
  }

  const bool updated = inv.updated;
  if (!TakeInstanceGuard(updated)) {
    // Without a window the refusal is a failure (exit 1), so a script or a
    // service manager sees that this copy did not run; the window program
    // has told the user in its message box and ends normally.
    if (inv.headless) {
      std::fprintf(stderr, "%s\n", "Velquor is already running in this folder.");
      return 1;
    }
    platform::ShowMessageBox(kAlreadyOpenText, kAlreadyOpenCaption);
    return 0;
  }
  if (updated) SleepUntil(std::chrono::steady_clock::now() + std::chrono::seconds(3));

  // A termination request closes the window like the user would (or ends the
  // run without one), so the state file is written on the way out.
  std::signal(SIGTERM, OnTerminate);
  std::signal(SIGINT, OnTerminate);
#ifdef SIGHUP
  // A closed terminal or SSH session stops it the same way, and a closed
  // standard output never stops trading (writes to it just fail).
  std::signal(SIGHUP, OnTerminate);
  std::signal(SIGPIPE, SIG_IGN);
#endif

  CleanupUpdateFiles();
  LoadSettings(g_settings);
  LoadKey(g_key_store);
  // Update checks for the life of the process; the thread never touches the
  // Bot and ends with the process.
  std::thread([] { MaintenanceLoop(); }).detach();

  // The public answers the program reads, kept for a replay of the day.
  if (inv.record) StartRecording();

  auto bot = std::make_unique<Bot>(g_key_store, g_settings);
  ActiveBot.store(bot.get());
  int result = 0;
  if (inv.headless) {
    result = RunHeadless(*bot);  // starts the Bot, returns once told to stop
    const auto stopping = std::chrono::steady_clock::now();
    bot->Stop();
    ActiveBot.store(nullptr);
    WaitForBalanceRefreshes();
    bot.reset();
    if (inv.record) StopRecording();
    PrintHeadlessStopped(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count());
    return result;
  }
  // The ledger, the order intents and the activity log are read (and the
  // loops started) while the window is being made; the first frame waits.
  std::thread starting([&bot] {
    bot->Start();
    StartupMark("ledger loaded");
  });
  auto started = [&starting] {
    if (starting.joinable()) starting.join();
  };
  result = RunWindow("VELQUOR", 1500, 940, DrawFrame, started);
  started();
  // Said on the terminal it was started from, which is all there is.
  if (result != 0 && platform::TerminalCommandsSupported() && !platform::DisplayAvailable())
    std::fprintf(stderr, "no display: use velquor --headless\n");
  bot->Stop();
  ActiveBot.store(nullptr);
  // A one-shot balance refresh may still be using the Bot: destroy it after.
  WaitForBalanceRefreshes();
  bot.reset();
  if (inv.record) StopRecording();
  return result;
}
