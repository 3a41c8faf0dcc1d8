// The program without a window: the same start-up, loops and files as the
// window program, with its activity on standard output (for a terminal or the
// system's journal) and the update banner's rule applied by itself.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/bot.h"
#include "app/control.h"
#include "cli/cli.h"
#include "cli/web_view.h"
#include "store/activity_log.h"
#include "store/settings.h"
#include "ui/snapshot.h"
#include "ui/window.h"
#include "update/identity.h"
#include "update/updater.h"

namespace vq {

namespace {

// One printed line at a time, flushed at once: a journal shows it as it happens.
std::mutex g_out_lock;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Dollars(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}

// Open bets of the mode being traded, counted as the update banner counts them.
int OpenBets(Bot& bot) {
  int open = 0;
  for (const auto& [name, stats] : TakeSnapshot(bot).engines) open += stats.open;
  return open;
}

}  // namespace

int RunHeadless(Bot& bot, bool web_view) {
  // Lines written while the ledger loads already go to the terminal.
  SetLogEcho(Say);
  bot.Start();
  if (web_view) ServeWebView(bot);
  {
    const ViewSnapshot s = TakeSnapshot(bot);
    std::string engines;
    const Settings& st = bot.settings;
    for (auto [name, on] : {std::pair<const char*, bool>{"crypto", st.crypto.load()},
                            {"favorites", st.favorites.load()},
                            {"closer", st.closer.load()},
                            {"parlay", st.parlay.load()}})
      if (on) engines += std::string(engines.empty() ? "" : ", ") + name;
    Say("Velquor build " + std::to_string(BuildNumber) + " running without a window: " +
        (s.mode == "live" ? "REAL MONEY" : "paper money") + ", balance " +
        (s.cash >= 0 ? Dollars(s.equity) : std::string("not read yet")) +
        ", engines on: " + (engines.empty() ? "none" : engines) +
        (st.accepted.load() ? "" : " (terms not accepted yet: stop it, then run \"velquor terms\")"));
    if (web_view) Say("web view: " + WebViewUrl() + " (also api/status and metrics)");
  }

  // The update banner's rule: a verified download is installed once no bet of
  // the mode being traded has been open for 30 s, one attempt per run.
  using Clock = std::chrono::steady_clock;
  bool announced = false, attempted = false;
  int last_open = -1;
  Clock::time_point quiet_since = Clock::now();
  Clock::time_point next_check = Clock::now();
  while (!WindowCloseRequested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Settings sent from a terminal, applied on this thread as the window's
    // frame applies them.
    ServeControlRequests(bot);
    if (Clock::now() < next_check) continue;
    next_check = Clock::now() + std::chrono::seconds(1);
    const UpdateStatus u = GetUpdateStatus();
    if (!u.ready || attempted) continue;
    if (!announced) {
      announced = true;
      Say("update: build " + std::to_string(u.offered_build) +
          " downloaded and verified; it installs once no bet is open for 30 s");
    }
    const int open = OpenBets(bot);
    if (open > 0) {
      quiet_since = Clock::now();
      if (open != last_open)
        Say("update: waiting for " + std::to_string(open) + " open bet" + (open == 1 ? "" : "s") + " to settle");
      last_open = open;
      continue;
    }
    last_open = 0;
    if (Clock::now() - quiet_since < std::chrono::seconds(30)) continue;
    attempted = true;
    Say("update: installing build " + std::to_string(u.offered_build));
    if (InstallUpdate(/*headless=*/true)) {
      if (UpdateRestartPending())
        Say("update: build " + std::to_string(u.offered_build) +
            " installed; this copy stops and restarts as it in the same process");
      else
        Say("update: build " + std::to_string(u.offered_build) + " started; this copy stops");
      break;
    }
    Say("update: install failed: " + GetUpdateStatus().status_text);
  }
  return 0;
}

void PrintHeadlessStopped(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Velquor stopped in %.2f s; state saved.", seconds);
  Say(buf);
  SetLogEcho(nullptr);
}

}  // namespace vq
