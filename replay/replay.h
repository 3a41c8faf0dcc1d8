// velquor-replay: the engines of velquor in paper mode on a virtual clock, fed
// by recordings of the public answers a real run read.
//
// The pieces: the feed (answers from the recording, by the virtual clock), the
// run (the loops' iterations on one thread in virtual-time order, with the
// program's own engine, ledger, log and equity code), and the report.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/common.h"

namespace vq {
struct Bot;
}

namespace vq::replay {

struct Options {
  std::vector<std::string> recordings;  // files, in the order given
  std::string rules_file;               // plain rules document; empty: the recorded rules
  double bet = 10;                      // dollars per bet
  double day_stop = 30;                 // daily loss limit
  std::set<std::string> engines = {"crypto", "favorites", "closer"};
  std::string out = "replay-out";
  bool force = false;                   // replace an existing output folder
  bool trace = false;                   // print every read and iteration (standard error)
};

// Parses the command line; on a usage error returns false with `error` set.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);
extern const char* const kUsage;

// --- The feed ---------------------------------------------------------------

// Where the answers of one replay come from. With the recorded rules the feed
// is faithful: each read of a target gets the next answer the live run got for
// it, and the virtual clock moves on to the moment that answer arrived. With
// other rules, reads differ from the live run's, so each gets the answer of
// its target current at the virtual time.
struct Feed {
  bool faithful = true;
  long long first_ms = -1;      // the first line's time
  long long read_ms = -1;       // the time of the last line read from the files
  bool exhausted = false;       // every line read
  std::string stop_note;        // why reading stopped early (damage), for the report
  long long answers = 0;        // lines of answers read
  long long skipped = 0;        // recorded answers never asked for (faithful only)
  int build = 0;                // build of the recording's first header
  long long rules_boxes = 0;    // rules boxes read
};

// Opens the recordings. False with `error` when the first cannot be read as a
// recording of this format.
bool OpenFeed(const Options& options, std::string& error);
// With `on`, every read is printed to standard error: virtual time, target,
// the recorded time of the answer given.
void SetTrace(bool on);
Feed& CurrentFeed();
// Reads lines up to (and including) time `t_ms` (time mode) or ahead (faithful
// mode); called by the run.
void AdvanceFeed(long long t_ms);
// The next recorded rules box for the sports loop's rules step (faithful:
// the one the live run received next, moving the clock to its time).
bool NextRulesBox(std::string& box);

// --- The virtual clock ----------------------------------------------------------
long long VirtualNowMs();
void SetVirtualNowMs(long long ms);  // never moves back

// --- The run -------------------------------------------------------------------

// What the report needs besides the ledger: the balance after every change,
// and each engine's realised profit as it changed.
struct CurvePoint {
  double t = 0;         // Unix seconds (virtual)
  double balance = 0;   // paper equity: cash plus open bets at cost
};
struct RunResult {
  std::vector<CurvePoint> curve;
  std::map<std::string, std::vector<std::pair<double, double>>> realised;  // engine -> (t, cumulative P&L)
  double start_s = 0, end_s = 0;  // virtual span
  double wall_s = 0;              // seconds the run took
};

// --rules: the plain document every rules step installs (no recorded box is used).
void UsePlainRules(const Json& doc);

// Runs the replay into the output folder (the working directory is set to it
// by the caller): the state, log and equity files of a real run.
RunResult Run(const Options& options, Bot& bot);

// --- The report ----------------------------------------------------------------

struct EngineFigures {
  int bets = 0, wins = 0, losses = 0, voids = 0, open = 0;
  double staked = 0;   // cost of the settled bets
  double fees = 0;     // fees of every bet
  double pnl = 0;      // realised profit
  double drawdown = 0; // largest fall of the engine's realised profit from a peak
};
// Figures per engine and in total ("TOTAL", whose drawdown is the balance's).
std::map<std::string, EngineFigures> Figures(Bot& bot, const RunResult& run);
// The table printed at the end.
std::string SummaryTable(const std::map<std::string, EngineFigures>& figures);
// report.html: one self-contained page.
std::string ReportHtml(Bot& bot, const Options& options, const RunResult& run,
                       const std::map<std::string, EngineFigures>& figures);

}  // namespace vq::replay
