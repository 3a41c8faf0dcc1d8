// Equity of a mode and its history files; paper reset; one-shot balance refresh.
//
// Index
// [SECTION] Equity and the history files
// [SECTION] ResetPaper
// [SECTION] RefreshLiveBalanceOnce and the refresh counter
#include "store/equity.h"

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/account.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/files.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Equity and the history files
//-----------------------------------------------------------------------------

double Equity(Bot& bot, const Mode& mode) {
  // Open positions count at what they cost, not at market value. A live
  // balance never read (-1) counts as 0.
  double equity = (mode == "paper") ? bot.paper_cash : (bot.live_balance > 0 ? bot.live_balance : 0);
  for (const auto& [slug, b] : bot.bets)
    if (b.filled > 0 && b.result.empty() && b.mode == mode) equity += b.cost;
  if (mode == "live")
    for (const auto& [id, p] : bot.parlays)
      if (p.filled > 0 && p.result.empty()) equity += p.cost;
  return equity;
}

std::string EquityPath(const Mode& mode) { return DataDir() + "/vq_equity_" + mode + ".csv"; }

void AppendEquityPoint(const Mode& mode, double equity) {
  const long long seconds = static_cast<long long>(WallNow());  // fraction cut off
  // The default stream format: 6 significant digits, no trailing zeros.
  std::ostringstream line;
  line << seconds << ',' << equity << platform::TextLineEnd();  // as a text-mode stream ends a line
  // A failed write drops the point; the next iteration tries again.
  platform::AppendWhole(EquityPath(mode), line.str());
}

//-----------------------------------------------------------------------------
// [SECTION] ResetPaper
//-----------------------------------------------------------------------------

void ResetPaper(Bot& bot) {
  // The whole reset under one hold of the lock: a snapshot or a settlement
  // sees the paper account before or after it, never half-way.
  std::unique_lock<std::mutex> g(bot.state_lock);
  bot.paper_cash = bot.settings.paper_start.load();
  bot.day_paper = 0;
  for (auto it = bot.bets.begin(); it != bot.bets.end();) {
    if (it->second.mode == "paper")
      it = bot.bets.erase(it);
    else
      ++it;
  }
  std::remove(EquityPath("paper").c_str());  // missing file or failure ignored
  SaveStateAndUnlock(bot, g);
}

//-----------------------------------------------------------------------------
// [SECTION] RefreshLiveBalanceOnce and the refresh counter
//-----------------------------------------------------------------------------

namespace {

std::mutex g_refresh_lock;
std::condition_variable g_refresh_done;
int g_refresh_running = 0;

void BeginRefresh() {
  std::lock_guard<std::mutex> g(g_refresh_lock);
  ++g_refresh_running;
}

void EndRefresh() {
  std::lock_guard<std::mutex> g(g_refresh_lock);
  --g_refresh_running;
  g_refresh_done.notify_all();
}

// The refresh proper; the caller has counted it as running.
void RefreshCounted() {
  // Counted before ActiveBot is read: either the entry point's wait sees this
  // refresh running, or this refresh sees the ActiveBot it cleared first.
  if (Bot* bot = ActiveBot.load()) {
    if (HasCompleteKey(bot->key_store)) AccountCash(*bot, "live");
  }
  EndRefresh();
}

}  // namespace

void RefreshLiveBalanceOnce() {
  BeginRefresh();
  RefreshCounted();
}

void StartBalanceRefresh() {
  BeginRefresh();
  try {
    std::thread(RefreshCounted).detach();
  } catch (const std::system_error&) {
    EndRefresh();  // no thread: the balance is read by the account loop later
  }
}

void WaitForBalanceRefreshes() {
  std::unique_lock<std::mutex> g(g_refresh_lock);
  g_refresh_done.wait(g, [] { return g_refresh_running == 0; });
}

}  // namespace vq
