// Batch mode (--variants FILE): many variants of one replay over one read of
// the recordings.
//
// The recordings are read and decoded once, into memory (up to
// kPreloadLimitBytes of answers; beyond it each variant reads the files
// itself). Each variant then runs in a child process forked from that state,
// so it starts exactly where a separate run would: every process-wide piece
// of the program (clock, settings, steps, files) is fresh, and its result is
// byte for byte a separate run's. Up to --jobs children run at once; their
// one-line summaries are printed in the order of the variants file.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "replay/replay.h"

namespace vq::replay {

namespace {

#ifndef _WIN32
namespace fs = std::filesystem;

// Names ApplyVariant accepts; anything else in a variant is refused as unknown, so a new setting
// has to be added here as well as read below. "id" is listed although only RunVariant uses it.
const std::set<std::string> kVariantMembers = {"bet",   "day_stop",   "engines",   "fills", "id",
                                               "latency_ms", "rules", "start_cash"};

// The variant's settings over the batch's own; false with `error` when a
// member is unknown or out of range.
bool ApplyVariant(const Json& v, const Options& base, Options& o, std::string& error) {
  // The variant starts as a copy of the batch's options, so a member it leaves out keeps the
  // batch's value. The batch file, job count, summary file and CSV folder are then reset, as every
  // child would otherwise carry the same ones.
  o = base;
  o.variants_file.clear();
  o.jobs = 1;
  o.summary_file.clear();
  o.csv_dir.clear();
  for (const auto& [name, value] : v.items())
    if (!kVariantMembers.count(name)) {
      error = "unknown member \"" + name + "\"";
      return false;
    }
  // Reads an optional number: when absent, `out` keeps its value and the result is true. The
  // bounds are inclusive, so a bet of 1 or 1000 passes and 0.5 ends the variant with an error. The
  // presence test comes first because [] on a const Json must not be given a missing key.
  auto number = [&](const char* name, double lo, double hi, double& out) {
    if (!v.contains(name)) return true;
    if (!v[name].is_number() || !std::isfinite(v[name].get<double>()) || v[name].get<double>() < lo ||
        v[name].get<double>() > hi) {
      error = std::string(name) + " must be a number from " + Json(lo).dump() + " to " + Json(hi).dump() +
              ", not " + v[name].dump();
      return false;
    }
    out = v[name].get<double>();
    return true;
  };
  if (!number("bet", 1, 1000, o.bet) || !number("day_stop", 1, 1e6, o.day_stop)) return false;
  if (!number("start_cash", 1, 1e9, o.start_cash)) return false;
  // The helper writes doubles, so the latency takes a detour through one. It starts at the batch's
  // value, which passes the whole-number test unchanged; a given 250.0 passes too, and 250.5 is
  // refused.
  double latency = static_cast<double>(o.latency_ms);
  if (!number("latency_ms", 0, 60000, latency)) return false;
  if (latency != std::floor(latency)) {
    error = "latency_ms must be a whole number of milliseconds";
    return false;
  }
  o.latency_ms = static_cast<long long>(latency);
  if (v.contains("fills")) {
    if (v["fills"] != "best" && v["fills"] != "book") {
      error = "fills must be \"best\" or \"book\", not " + v["fills"].dump();
      return false;
    }
    o.book_fills = v["fills"] == "book";
  }
  if (v.contains("engines")) {
    if (!v["engines"].is_array() || v["engines"].empty()) {
      error = "engines must be a list of crypto, favorites, closer";
      return false;
    }
    // The variant's list replaces the batch's engines rather than adding to them. An element that
    // is not text equals none of the three names, so it is refused before the conversion to a
    // string.
    o.engines.clear();
    for (const Json& e : v["engines"]) {
      if (e != "crypto" && e != "favorites" && e != "closer") {
        error = "unknown engine " + e.dump() + " (crypto, favorites, closer)";
        return false;
      }
      o.engines.insert(e.get<std::string>());
    }
  }
  if (v.contains("rules")) {
    if (!v["rules"].is_object()) {
      error = "rules must be an object (a merge patch of the base rules)";
      return false;
    }
    if (base.rules_file.empty() && base.rules_doc.is_null()) {
      error = "a rules patch needs the base rules (--rules FILE)";
      return false;
    }
    // Merge patch semantics: a null removes the member, an object is merged member by member, and
    // any other value, a list included, replaces the old one whole. Only this variant's copy
    // changes.
    o.rules_doc.merge_patch(v["rules"]);
  }
  return true;
}

// Writes all of `text` to `fd`.
void WriteAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // A pipe may take only part of a long text, so each round continues after the bytes already
    // written.
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// One variant in this (child) process: its summary line.
std::string RunVariant(const Json& v, const Options& base, const std::string& dir, RunOne run_one) {
  // Relies on ReadVariants having checked that the id is non-empty text. Failures below are
  // returned as a summary line with "ok" false, so the process still exits normally and the parent
  // passes that line on.
  const std::string id = v["id"].get<std::string>();
  Options o;
  std::string error;
  if (!ApplyVariant(v, base, o, error)) return Json{{"error", error}, {"id", id}, {"ok", false}}.dump();
  // A folder of its own keeps variants running at the same time from writing over each other's
  // files.
  o.out = dir;
  o.force = true;
  o.quiet = true;
  std::string summary;
  const int code = run_one(o, summary, error);
  if (code != 0 || summary.empty())
    return Json{{"error", error.empty() ? "the replay ended with " + std::to_string(code) : error},
                {"id", id},
                {"ok", false}}
        .dump();
  Json s = Json::parse(summary, nullptr, /*allow_exceptions=*/false);
  if (!s.is_object()) return Json{{"error", "no summary"}, {"id", id}, {"ok", false}}.dump();
  // SummaryJson leaves "id" empty; it is filled in here, where the variant is known.
  s["id"] = id;
  return s.dump();
}
#endif

}  // namespace

// Reads one JSON object per line and stops at the first bad one. `out` is appended to and not
// cleared, so it should come in empty: the closing check for no variants looks at its whole
// content.
bool ReadVariants(const std::string& file, std::vector<Json>& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file + ": cannot read the variants file";
    return false;
  }
  std::set<std::string> ids;
  std::string line;
  // Blank lines are counted too, so the number in an error is the line's real place in the file.
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    const std::string where = file + ":" + std::to_string(n) + ": ";
    if (!v.is_object()) {
      error = where + "not a JSON object";
      return false;
    }
    if (!v.contains("id") || !v["id"].is_string() || v["id"].get<std::string>().empty()) {
      error = where + "a variant needs an \"id\" (text)";
      return false;
    }
    const std::string id = v["id"];
    // RunBatch appends the id to the output root as a folder name; a separator or ".." would lead
    // out of that root.
    if (id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") {
      error = where + "the id \"" + id + "\" cannot name a folder";
      return false;
    }
    // Two variants with one id would share a folder and could not be told apart in the results.
    if (!ids.insert(id).second) {
      error = where + "the id \"" + id + "\" is used twice";
      return false;
    }
    out.push_back(std::move(v));
  }
  if (out.empty()) {
    error = file + ": no variants";
    return false;
  }
  return true;
}

std::string SummaryJson(const Options& options, const RunResult& run,
                        const std::map<std::string, EngineFigures>& figures, const Feed& feed,
                        const std::vector<std::string>& warnings) {
  auto cents = [](double v) { return Json(std::round(v * 100) / 100); };
  // JSON has no infinity or NaN, so such a ratio becomes null. Others keep six places: 0.12345678
  // becomes 0.123457.
  auto ratio = [](double v) { return std::isfinite(v) ? Json(std::round(v * 1e6) / 1e6) : Json(nullptr); };
  Json f = Json::object();
  for (const auto& [engine, x] : figures)
    f[engine] = Json{{"bets", x.bets},
                     {"wins", x.wins},
                     {"losses", x.losses},
                     {"voids", x.voids},
                     {"open", x.open},
                     {"staked", cents(x.staked)},
                     {"fees", cents(x.fees)},
                     {"pnl", cents(x.pnl)},
                     {"drawdown", cents(x.drawdown)},
                     {"return", ratio(x.ret)},
                     {"days", x.days},
                     {"sharpe", ratio(x.sharpe)},
                     {"sortino", ratio(x.sortino)},
                     {"max_drawdown_s", std::round(x.drawdown_s)},
                     {"profit_factor", ratio(x.profit_factor)},
                     {"expectancy", ratio(x.expectancy)},
                     {"exposure", ratio(x.exposure)},
                     {"at_risk", cents(x.at_risk)},
                     {"open_cost", cents(x.open_cost)},
                     {"open_value", cents(x.open_value)}};
  // These counts are process-wide and not part of `run`; in a batch each forked child has its own.
  // They count failed passes, so two error lines in one pass add one.
  const EngineErrors& errors = CurrentEngineErrors();
  (void)options;
  return Json{{"counts",
               {{"engine_errors", errors.sports.failed + errors.crypto.failed},
                {"passes", feed.passes_run},
                {"skipped", feed.skipped},
                {"unanswered", feed.unanswered},
                {"unsettled", static_cast<long long>(run.unsettleable.size())}}},
              {"end_s", run.end_s},
              {"figures", f},
              {"id", ""},
              {"ok", true},
              {"start_s", run.start_s},
              {"warnings", warnings}}
      .dump();
}

#ifdef _WIN32
int RunBatch(const Options&, const std::vector<Json>&, RunOne) {
  // Each variant needs a process forked from the decoded recordings.
  std::fprintf(stderr, "velquor-replay: --variants needs a Linux machine; run each variant on its own with --summary\n");
  return 2;
}
#else
// Returns 0 once all variants have been handled, even if some failed; a failure shows only in that
// variant's line.
int RunBatch(const Options& options, const std::vector<Json>& variants, RunOne run_one) {
  std::string note;
  // Has to come before the first fork, so that the children inherit the decoded lines instead of
  // decoding them again.
  PreloadRecordings(options.recordings, kPreloadLimitBytes, note);
  if (!note.empty()) std::fprintf(stderr, "velquor-replay: %s\n", note.c_str());
  // A fork copies unwritten stream buffers, and the child flushes its streams before it exits;
  // emptying them here leaves nothing to be written twice.
  std::fflush(stdout);
  std::fflush(stderr);

  // Without --out the variants' files go to a scratch folder, removed after.
  std::error_code ec;
  // Stays empty when --out is given, which is what keeps the final clean-up from deleting the
  // user's folder.
  std::string scratch;
  if (options.out_given) {
    fs::create_directories(platform::PathFromUtf8(options.out), ec);
  } else {
    char tmpl[] = "/tmp/velquor-replay-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::fprintf(stderr, "velquor-replay: cannot make a scratch folder\n");
      return 1;
    }
    scratch = tmpl;
  }
  const std::string root = options.out_given ? options.out : scratch;

  struct Child {
    pid_t pid;
    int fd;
    size_t index;
    std::string text;
  };
  // Slots follow the variants file, not the order in which children finish.
  std::vector<std::string> results(variants.size());
  std::vector<Child> running;
  size_t next = 0;
  // At least one: with zero jobs no child would ever start and the loop below would never end.
  const size_t jobs = static_cast<size_t>(std::max(1, options.jobs));
  while (next < variants.size() || !running.empty()) {
    while (running.size() < jobs && next < variants.size()) {
      int fds[2];
      if (pipe(fds) != 0) {
        results[next] = Json{{"error", "cannot start the variant"}, {"id", variants[next]["id"]}, {"ok", false}}.dump();
        ++next;
        continue;
      }
      const std::string dir = root + "/" + variants[next]["id"].get<std::string>();
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        // The child's own output is not the batch's: only its summary is.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
          dup2(null, 1);
          dup2(null, 2);
        }
        WriteAll(fds[1], RunVariant(variants[next], options, dir, run_one));
        close(fds[1]);
        std::fflush(nullptr);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent, hence the explicit flush just before.
        _exit(0);
      }
      // The parent must give up its write end, or the pipe would never report its end and the
      // child would never be seen as finished.
      close(fds[1]);
      if (pid < 0) {
        close(fds[0]);
        results[next] = Json{{"error", "cannot start the variant"}, {"id", variants[next]["id"]}, {"ok", false}}.dump();
      } else {
        running.push_back(Child{pid, fds[0], next, {}});
      }
      ++next;
    }
    // Reached with nothing running when every start in this round failed; polling no descriptors
    // without a timeout would block for good.
    if (running.empty()) continue;
    std::vector<pollfd> polls;
    for (const Child& c : running) polls.push_back(pollfd{c.fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0) continue;
    // Goes backwards so that erasing an entry shifts only those already visited, and polls[i]
    // still matches running[i].
    for (size_t i = running.size(); i-- > 0;) {
      // Any event counts, not just POLLIN: a child that closed its end may show only as a hang-up,
      // and the read then returns 0.
      if (!polls[i].revents) continue;
      Child& c = running[i];
      char buf[65536];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.text.append(buf, static_cast<size_t>(n));
        continue;
      }
      close(c.fd);
      int status = 0;
      // The pipe has ended, so the child is exiting or gone; waiting collects its status and
      // leaves no zombie.
      waitpid(c.pid, &status, 0);
      // A normal exit without text is a failure too. After a crash, text already received is
      // dropped for an error line, such as "ended with signal 9" for a killed child.
      const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !c.text.empty();
      results[c.index] =
          clean ? c.text
                : Json{{"error", WIFSIGNALED(status) ? "the variant's process ended with signal " +
                                                           std::to_string(WTERMSIG(status))
                                                     : std::string("the variant's process failed")},
                       {"id", variants[c.index]["id"]},
                       {"ok", false}}
                      .dump();
      running.erase(running.begin() + static_cast<long>(i));
    }
  }
  for (const std::string& r : results) std::printf("%s\n", r.c_str());
  if (!scratch.empty()) fs::remove_all(scratch, ec);
  return 0;
}

#endif

}  // namespace vq::replay
