// [SECTION] Bot construction, Start, Stop, CurrentMode
// [SECTION] Loop steps (the seam tests use)
// [SECTION] Worker loops: sports, crypto, account
#include "app/bot.h"

#include <exception>

#include "base/clock.h"
#include "base/metrics.h"
#include "app/settlement.h"
#include "engines/crypto.h"
#include "engines/parlay.h"
#include "store/contact.h"
#include "engines/rules.h"
#include "engines/sports.h"
#include "exchange/account.h"
#include "exchange/execution.h"
#include "store/activity_log.h"
#include "store/equity.h"

namespace vq {

// Runs the bot as three worker threads, for sports, crypto and account, that share one Bot. Start
// loads the saved state and launches them; each loop makes a pass, records how long it took and
// pauses, until running turns false, and Stop joins the threads and saves. The main work of a pass
// goes through a replaceable table of steps, so substitutes can stand in for the real engines. The
// day counters and rules_loaded are shared between threads and accessed under state_lock.
std::atomic<Bot*> ActiveBot{nullptr};

//-----------------------------------------------------------------------------
// [SECTION] Bot construction, Start, Stop, CurrentMode
//-----------------------------------------------------------------------------

Bot::Bot(KeyStore& ks, Settings& s) : key_store(ks), settings(s) {}

Bot::~Bot() {
  // Stop is the normal way down; this only keeps a forgotten Stop from
  // destroying joinable threads (which would terminate the process).
  running.store(false);
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

void Bot::Start() {
  // An empty string means the file was not damaged; otherwise it names the copy that was kept
  // aside.
  std::string damaged_state, damaged_intents;
  bool state_rewritten = false;
  {
    std::lock_guard<std::mutex> g(state_lock);
    damaged_state = LoadState(*this);
    damaged_intents = LoadIntents(*this);
    // A damaged file is replaced at once by what could be read (its bytes are
    // kept aside), so the fault ends in the log as soon as it began.
    if (!damaged_state.empty()) state_rewritten = SaveState(*this);
  }
  LoadLogTail(*this);
  if (!damaged_state.empty())
    AppendLog(*this, "state file damaged, kept as " + damaged_state +
                         " - the ledger holds what could be read; check the exchange for bets missing from it");
  if (state_rewritten) AppendLog(*this, "state file written again from the ledger that could be read");
  if (!damaged_intents.empty())
    AppendLog(*this, "order intents file damaged, kept as " + damaged_intents +
                         " - check the exchange for orders missing from the ledger");
  SetContactLogBot(this);
  // Must be set before the threads exist: a loop tests running first and would end at once on
  // false. std::ref is needed because std::thread otherwise copies its arguments.
  running.store(true);
  workers.emplace_back(SportsLoop, std::ref(*this));
  workers.emplace_back(CryptoLoop, std::ref(*this));
  workers.emplace_back(AccountLoop, std::ref(*this));
}

// The joins come before state_lock is taken, because a worker finishing its pass needs that lock;
// holding it here would deadlock. The final save therefore sees everything the last passes
// changed.
void Bot::Stop() {
  running.store(false);
  for (auto& w : workers)
    if (w.joinable()) w.join();
  workers.clear();
  ClearContactLogBot(this);
  std::lock_guard<std::mutex> g(state_lock);
  SaveState(*this);
}

// Live needs both the setting and a complete key; real_money on with an incomplete key still gives
// paper. Each pass asks once, so a change takes effect on the next pass.
Mode Bot::CurrentMode() {
  return (settings.real_money.load() && HasCompleteKey(key_store)) ? "live" : "paper";
}

//-----------------------------------------------------------------------------
// [SECTION] Loop steps
//-----------------------------------------------------------------------------

namespace {

void RefreshLiveBalance(Bot& bot) { AccountCash(bot, "live"); }

LoopSteps RealSteps() {
  return LoopSteps{RefreshRules, SettleBets, RunSportsEngines, RunCryptoEngine,
                   RefreshLiveBalance, std::chrono::milliseconds(1000)};
}

LoopSteps g_steps = RealSteps();
std::atomic<PassObserver> g_pass_observer{nullptr};

void PassBegins(const char* loop) {
  // The pointer is loaded once into a local, so clearing the observer from another thread cannot
  // turn it null between the test and the call.
  if (PassObserver observe = g_pass_observer.load()) observe(loop);
}

// Up to `seconds` pause steps, each after a check of `running`.
// Returns false when the loop must end.
bool Pause(Bot& bot, int seconds) {
  // With 5 seconds and the real unit of 1000 ms this sleeps five times, so a stop is noticed after
  // about one unit rather than five.
  for (int i = 0; i < seconds; ++i) {
    if (!bot.running.load()) return false;
    SleepUntil(std::chrono::steady_clock::now() + g_steps.pause_unit);
  }
  return true;
}

// Rethrowing is how the stored exception gets its type back. The pointer must not be null, which
// callers check first.
std::string ExceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Hands out the table itself, which has no lock, so replace steps before the loops start.
LoopSteps& Steps() { return g_steps; }
void SetPassObserver(PassObserver fn) { g_pass_observer.store(fn); }
void ResetSteps() { g_steps = RealSteps(); }

//-----------------------------------------------------------------------------
// [SECTION] Worker loops
//-----------------------------------------------------------------------------

void RollDay(Bot& bot) {
  std::string today = LocalDate(WallNow());
  std::unique_lock<std::mutex> g(bot.state_lock);
  // Any difference counts as a new day, including a clock set back. The date and both counters
  // change under one lock, so no other holder sees a new day with old totals.
  if (today != bot.day) {
    bot.day = today;
    bot.day_live = 0;
    bot.day_paper = 0;
    SaveStateAndUnlock(bot, g);
  }
}

void SportsIteration(Bot& bot) {
  // An exception leaving a thread function would terminate the process. A throw from a step is
  // caught instead, skips the rest of this pass and becomes a log line.
  std::exception_ptr failure;
  try {
    g_steps.refresh_rules(bot);
    RollDay(bot);
    // Orders whose outcome is open (a restart, a lost answer) are settled
    // before anything new is bought.
    ResolveBetIntents(bot);
    ResolveParlayIntents(bot);
    bool loaded;
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      // Copied under the lock, which is released before the steps run.
      loaded = bot.rules_loaded;
    }
    if (loaded) {
      g_steps.settle_bets(bot);
      Mode mode = bot.CurrentMode();
      g_steps.run_sports_engines(bot, mode);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) AppendLog(bot, "error: " + ExceptionText(failure));
}

void CryptoIteration(Bot& bot) {
  std::exception_ptr failure;
  try {
    bool loaded;
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      loaded = bot.rules_loaded;
    }
    // The sports pass makes this call too, so it can run on both threads at once. It runs even
    // while no rules are loaded.
    ResolveBetIntents(bot);
    if (loaded) {
      Mode mode = bot.CurrentMode();
      g_steps.run_crypto_engine(bot, mode);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) AppendLog(bot, "crypto error: " + ExceptionText(failure));
}

void AccountIteration(Bot& bot) {
  Mode mode = bot.CurrentMode();
  // Depends on the key alone, so the live balance is refreshed in paper mode too.
  if (HasCompleteKey(bot.key_store)) g_steps.refresh_live_balance(bot);
  double equity;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    equity = Equity(bot, mode);
  }
  // Zero or negative equity adds no point to the history.
  if (equity > 0) AppendEquityPoint(mode, equity);
}

void SportsLoop(Bot& bot) {
  while (bot.running.load()) {
    PassBegins("sports");
    const auto begun = std::chrono::steady_clock::now();
    SportsIteration(bot);
    // Measures the pass without the pause, on a clock that wall time changes do not affect.
    NoteLoopPass("sports", std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    if (!Pause(bot, kSportsPauses)) break;
  }
}

void CryptoLoop(Bot& bot) {
  while (bot.running.load()) {
    PassBegins("crypto");
    const auto begun = std::chrono::steady_clock::now();
    CryptoIteration(bot);
    NoteLoopPass("crypto", std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    if (!Pause(bot, kCryptoPauses)) break;
  }
}

void AccountLoop(Bot& bot) {
  // Catches a stop that arrives during the last sleep of Pause, which returns true without
  // checking again.
  while (bot.running.load()) {
    PassBegins("account");
    const auto begun = std::chrono::steady_clock::now();
    AccountIteration(bot);
    NoteLoopPass("account", std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    if (!Pause(bot, kAccountPauses)) break;
  }
}

}  // namespace vq
