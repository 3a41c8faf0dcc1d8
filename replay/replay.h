// velquor-replay: the engines of velquor in paper mode on a virtual clock, fed
// by recordings of the public answers a real run read.
//
// The pieces: the feed (answers from the recording, by the virtual clock), the
// run (the loops' iterations on one thread in virtual-time order, with the
// program's own engine, ledger, log and equity code), and the report.
#pragma once

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "exchange/http.h"
#include "store/ledger.h"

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
  bool book_fills = false;              // --fills book: paper orders fill level by level
  long long latency_ms = 0;             // --latency: the order meets the book recorded this much later
  Json rules_doc;                       // the rules document to try (read from rules_file, or a
                                        // batch variant's patched copy); null: the recorded rules
  bool out_given = false;               // --out was given
  bool quiet = false;                   // print nothing (a batch's variant)
  std::string summary_file;             // --summary: the run's summary line goes here
  std::string variants_file;            // --variants: batch mode
  int jobs = 1;                         // --jobs: variants at once
  bool version = false;                 // --version
  double start_cash = 500;              // --start-cash: the paper balance at the start
  std::string tz;                       // --tz: the zone of the replay's dates; empty: the recording's
                                        // (main sets the zone used before the run)
  std::string tz_from;                  // where the zone used came from, for the table and the report
  std::string csv_dir;                  // --csv: bets.csv, days.csv and balance.csv written there
  bool help = false;                    // --help or -h: print the usage, nothing else
};

// Parses the command line; on a usage error returns false with `error` set.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);
extern const char* const kUsage;

// --- Batch mode (batch.cpp) ------------------------------------------------------

// One replay with `options` (the output folder made, the run, its files):
// the exit code of a separate run, its summary line, and its error message.
using RunOne = int (*)(const Options& options, std::string& summary, std::string& error);
// Reads the variants file (one JSON object per line, each with a unique
// "id"); false with `error` naming the line.
bool ReadVariants(const std::string& file, std::vector<Json>& out, std::string& error);
// Runs every variant, `options.jobs` at once, each in a process of its own;
// prints one summary line per variant, in the file's order.
int RunBatch(const Options& options, const std::vector<Json>& variants, RunOne run_one);
// Decoded answers shared by a batch's variants, up to this much memory.
inline constexpr size_t kPreloadLimitBytes = size_t{1} << 30;
// Reads the recordings into memory for every later OpenFeed; when they take
// more than `limit_bytes`, nothing is kept and `note` says so.
void PreloadRecordings(const std::vector<std::string>& files, size_t limit_bytes, std::string& note);

// --- The feed ---------------------------------------------------------------

// Where the answers of one replay come from. With the recorded rules the feed
// is faithful: a recording with pass lines has each recorded pass of a worker
// loop replayed when it ran live, each of its reads answered with what that
// pass was answered; an older one gives each read of a target the next answer
// the live run got for it. Either way the virtual clock moves on to the moment
// an answer arrived. With other rules, reads differ from the live run's, so
// each gets the answer of its target current at the virtual time.
struct Feed {
  bool faithful = true;
  bool passes = false;          // recorded passes are replayed
  long long first_ms = -1;      // the first line's time
  long long read_ms = -1;       // the time of the last line read from the files
  bool exhausted = false;       // every line read
  std::string stop_note;        // why reading stopped early (damage), for the report
  long long answers = 0;        // lines of answers read
  long long skipped = 0;        // recorded answers never asked for (faithful only)
  long long unanswered = 0;     // faithful reads not answered from their own pass (or, in an
                                // older recording, from the live run's answers in order)
  long long passes_run = 0;     // recorded passes replayed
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
// The newest answer of a target read from the recording so far (status 200
// only): after the run, the last recorded one.
bool LatestAnswer(const std::string& source, const std::string& target, std::string& body);
// The next recorded rules box for the sports loop's rules step (faithful:
// the one the live run received next, moving the clock to its time).
bool NextRulesBox(std::string& box);

// The worker loops, as recorded passes name them.
enum class LoopKind { kSports = 0, kCrypto = 1, kAccount = 2 };
// Recorded passes: ends the pass replayed last (its answers never asked for
// are counted as skipped) and makes the next one current, with the clock at
// the time the live pass began (or, for a sports pass that received rules,
// when they arrived). False when no pass is left.
bool NextPass(LoopKind& loop);
void EndPass();

// The newest recorded answer of `target` from `source` at or before `t_ms`,
// reading ahead in the files as far as needed, apart from the feed's own
// reading (which it leaves as it is); a status-0 answer when there is none.
// The times asked follow the virtual clock.
HttpResponse RecordedAnswerAt(const std::string& source, const std::string& target, long long t_ms);

// --- Fills (fills.cpp) ------------------------------------------------------------

// Sets how the run's paper orders fill and which book they meet (--fills,
// --latency); after OpenFeed.
void UseFills(const Options& options);
// One line naming the fill model and the latency, for the table and the report.
std::string FillsLine(const Options& options);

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
  std::map<std::string, double> settled;  // slug -> time its result was booked
  double start_s = 0, end_s = 0;  // virtual span
  // Open bets whose market ended before the recording did but whose outcome
  // the recording does not hold: kept out of the figures.
  std::set<std::string> unsettleable;
  double wall_s = 0;              // seconds the run took
  // Filled after the run for the report (main.cpp):
  double last_answer_s = 0;              // time of the last recorded answer; 0: end_s
  std::map<std::string, double> marks;   // open bets: a share's value at the last recorded book
};

// Whether the recording holds the outcome of the market under `slug` (an
// answer of its settlement read that gives a value).
bool RecordedOutcome(const std::string& slug);
// The time of the last recorded answer of the market's book (0: none).
long long LastBookMs(const std::string& slug);

// --rules: the plain document every rules step installs (no recorded box is used).
void UsePlainRules(const Json& doc);

// Runs the replay into the output folder (the working directory is set to it
// by the caller): the state, log and equity files of a real run.
RunResult Run(const Options& options, Bot& bot);

// --- Engine errors ---------------------------------------------------------------

// A loop's engine passes and those that failed. A pass is an iteration with
// the rules installed (or one that failed); it failed when it wrote an error
// line to the activity log: "error: ..." (sports loop), "crypto error: ..."
// (crypto loop). The program's own lines are counted as they are written.
struct LoopErrors {
  long long passes = 0;
  long long failed = 0;
  std::string first;  // the first error line, its time stamp included
};
struct EngineErrors {
  LoopErrors sports, crypto;
};
// The loops' iterations as the run calls them: the program's own, counted.
void CountedSportsIteration(Bot& bot);
void CountedCryptoIteration(Bot& bot);
const EngineErrors& CurrentEngineErrors();
// "Engine errors: 0 of 24 sports passes, 0 of 75 crypto passes", then the
// first error line of each loop that had one.
std::vector<std::string> EngineErrorLines(const EngineErrors& e);
// The loops ("sports", "crypto", "sports and crypto") whose every pass failed,
// of those that made at least one; empty when none did.
std::string LoopsFailedOnEveryPass(const EngineErrors& e);

// --- The report ----------------------------------------------------------------

struct EngineFigures {
  int bets = 0, wins = 0, losses = 0, voids = 0, open = 0;
  double staked = 0;   // cost of the settled bets
  double fees = 0;     // fees of every bet
  double pnl = 0;      // realised profit
  double drawdown = 0; // largest fall of the engine's realised profit from a peak
  // The statistics (AddStatistics). Daily returns: each calendar day's change
  // of the engine's realised profit (TOTAL: of the balance) over the start
  // cash, for every day from the first to the last recorded answer.
  double ret = 0;            // P&L over the start cash
  int days = 0;              // daily returns counted
  double sharpe = NAN;       // mean over sample standard deviation of the daily returns (not annualised)
  double sortino = NAN;      // mean over downside deviation (root mean square of min(return, 0))
  double drawdown_s = 0;     // longest time below a previous peak (until back at it, or the end)
  double profit_factor = NAN;  // profit of the winning settled bets over the loss of the losing ones
  double expectancy = NAN;   // P&L per settled bet
  double exposure = 0;       // share of the replay's time with at least one open bet, 0 to 1
  double at_risk = 0;        // cost of the open bets, averaged over the replay's time
  double open_cost = 0;      // cost of the bets open at the end
  double open_value = 0;     // their value at the last recorded books (at cost when none)
  int unmarked = 0;          // open bets without a recorded book to value them
};
// Figures per engine and in total ("TOTAL", whose drawdown is the balance's).
std::map<std::string, EngineFigures> Figures(Bot& bot, const RunResult& run);
// How faithfully the recording was followed (empty with other rules): printed
// under the summary line and shown in the report.
std::string FidelityNote(const Feed& feed);
// "N bets could not be settled from the recording ..." or empty.
std::string UnsettledNote(const RunResult& run);
// The table printed at the end.
std::string SummaryTable(const std::map<std::string, EngineFigures>& figures);
// report.html: one self-contained page.
std::string ReportHtml(Bot& bot, const Options& options, const RunResult& run,
                       const std::map<std::string, EngineFigures>& figures);

// --- Statistics (stats.cpp) ----------------------------------------------------

// The paper bets with a fill, oldest first.
std::vector<std::pair<std::string, Bet>> ReplayBets(Bot& bot);
// Fills the statistics of `figures` (every engine and "TOTAL").
void AddStatistics(std::map<std::string, EngineFigures>& figures, Bot& bot, const RunResult& run);
// The calendar days of the replay in its time zone ("%Y-%m-%d"), from the
// start to the last recorded answer.
std::vector<std::string> ReplayDays(const RunResult& run);

// One calendar day: its bets are those bought on it.
struct DayFigures {
  std::string day;                                  // "%Y-%m-%d"
  int bets = 0, wins = 0, losses = 0, voids = 0, open = 0;
  double staked = 0;   // cost of the day's settled bets (as STAKED)
  double fees = 0;     // fees of the day's bets
  double pnl = 0;      // realised profit of the day's bets
  double balance = 0;  // the balance (open bets at cost) at the day's end
  double change = 0;   // its change during the day: the profit booked that day
};
std::vector<DayFigures> Days(Bot& bot, const RunResult& run);

// Settled bets (voids left out) by the price paid per share, in 5c buckets.
struct CalibrationBucket {
  int lo_cents = 0;        // prices from lo_cents to lo_cents + 5 (the last bucket takes 100 too)
  int bets = 0, wins = 0;
  double price_sum = 0;    // of the prices paid, for their mean
};
std::vector<CalibrationBucket> Calibration(Bot& bot);  // the buckets holding bets, cheapest first

// Values each open bet at the last recorded book of its market (the best bid
// of the side held: what selling would fetch) into run.marks. After the run.
void MarkOpenBets(Bot& bot, RunResult& run);

// --csv: bets.csv, days.csv and balance.csv in `dir` (csv.cpp). False with
// `error` when a file cannot be written.
bool WriteCsv(const std::string& dir, Bot& bot, const RunResult& run, std::string& error);
extern const char* const kCsvColumns;  // the columns, for the usage text

// Printed after the table (report.cpp): the statistics per engine with their
// definitions, the open bets' value at the last recorded books (empty without
// open bets) and the calibration table.
std::string StatisticsTable(const std::map<std::string, EngineFigures>& figures, double start_cash);
std::string OpenBetsLine(const EngineFigures& total);
std::string CalibrationTable(const std::vector<CalibrationBucket>& buckets);

// --- Batch summaries (batch.cpp) ---------------------------------------------------

// One replay's summary as one compact JSON line (keys in byte order): its
// span, the figures per engine, the counts of what could not be followed and
// the warnings; "id" empty.
std::string SummaryJson(const Options& options, const RunResult& run,
                        const std::map<std::string, EngineFigures>& figures, const Feed& feed,
                        const std::vector<std::string>& warnings);
// The replay of `options` (main.cpp), for RunBatch.
int RunReplay(const Options& given, std::string& summary, std::string& error);

}  // namespace vq::replay
