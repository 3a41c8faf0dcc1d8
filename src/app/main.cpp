// Entry point: prepares the process, guards the folder against a second
// instance, brings the parts up in order, runs the window on the main thread
// and takes everything down again when it closes.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "app/instance.h"
#include "app/notify.h"
#include "app/record.h"
#include "app/run_status.h"
#include "cli/cli.h"
#include "cli/web_view.h"
#include "exchange/fill_report.h"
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

// Fill reports still being sent run on threads of their own, which use this
// process's statics: they are given the time of one report (8 s) to end
// before main returns, so none is cut off nor outlives what it uses.
void WaitForFillReportsAtStop() {
  if (!WaitForFillReports(10))
    std::fprintf(stderr, "velquor: %d fill reports to the maker's service were still being sent at the stop\n",
                 FillReportsInFlight());
}

Settings g_settings;
KeyStore g_key_store;

void OnTerminate(int) { g_close_requested.store(true); }

// The way out of a copy that has installed an update to replace itself: the
// state is saved and the loops are stopped; the folder's guard is let go, so
// the new image (given "--updated") takes it at once. Returns only when no
// build could be run, with a failure for whatever runs the program.
int RestartUpdated() {
  ReleaseInstanceGuard();
  std::fflush(nullptr);
  RestartIntoUpdate();
  std::fprintf(stderr, "%s\n", "velquor: the updated build could not be run");
  return 1;
}

// The started message (after an update, the update's first); the Bot is set.
void NotifyStarted(bool updated) {
  const std::string build = std::to_string(BuildNumber);
  Bot* bot = ActiveBot.load();
  const std::string mode = bot ? bot->CurrentMode() : std::string();
  if (updated)
    Notify("update", mode, "Velquor: update installed, build " + build + " is running",
           Json{{"build", BuildNumber}});
  Notify("started", mode,
         "Velquor: build " + build + " started, " + (mode == "live" ? "REAL MONEY" : "paper money"),
         Json{{"build", BuildNumber}});
}

// The stopped message, then the sender: a few seconds for what is queued,
// never longer, so an unanswering webhook cannot hold the stop up.
void NotifyStopped() {
  Notify("stopped", "", "Velquor: build " + std::to_string(BuildNumber) + " stopped",
         Json{{"build", BuildNumber}});
  StopNotifier(std::chrono::milliseconds(3000));
}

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
  // The development keys' private halves are in the source tree: a production
  // build carrying their bytes, however the configuration wrote them, would
  // trust rules and builds anyone can make. It refuses to start.
  if (config::kIsProduction && BuiltWithDevelopmentKey()) {
    std::fprintf(stderr, "%s\n",
                 "velquor: this production build carries a development key of maker/devkeys; "
                 "it must be built with the maker's own keys.");
    return 1;
  }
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

  // The web view: only without a window, loopback unless an address is given.
  WebViewAddress web_address;
  bool web_view = false;
  if (inv.http) {
    std::string why;
    if (!inv.headless) why = "--http works with --headless only";
    else if (inv.http_address.empty()) why = "--http needs [ADDRESS:]PORT";
    else if (!ParseWebViewAddress(inv.http_address, &web_address, &why)) why = "--http: " + why;
    if (why.empty()) {
      web_view = true;
    } else if (!inv.updated) {
      std::fprintf(stderr, "velquor: %s\n%s", why.c_str(), UsageText());
      return 2;
    } else {
      // A restart after an update keeps trading without the view rather than stop.
      std::fprintf(stderr, "velquor: %s; running without the web view\n", why.c_str());
    }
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

  // An update installed while this copy runs replaces it in place where the
  // system allows: same process, terminal and service, and the same options
  // ("--record" above all) as this copy was started with.
  if (platform::UpdateReplacesProcess()) {
    std::vector<std::string> options;
    for (int i = updated ? 2 : 1; i < argc; ++i) options.emplace_back(argv[i] ? argv[i] : "");
    SetRestartInPlace(options);
  }
  // Bound before anything trades: a port in use stops this copy at once.
  if (web_view) {
    std::string why;
    if (!OpenWebView(web_address, &why)) {
      std::fprintf(stderr, "velquor: the web view %s\n", why.c_str());
      return 1;
    }
    if (!web_address.loopback)
      std::fprintf(stderr,
                   "velquor: warning: the web view listens on %s, not only on this machine: anyone who can "
                   "reach that address reads your balance, bets and activity. Prefer 127.0.0.1 with an SSH "
                   "tunnel or a reverse proxy with a password.\n",
                   web_address.host.c_str());
  }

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
  // Alerts to the operator's webhook, when one is set.
  StartNotifier(LoadNotifyUrl());
  NotifyStarted(updated);
  int result = 0;
  // What `velquor status` shows about this copy, published while it runs.
  StartRunStatus(*bot, inv.headless);
  // `velquor set ...` and `key ...` from a terminal reach this copy.
  StartControl(ApplyControlRequest);
  if (inv.headless) {
    result = RunHeadless(*bot, web_view);  // starts the Bot, returns once told to stop
    const auto stopping = std::chrono::steady_clock::now();
    StopControl();
    StopRunStatus();
    CloseWebView();  // its threads read the Bot: stopped before it goes
    bot->Stop();
    NotifyStopped();
    ActiveBot.store(nullptr);
    WaitForBalanceRefreshes();
    WaitForFillReportsAtStop();
    bot.reset();
    if (inv.record) StopRecording();
    PrintHeadlessStopped(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count());
    if (UpdateRestartPending()) return RestartUpdated();
    return platform::FinishProcess(result);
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
  StopControl();
  StopRunStatus();
  // Said on the terminal it was started from, which is all there is.
  if (result != 0 && platform::TerminalCommandsSupported() && !platform::DisplayAvailable())
    std::fprintf(stderr, "no display: use velquor --headless\n");
  bot->Stop();
  NotifyStopped();
  ActiveBot.store(nullptr);
  // A one-shot balance refresh may still be using the Bot: destroy it after.
  WaitForBalanceRefreshes();
  WaitForFillReportsAtStop();
  bot.reset();
  if (inv.record) StopRecording();
  if (UpdateRestartPending()) return RestartUpdated();
  return platform::FinishProcess(result);
}
