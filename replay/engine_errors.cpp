// Engine errors of a replay: the loops' iterations run as in the program, and
// the error lines they write to the activity log are counted per loop, so a
// replay whose engines could not work on the rules says so.
#include <cstdio>
#include <mutex>

#include "app/bot.h"
#include "replay/replay.h"
#include "store/activity_log.h"

namespace vq::replay {

namespace {

EngineErrors g_errors;
std::vector<std::string> g_lines;  // the activity log's lines of the iteration running

void CollectLine(const std::string& line) { g_lines.push_back(line); }

// Counts one iteration into `loop`: `lines` as the activity log got them
// during it, `prefix` the loop's error prefix, `loaded` whether the rules
// were installed at its end.
void CountPass(LoopErrors& loop, const std::vector<std::string>& lines, const std::string& prefix, bool loaded) {
  // A line is its time stamp ("%m-%d %H:%M:%S ", 15 characters), then the message.
  constexpr size_t kStamp = 15;
  bool failed = false;
  for (const std::string& line : lines) {
    if (line.size() < kStamp || line.compare(kStamp, prefix.size(), prefix) != 0) continue;
    if (loop.first.empty()) loop.first = line;
    failed = true;
  }
  if (loaded || failed) ++loop.passes;
  if (failed) ++loop.failed;
}

void Counted(Bot& bot, void (*iterate)(Bot&), const std::string& prefix, LoopErrors& loop) {
  g_lines.clear();
  SetLogEcho(CollectLine);
  iterate(bot);
  SetLogEcho(nullptr);
  bool loaded;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    loaded = bot.rules_loaded;
  }
  CountPass(loop, g_lines, prefix, loaded);
}

}  // namespace

void CountedSportsIteration(Bot& bot) { Counted(bot, SportsIteration, "error: ", g_errors.sports); }
void CountedCryptoIteration(Bot& bot) { Counted(bot, CryptoIteration, "crypto error: ", g_errors.crypto); }

const EngineErrors& CurrentEngineErrors() { return g_errors; }

std::vector<std::string> EngineErrorLines(const EngineErrors& e) {
  char head[160];
  std::snprintf(head, sizeof head, "Engine errors: %lld of %lld sports passes, %lld of %lld crypto passes",
                e.sports.failed, e.sports.passes, e.crypto.failed, e.crypto.passes);
  std::vector<std::string> out = {head};
  if (!e.sports.first.empty()) out.push_back("  first sports error: " + e.sports.first);
  if (!e.crypto.first.empty()) out.push_back("  first crypto error: " + e.crypto.first);
  return out;
}

std::string LoopsFailedOnEveryPass(const EngineErrors& e) {
  const bool sports = e.sports.passes > 0 && e.sports.failed == e.sports.passes;
  const bool crypto = e.crypto.passes > 0 && e.crypto.failed == e.crypto.passes;
  if (sports && crypto) return "sports and crypto";
  return sports ? "sports" : crypto ? "crypto" : "";
}

}  // namespace vq::replay
