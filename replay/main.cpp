// velquor-replay RECORDING... [--rules FILE] [--bet DOLLARS] [--day-stop DOLLARS]
//               [--engines LIST] [--out DIR] [--force] [--fills best|book] [--latency MS]
//               [--start-cash DOLLARS] [--tz ZONE] [--csv DIR]
//
// Re-runs the engines on recorded market days in paper mode and writes, into
// DIR, the files a real run writes (data/vq_state.json, data/vq_log.txt,
// data/vq_equity_paper.csv, data/vq_settings.json) and report.html; prints the
// figures per engine. Exit codes: 0 done (or --help), 1 the replay could not
// run (a file it cannot read or write) or the engines of a loop failed on every
// pass (the files are written), 2 a usage error (a rules file that breaks the
// schema too). Every input is checked before anything is made; a replay that
// fails after its output folders were made removes what it made.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "engines/rules_schema.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "replay/replay.h"
#include "store/activity_log.h"
#include "store/files.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "store/recording.h"
#include "store/settings.h"
#include "update/identity.h"

namespace vq::replay {

const char* const kUsage =
    "usage: velquor-replay RECORDING... [--rules FILE] [--bet DOLLARS] [--day-stop DOLLARS]\n"
    "                      [--engines crypto,favorites,closer] [--out DIR] [--force]\n"
    "                      [--fills best|book] [--latency MS] [--start-cash DOLLARS] [--tz ZONE]\n"
    "                      [--csv DIR]\n"
    "       velquor-replay RECORDING... [--rules BASE] --variants FILE [--jobs N] [--out DIR]\n"
    "       velquor-replay --help | --version\n"
    "  RECORDING     data/recordings/YYYY-MM-DD.jsonl.zst files of velquor --record, oldest first\n"
    "  --rules       a plain rules document to try instead of the rules the recording holds\n"
    "  --bet         dollars per bet, 1 to 1000 (10)\n"
    "  --day-stop    daily loss limit in dollars, at least 1 (30)\n"
    "  --engines     the engines to run (crypto,favorites,closer); parlays are never replayed\n"
    "  --out         the output folder (replay-out); an existing one only with --force\n"
    "  --fills       best: every share at the best price within the limit, as paper mode (best);\n"
    "                book: each level at its own price up to the limit, fee per execution\n"
    "  --latency     milliseconds from the decision to the book the order meets, 0 to 60000 (0)\n"
    "  --start-cash  the paper balance at the start, 1 to 100000000 dollars (500); RETURN and the\n"
    "                daily returns are over it\n"
    "  --tz          the time zone of the days (the daily loss limit, the day roll-over, the\n"
    "                report): UTC or a name of /usr/share/zoneinfo such as America/New_York;\n"
    "                by default the recording's (UTC when the recording names none)\n"
    "  --variants    batch: one JSON object per line (\"id\", and any of \"rules\" (a merge patch of\n"
    "                the --rules document), \"bet\", \"day_stop\", \"engines\", \"fills\",\n"
    "                \"latency_ms\", \"start_cash\"); the recordings are read once and each variant's\n"
    "                summary printed as one JSON line, in the file's order\n"
    "  --jobs        batch: variants run at once, each in a process of its own (1)\n"
    "  --summary     also write the run's summary line (the batch's JSON line) into FILE\n"
    "  --csv         also write these files into DIR (made when missing; files there are\n"
    "                replaced only with --force); times in Unix seconds, days in the replay's\n"
    "                time zone, money to the cent, shares and prices to four places:\n";

namespace {

bool Amount(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// --fills and --latency.
bool FillsOption(const std::string& name, const std::string& v, Options& o, std::string& error) {
  if (name == "--fills") {
    if (v != "best" && v != "book") {
      error = "--fills must be best or book, not \"" + v + "\"";
      return false;
    }
    o.book_fills = v == "book";
    return true;
  }
  double ms = 0;
  if (!Amount(v, &ms) || ms < 0 || ms > 60000 || ms != std::floor(ms)) {
    error = "--latency must be a whole number of milliseconds from 0 to 60000, not \"" + v + "\"";
    return false;
  }
  o.latency_ms = static_cast<long long>(ms);
  return true;
}

// The options of the report and its days: --start-cash, --tz, --csv. True
// when `a` is one of them (`error` then says what is wrong with its value).
bool ParseReportOption(const std::string& a, int argc, char** argv, int& i, Options& o, std::string& error) {
  if (a != "--start-cash" && a != "--tz" && a != "--csv") return false;
  if (i + 1 >= argc) {
    error = a + " needs a value";
    return true;
  }
  const std::string v = argv[++i];
  if (a == "--start-cash") {
    if (!Amount(v, &o.start_cash) || o.start_cash < 1 || o.start_cash > 1e8)
      error = "--start-cash must be a number of dollars from 1 to 100000000, not \"" + v + "\"";
  } else if (a == "--tz") {
    o.tz = v;
    if (!platform::TimeZoneKnown(v))
      error = "--tz: unknown time zone \"" + v + "\" (UTC or a name of /usr/share/zoneinfo, such as Europe/Berlin)";
  } else {
    o.csv_dir = v;
    if (v.empty()) error = "--csv needs a folder";
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  // --help answers whatever else is given.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return true;
    }
    if (a == "--version") {
      o.version = true;
      return true;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--rules") {
      if (!value(o.rules_file)) return false;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
      o.out_given = true;
    } else if (a == "--variants") {
      if (!value(o.variants_file)) return false;
    } else if (a == "--summary") {
      if (!value(o.summary_file)) return false;
    } else if (a == "--jobs") {
      if (!value(v)) return false;
      double jobs = 0;
      if (!Amount(v, &jobs) || jobs < 1 || jobs > 256 || jobs != std::floor(jobs)) {
        error = "--jobs must be a whole number from 1 to 256, not \"" + v + "\"";
        return false;
      }
      o.jobs = static_cast<int>(jobs);
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--bet") {
      if (!value(v)) return false;
      if (!Amount(v, &o.bet) || o.bet < 1 || o.bet > 1000) {
        error = "--bet must be a number of dollars from 1 to 1000, not \"" + v + "\"";
        return false;
      }
    } else if (a == "--day-stop") {
      if (!value(v)) return false;
      if (!Amount(v, &o.day_stop) || o.day_stop < 1) {
        error = "--day-stop must be a number of dollars of at least 1, not \"" + v + "\"";
        return false;
      }
    } else if (a == "--engines") {
      if (!value(v)) return false;
      o.engines.clear();
      std::stringstream list(v);
      std::string e;
      while (std::getline(list, e, ',')) {
        if (e != "crypto" && e != "favorites" && e != "closer") {
          error = "unknown engine \"" + e + "\" (crypto, favorites, closer; parlays are never replayed)";
          return false;
        }
        o.engines.insert(e);
      }
      if (o.engines.empty()) {
        error = "--engines names no engine";
        return false;
      }
    } else if (a == "--fills" || a == "--latency") {
      if (!value(v) || !FillsOption(a, v, o, error)) return false;
    } else if (ParseReportOption(a, argc, argv, i, o, error)) {
      if (!error.empty()) return false;
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    } else {
      o.recordings.push_back(a);
    }
  }
  if (o.recordings.empty()) {
    error = "no recording given";
    return false;
  }
  return true;
}

// --- The time zone and the output folders ----------------------------------
//
// Every input is checked before an output folder is made; a replay refused
// after that removes what it made (RemoveMade).

namespace {

namespace fs = std::filesystem;

// The zone of the replay's dates: --tz, else the one the first recording's
// header names, else UTC (recordings of older builds and sandbox exports name
// none). False with `error` when the recording's zone is unknown here.
bool ChooseZone(Options& o, std::string& error) {
  if (!o.tz.empty()) {
    o.tz_from = "--tz";
    return true;
  }
  RecordingReader reader(o.recordings.front());
  RecordingLine first;
  if (reader.Next(first) && first.kind == RecordingLine::kHeader && !first.tz.empty()) {
    if (!platform::TimeZoneKnown(first.tz)) {
      error = o.recordings.front() + ": the recording's time zone \"" + first.tz +
              "\" is not known on this machine: give the zone to replay in with --tz ZONE";
      return false;
    }
    o.tz = first.tz;
    o.tz_from = "from the recording";
    return true;
  }
  o.tz = "UTC";
  o.tz_from = "the recording names none";
  return true;
}

struct Outputs {
  fs::path home;          // the working directory at the start
  fs::path out, csv;      // absolute; csv empty without --csv
  fs::path out_made, csv_made;  // the highest folder this run made for each; empty: none
};

// The highest of `p` and its parents that does not exist (what making `p`
// makes); empty when `p` exists.
fs::path FirstMissing(const fs::path& p) {
  std::error_code ec;
  fs::path missing;
  for (fs::path at = p; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing = at;
    if (at == at.parent_path()) break;
  }
  return missing;
}

// A usage error (exit 2) when an output cannot be used as asked.
bool CheckOutputs(const Options& o, Outputs& w, std::string& error) {
  std::error_code ec;
  w.home = fs::current_path(ec);
  w.out = fs::absolute(platform::PathFromUtf8(o.out), ec).lexically_normal();
  if (fs::exists(w.out, ec)) {
    if (!fs::is_directory(w.out, ec)) {
      error = o.out + " exists and is not a folder";
      return false;
    }
    if (!o.force) {
      error = o.out + " exists; give --force to replace it";
      return false;
    }
  }
  if (o.csv_dir.empty()) return true;
  w.csv = fs::absolute(platform::PathFromUtf8(o.csv_dir), ec).lexically_normal();
  if (fs::exists(w.csv, ec) && !fs::is_directory(w.csv, ec)) {
    error = o.csv_dir + " exists and is not a folder";
    return false;
  }
  for (const char* name : {"bets.csv", "days.csv", "balance.csv"})
    if (!o.force && fs::exists(w.csv / name, ec)) {
      error = o.csv_dir + "/" + name + " exists; give --force to replace it";
      return false;
    }
  return true;
}

// Removes what this run made: the folders it made, else the files of the
// output folder it wrote (a previous replay's were removed by --force).
void RemoveMade(const Outputs& w) {
  std::error_code ec;
  fs::current_path(w.home, ec);
  if (!w.out_made.empty()) {
    fs::remove_all(w.out_made, ec);
  } else if (!w.out.empty()) {
    fs::remove_all(w.out / "data", ec);
    fs::remove(w.out / "report.html", ec);
  }
  if (!w.csv_made.empty()) fs::remove_all(w.csv_made, ec);
}

// Makes the output folder (emptied of a previous replay's files with --force)
// and the CSV folder. False with `error` when one cannot be made.
bool MakeOutputs(const Options& o, Outputs& w, std::string& error) {
  std::error_code ec;
  w.out_made = FirstMissing(w.out);
  if (w.out_made.empty()) {
    fs::remove_all(w.out / "data", ec);
    fs::remove(w.out / "report.html", ec);
  }
  fs::create_directories(w.out, ec);
  if (ec || !fs::is_directory(w.out, ec)) {
    error = "cannot make " + o.out;
    RemoveMade(w);
    return false;
  }
  if (w.csv.empty()) return true;
  w.csv_made = FirstMissing(w.csv);
  fs::create_directories(w.csv, ec);
  if (ec || !fs::is_directory(w.csv, ec)) {
    error = "cannot make " + o.csv_dir;
    RemoveMade(w);
    return false;
  }
  return true;
}

}  // namespace

}  // namespace vq::replay

namespace vq::replay {

// One replay: the output folder, the run, its files and what it prints.
int RunReplay(const Options& given, std::string& summary, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  Options options = given;
  auto fail = [&](int code, const std::string& message) {
    error = message;
    if (!options.quiet) std::fprintf(stderr, "velquor-replay: %s\n", message.c_str());
    return code;
  };
  // The rules document to try: a batch variant's patched copy, else the file,
  // held against the rules schema, every error named, before anything is made.
  if (options.rules_doc.is_null() && !options.rules_file.empty()) {
    const std::string text = ReadWholeFile(options.rules_file);
    if (text.empty()) return fail(2, options.rules_file + ": cannot read the rules file");
    try {
      options.rules_doc = Json::parse(text);
      if (!options.rules_doc.is_object()) throw std::runtime_error("the rules document is not a JSON object");
    } catch (const std::exception& e) {
      return fail(2, options.rules_file + ": " + e.what());
    }
  }
  if (!options.rules_doc.is_null()) {
    const std::vector<std::string> problems = CheckRulesDocument(options.rules_doc);
    std::string all;
    for (const std::string& p : problems) {
      if (!options.quiet) std::fprintf(stderr, "velquor-replay: %s: %s\n", options.rules_file.c_str(), p.c_str());
      all += (all.empty() ? "" : "; ") + p;
    }
    if (!problems.empty()) {
      error = "the rules do not hold: " + all;
      return 2;
    }
    UsePlainRules(options.rules_doc);
  }

  // The output folders: new, or replaced with --force.
  Outputs outputs;
  if (!CheckOutputs(options, outputs, error)) {
    return fail(2, error);
  }

  SetTrace(options.trace);
  if (!OpenFeed(options, error) || !ChooseZone(options, error)) {
    return fail(1, error);
  }
  // Local dates (the daily loss limit, the day roll-over, the log's and the
  // report's times) are the recording program's, whatever this machine's zone.
  if (!platform::UseTimeZone(options.tz)) {
    return fail(1, "cannot use the time zone " + options.tz);
  }
  UseFills(options);

  if (!MakeOutputs(options, outputs, error)) {
    return fail(1, error);
  }
  fs::current_path(outputs.out, ec);
  SetDiskFlushes(false);  // the output can be made again: no waiting for the disk

  // Paper mode with the amounts and engines asked for.
  static Settings settings;
  static KeyStore key_store;  // empty: paper mode
  settings.accepted = true;
  settings.real_money = false;
  settings.bet = options.bet;
  settings.day_stop = options.day_stop;
  settings.paper_start = options.start_cash;
  settings.crypto = options.engines.count("crypto") > 0;
  settings.favorites = options.engines.count("favorites") > 0;
  settings.closer = options.engines.count("closer") > 0;
  settings.parlay = false;
  SaveSettings(settings);

  auto bot = std::make_unique<Bot>(key_store, settings);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    LoadState(*bot);
    // Nothing reads the state file while the replay runs: Run writes it at the end.
    bot->state_at_end_only = true;
  }
  LoadLogTail(*bot);
  RunResult run = Run(options, *bot);

  run.last_answer_s = CurrentFeed().read_ms / 1000.0;
  MarkOpenBets(*bot, run);
  const auto figures = Figures(*bot, run);
  const std::string html = ReportHtml(*bot, options, run, figures);
  if (!WriteFileAtomic("report.html", html)) {
    RemoveMade(outputs);
    return fail(1, "cannot write report.html");
  }
  if (!options.csv_dir.empty() && !WriteCsv(platform::Utf8FromPath(outputs.csv), *bot, run, error)) {
    RemoveMade(outputs);
    return fail(1, error);
  }
  const Feed& feed = CurrentFeed();
  std::printf("Replayed %s to %s (%.0f market seconds in %.2f s, %lld answers%s)\n",
              FormatLocal(run.start_s, "%Y-%m-%d %H:%M:%S").c_str(), FormatLocal(run.end_s, "%Y-%m-%d %H:%M:%S").c_str(),
              run.end_s - run.start_s, run.wall_s, feed.answers,
              feed.faithful ? ", as recorded" : ", rules from the file");
  std::printf("Time zone: %s (%s)\n", options.tz.c_str(), options.tz_from.c_str());
  std::printf("%s\n", FillsLine(options).c_str());
  if (!feed.stop_note.empty()) std::printf("Recording damage, read up to it: %s", feed.stop_note.c_str());
  const std::string fidelity = FidelityNote(feed);
  if (!fidelity.empty()) std::printf("%s\n", fidelity.c_str());
  if (!UnsettledNote(run).empty()) std::printf("%s\n", UnsettledNote(run).c_str());
  for (const std::string& line : EngineErrorLines(CurrentEngineErrors())) std::printf("%s\n", line.c_str());
  std::printf("Parlays were not replayed: their quotes are never public.\n\n%s%s\n%s\n%s\nReport: %s/report.html\n",
              SummaryTable(figures).c_str(), OpenBetsLine(figures.at("TOTAL")).c_str(),
              StatisticsTable(figures, options.start_cash).c_str(), CalibrationTable(Calibration(*bot)).c_str(),
              options.out.c_str());
  if (!options.csv_dir.empty())
    std::printf("CSV: %s/bets.csv, days.csv, balance.csv\n", options.csv_dir.c_str());
  const std::string dead = LoopsFailedOnEveryPass(CurrentEngineErrors());
  std::vector<std::string> warnings;
  if (!UnsettledNote(run).empty()) warnings.push_back(UnsettledNote(run));
  if (!feed.stop_note.empty()) warnings.push_back("Recording damage, read up to it: " + feed.stop_note);
  std::string dead_note;
  if (!dead.empty()) {
    dead_note = "the " + dead + " engines failed on every pass: the figures are not what these rules would have done";
    warnings.push_back(dead_note);
  }
  summary = SummaryJson(options, run, figures, feed, warnings);
  if (!options.summary_file.empty() && !WriteFileAtomic(options.summary_file, summary + "\n"))
    return fail(1, "cannot write " + options.summary_file);
  if (!dead.empty()) {
    error = dead_note;
    if (!options.quiet)
      std::fprintf(stderr, "velquor-replay: %s (every error is in %s/data/vq_log.txt)\n", dead_note.c_str(),
                   options.out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vq::replay

int main(int argc, char** argv) {
  using namespace vq;
  using namespace vq::replay;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "velquor-replay: %s\n%s%s", error.c_str(), kUsage, kCsvColumns);
    return 2;
  }
  if (options.help) {
    std::printf("%s%s", kUsage, kCsvColumns);
    return 0;
  }
  if (options.version) {
    std::printf("velquor-replay build %d\n", BuildNumber);
    return 0;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  for (std::string& r : options.recordings) {
    if (!fs::is_regular_file(platform::PathFromUtf8(r), ec)) {
      std::fprintf(stderr, "velquor-replay: %s: no such recording\n", r.c_str());
      return 2;
    }
    r = platform::Utf8FromPath(fs::absolute(platform::PathFromUtf8(r), ec));
  }
  // The run works in its output folder: a summary file named relative to here.
  if (!options.summary_file.empty())
    options.summary_file = platform::Utf8FromPath(fs::absolute(platform::PathFromUtf8(options.summary_file), ec));

  if (!options.variants_file.empty()) {
    // Batch: the base rules read and checked once, the variants file whole.
    if (!options.rules_file.empty()) {
      const std::string text = ReadWholeFile(options.rules_file);
      options.rules_doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!options.rules_doc.is_object()) {
        std::fprintf(stderr, "velquor-replay: %s: cannot read the rules file as a JSON object\n",
                     options.rules_file.c_str());
        return 2;
      }
      const std::vector<std::string> problems = CheckRulesDocument(options.rules_doc);
      for (const std::string& p : problems)
        std::fprintf(stderr, "velquor-replay: %s: %s\n", options.rules_file.c_str(), p.c_str());
      if (!problems.empty()) return 2;
    }
    std::vector<Json> variants;
    if (!ReadVariants(options.variants_file, variants, error)) {
      std::fprintf(stderr, "velquor-replay: %s\n", error.c_str());
      return 2;
    }
    return RunBatch(options, variants, RunReplay);
  }
  std::string summary;
  return RunReplay(options, summary, error);
}
