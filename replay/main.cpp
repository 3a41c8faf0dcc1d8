// velquor-replay RECORDING... [--rules FILE] [--bet DOLLARS] [--day-stop DOLLARS]
//               [--engines LIST] [--out DIR] [--force]
//
// Re-runs the engines on recorded market days in paper mode and writes, into
// DIR, the files a real run writes (data/vq_state.json, data/vq_log.txt,
// data/vq_equity_paper.csv, data/vq_settings.json) and report.html; prints the
// figures per engine. Exit codes: 0 done, 1 the replay could not run (a file
// it cannot read or write), 2 a usage error.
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
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "replay/replay.h"
#include "store/activity_log.h"
#include "store/files.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "store/settings.h"

namespace vq::replay {

const char* const kUsage =
    "usage: velquor-replay RECORDING... [--rules FILE] [--bet DOLLARS] [--day-stop DOLLARS]\n"
    "                      [--engines crypto,favorites,closer] [--out DIR] [--force]\n"
    "  RECORDING   data/recordings/YYYY-MM-DD.jsonl.zst files of velquor --record, oldest first\n"
    "  --rules     a plain rules document to try instead of the rules the recording holds\n"
    "  --bet       dollars per bet, 1 to 1000 (10)\n"
    "  --day-stop  daily loss limit in dollars, at least 1 (30)\n"
    "  --engines   the engines to run (crypto,favorites,closer); parlays are never replayed\n"
    "  --out       the output folder (replay-out); an existing one only with --force\n";

namespace {

bool Amount(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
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

}  // namespace vq::replay

int main(int argc, char** argv) {
  using namespace vq;
  using namespace vq::replay;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "velquor-replay: %s\n%s", error.c_str(), kUsage);
    return 2;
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

  // A rules document to try: read and checked by the program's own readers.
  Json plain_rules;
  if (!options.rules_file.empty()) {
    const std::string text = ReadWholeFile(options.rules_file);
    if (text.empty()) {
      std::fprintf(stderr, "velquor-replay: %s: cannot read the rules file\n", options.rules_file.c_str());
      return 2;
    }
    try {
      plain_rules = Json::parse(text);
      if (!plain_rules.is_object()) throw std::runtime_error("the rules document is not a JSON object");
      ReadSportsRules(plain_rules);
      ReadCloserRules(plain_rules);
      ReadCryptoRules(plain_rules.value("crypto", Json::object()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velquor-replay: %s: %s\n", options.rules_file.c_str(), e.what());
      return 2;
    }
    UsePlainRules(plain_rules);
  }

  // The output folder: new, or replaced with --force.
  const fs::path out = platform::PathFromUtf8(options.out);
  if (fs::exists(out, ec)) {
    if (!options.force) {
      std::fprintf(stderr, "velquor-replay: %s exists; give --force to replace it\n", options.out.c_str());
      return 2;
    }
    fs::remove_all(out / "data", ec);
    fs::remove(out / "report.html", ec);
  }
  fs::create_directories(out, ec);
  if (ec || !fs::is_directory(out, ec)) {
    std::fprintf(stderr, "velquor-replay: cannot make %s\n", options.out.c_str());
    return 1;
  }

  SetTrace(options.trace);
  if (!OpenFeed(options, error)) {
    std::fprintf(stderr, "velquor-replay: %s\n", error.c_str());
    return 1;
  }
  fs::current_path(out, ec);
  SetDiskFlushes(false);  // the output can be made again: no waiting for the disk

  // Paper mode with the amounts and engines asked for.
  static Settings settings;
  static KeyStore key_store;  // empty: paper mode
  settings.accepted = true;
  settings.real_money = false;
  settings.bet = options.bet;
  settings.day_stop = options.day_stop;
  settings.crypto = options.engines.count("crypto") > 0;
  settings.favorites = options.engines.count("favorites") > 0;
  settings.closer = options.engines.count("closer") > 0;
  settings.parlay = false;
  SaveSettings(settings);

  auto bot = std::make_unique<Bot>(key_store, settings);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    LoadState(*bot);
  }
  LoadLogTail(*bot);
  const RunResult run = Run(options, *bot);

  const Feed& read = CurrentFeed();
  if (read.faithful && read.rules_boxes == 0) {
    std::fprintf(stderr,
                 "velquor-replay: the recording holds no trading rules (a sandbox export has none): "
                 "give a rules document with --rules FILE\n");
    return 1;
  }
  const auto figures = Figures(*bot, run);
  const std::string html = ReportHtml(*bot, options, run, figures);
  if (!WriteFileAtomic("report.html", html)) {
    std::fprintf(stderr, "velquor-replay: cannot write report.html\n");
    return 1;
  }
  const Feed& feed = CurrentFeed();
  std::printf("Replayed %s to %s (%.0f market seconds in %.2f s, %lld answers%s)\n",
              FormatLocal(run.start_s, "%Y-%m-%d %H:%M:%S").c_str(), FormatLocal(run.end_s, "%Y-%m-%d %H:%M:%S").c_str(),
              run.end_s - run.start_s, run.wall_s, feed.answers,
              feed.faithful ? ", as recorded" : ", rules from the file");
  if (!feed.stop_note.empty()) std::printf("Recording damage, read up to it: %s", feed.stop_note.c_str());
  std::printf("Parlays were not replayed: their quotes are never public.\n\n%s\nReport: %s/report.html\n",
              SummaryTable(figures).c_str(), options.out.c_str());
  return 0;
}
