// The whole-program crash harness: the trading program (the real velquor
// executable with its window on a private X server, or tests/programs/
// crash_bot: start-up, Bot and loops without the window, for the thread
// sanitizer build) in live mode against a running velquor-sandbox and
// velquor-vendor, killed with SIGKILL at random
// moments and right after the sandbox has filled an order whose answer it is
// holding back, restarted after each kill; at the end the sandbox's own record
// (orders, positions, settlements) is compared with the program's ledger and
// activity log.
//
// Used by crash_test (a bounded run in CI, and the control run with the
// intent record switched off) and by bench_crash_soak (a run of a chosen
// length that prints its figures as it goes).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "support/fake_exchange.h"
#include "support/process_util.h"
#include "support/sandbox_process.h"

namespace vqtest {

struct CrashOptions {
  int kills = 50;            // stop after this many kills (0: only the time limit)
  double max_seconds = 0;    // stop after this long (0: only the kill count)
  bool intents = true;       // false: the program runs with its intent record off
  unsigned seed = 1;         // kill times and kinds
  int held_every = 3;        // every n-th kill waits for a filled order whose answer is held
  double random_min_s = 0.2; // random kills: after this long ...
  double random_max_s = 2.5; // ... up to this long after the start
  int pause_ms = 100;        // crash_bot's pause step (the real program's is 1000)
  int order_delay_ms = 250;  // the sandbox waits this long before it handles an order
  bool stop_at_first_fault = false;  // end the run once a check finds something
};

struct CrashSample {
  double at_s = 0;           // seconds since the run began
  long rss_kb = 0;           // resident memory of the program just before the kill
  int fds = 0;               // its open descriptors then
};

struct CrashFigures {
  int kills = 0;
  int held_kills = 0;        // kills that landed after a fill, before its answer
  int starts = 0;
  int filled_orders = 0;     // orders the sandbox filled
  int settled_bets = 0;      // bets settled in the ledger (their profit compared)
  int lost_fills = 0;        // shares at the exchange without their bet
  int double_buys = 0;       // orders of a market after one of its orders had filled
  int other_faults = 0;      // bets without position or settlement, log lines without bets, ...
  int pending = 0;           // shares whose intent is open (between runs only)
  int wrong_costs = 0;       // bets (open or settled) whose cost differs from their market's fills by over a cent
  int wrong_profits = 0;     // settled bets whose result or profit differs from the exchange's settlement
  int run_failures = 0;      // runs that ended before their kill, or wrote a sanitizer report
  std::vector<std::string> problems;  // one text per fault found
  std::vector<CrashSample> samples;
};

class CrashHarness {
 public:
  // Starts the sandbox and the maker's service in `dir`, issues a key, saves
  // it with the program's own key store and writes settings for live trading.
  // With `real_program` the program killed is the velquor executable (copied
  // into `dir`, its window on a private X server), and the services listen on
  // the fixed addresses a sandbox build is made for; otherwise crash_bot, on
  // ephemeral ports.
  bool Setup(const std::string& dir, bool real_program = false);
  // The kill loop; then one clean start and stop, and the checks.
  // `progress` (may be empty) is called after every kill.
  CrashFigures Run(const CrashOptions& options,
                   const std::function<void(const CrashFigures&)>& progress = nullptr);
  // The checks alone, on the files and the sandbox as they are now. With
  // `between_runs` (the program killed, not yet restarted) shares of a market
  // whose intent is still open count as pending, not lost: the next start
  // resolves them.
  void Check(CrashFigures& figures, bool between_runs = false);
  // Copies the program's data folder, its error output and the sandbox's
  // order record to `to`, for a look after a failed run.
  void KeepEvidence(const std::string& to);
  // Stops the services; true when both stopped cleanly.
  bool Teardown();

  SandboxProcess sandbox;
  VendorService vendor;

 private:
  pid_t StartProgram(bool intents, int pause_ms);
  // The error output of run `run` (numbered from 0 in the order started).
  std::string ErrorPath(int run) const;
  // A run's own end: `code` is its exit status (128 + signal when killed),
  // `killed_by` the signal the harness sent (0: asked to stop, so 0 is
  // expected). A run that ended otherwise, or whose error output holds a
  // sanitizer report, is a fault with that output.
  void CheckRunEnd(CrashFigures& figures, int run, pid_t pid, int code, int killed_by, const std::string& when);
  // True once no open intent of the intent file belongs to a market where the
  // exchange holds shares or the ledger has a bet: what the last start must
  // resolve before it is stopped.
  bool IntentsResolved();
  bool real_ = false;
  int copied_build_ = 0;  // which build is copied into dir_: 1 velquor, 2 without intents
  std::unique_ptr<Xvfb> display_;
  std::string dir_;
  std::string key_id_;
  int run_ = 0;
  // True when a run of the real program ended because the X server refused its window.
  bool DisplayRefused(int code, const std::string& err) const;
  std::string kills_log_;  // one line per kill: time, pid, kind
};

}  // namespace vqtest
