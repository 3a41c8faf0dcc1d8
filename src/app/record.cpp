// The recorder: one day file open at a time, written under one lock by
// whichever thread read the answer.
//
// Its own thread (the keeper) does two things while recording: it ends a
// frame that has stayed open for the flush interval, so a quiet program also
// loses at most those seconds when killed; and it reads the settlement of every
// market whose book the program read, so that a replay with other rules can
// settle bets the live run never made. Those reads are public, one at a time,
// at most one a second, and stop once the market has settled.
#include "app/record.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "exchange/endpoints.h"
#include "exchange/http.h"
#include "platform/platform.h"
#include "update/identity.h"

namespace vq {

namespace {

std::mutex g_lock;
std::unique_ptr<RecordingFile> g_file;  // g_lock
std::string g_path;                     // g_lock: the file g_file writes
uint64_t g_limit = kRecordingFolderLimitBytes;
bool g_active = false;                  // g_lock: between Start and Stop

// The worker loop whose pass this thread is in (empty on other threads).
thread_local const char* t_loop = "";

// Markets whose settlement the keeper reads: the gateway path's market segment
// (as the program sent it) -> when to read next and when its book was last read.
struct Watch {
  long long next_ms = 0;
  long long last_book_ms = 0;
  long long wait_ms = kSettlementFirstWaitMs;
};
std::map<std::string, Watch> g_watch;   // g_lock
std::set<std::string> g_settled;        // g_lock: markets whose settlement was recorded
std::condition_variable g_wake;         // g_lock
std::thread g_keeper;

// "/v1/markets/SEGMENT/book" or ".../settlement": the segment, and which.
bool MarketTarget(const std::string& target, std::string& segment, bool& settlement) {
  static const std::string kPrefix = "/v1/markets/";
  if (target.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const size_t slash = target.find('/', kPrefix.size());
  if (slash == std::string::npos || slash == kPrefix.size()) return false;
  const std::string rest = target.substr(slash);
  if (rest != "/book" && rest != "/settlement") return false;
  segment = target.substr(kPrefix.size(), slash - kPrefix.size());
  settlement = rest == "/settlement";
  return true;
}

// Keeps the watch list up to date with an answer just read. g_lock held.
void WatchAnswer(long long t, const std::string& source, const std::string& target, const HttpResponse& answer) {
  std::string segment;
  bool settlement = false;
  if (source != "gateway" || !MarketTarget(target, segment, settlement)) return;
  if (settlement) {
    if (answer.status != 200) return;
    const Json doc = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("settlement") || doc["settlement"].is_null()) return;
    g_watch.erase(segment);
    g_settled.insert(segment);
    return;
  }
  if (g_settled.count(segment)) return;
  Watch& w = g_watch[segment];
  w.last_book_ms = t;
  // While its book is being read the market is most likely still open.
  w.next_ms = std::max(w.next_ms, t + kSettlementFirstWaitMs);
}

// The file for `t_ms`, opened (with a header) when the day changed. g_lock held.
RecordingFile* FileFor(long long t_ms) {
  const std::string path = RecordingPathFor(t_ms);
  if (g_file && path == g_path) return g_file->ok() ? g_file.get() : nullptr;
  g_file.reset();
  TrimRecordings(g_limit, path);
  g_file = std::make_unique<RecordingFile>(path);
  g_path = path;
  g_file->Header(t_ms, BuildNumber, platform::LocalTimeZoneName());
  return g_file->ok() ? g_file.get() : nullptr;
}

void OnAnswer(const std::string& source, const std::string& target, const HttpResponse& answer) {
  const long long t = WallNowMillis();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return;  // an answer that arrived as recording stopped
  if (RecordingFile* f = FileFor(t)) f->Answer(t, source, target, answer.status, answer.body, t_loop);
  WatchAnswer(t, source, target, answer);
}

void OnRulesBox(const std::string& box) {
  const long long t = WallNowMillis();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return;
  if (RecordingFile* f = FileFor(t)) f->RulesBox(t, box, t_loop);
}

void OnPass(const char* loop) {
  t_loop = loop;
  const long long t = WallNowMillis();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return;
  if (RecordingFile* f = FileFor(t)) f->Pass(t, loop);
}

// The keeper's loop: frame ends on time and the settlement reads.
void Keep() {
  long long last_read_ms = 0;
  std::unique_lock<std::mutex> g(g_lock);
  while (g_active) {
    g_wake.wait_for(g, std::chrono::milliseconds(250));
    if (!g_active) break;
    if (g_file) g_file->FlushIfDue();
    const long long now = WallNowMillis();
    if (now - last_read_ms < kSettlementReadGapMs) continue;
    // The market due longest ago; markets not read for two days are dropped.
    std::string due;
    long long due_at = now + 1;
    for (auto it = g_watch.begin(); it != g_watch.end();) {
      if (now - it->second.last_book_ms > kSettlementWatchMs) {
        it = g_watch.erase(it);
        continue;
      }
      if (it->second.next_ms < due_at) {
        due_at = it->second.next_ms;
        due = it->first;
      }
      ++it;
    }
    if (due.empty()) continue;
    Watch& w = g_watch[due];
    w.next_ms = now + w.wait_ms;
    w.wait_ms = std::min(w.wait_ms * 2, kSettlementLongestWaitMs);
    last_read_ms = now;
    g.unlock();
    // The answer reaches OnAnswer like any other public read, which records it
    // and takes the market off the list once it has settled.
    PublicGet("gateway", GatewayUrl(), "/v1/markets/" + due + "/settlement", {"Accept: application/json"}, 10);
    g.lock();
  }
}

}  // namespace

std::string RecordingPathFor(long long t_ms) {
  std::time_t t = static_cast<std::time_t>(t_ms / 1000);
  std::tm utc{};
  platform::UtcTime(t, utc);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.jsonl.zst", &utc);
  return RecordingsDir() + "/" + name;
}

void TrimRecordings(uint64_t limit_bytes, const std::string& keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, uint64_t>> days;  // file names sort by date
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(platform::PathFromUtf8(RecordingsDir()), ec)) {
    const std::string name = platform::Utf8FromPath(e.path().filename());
    if (name.size() != 20 || name.substr(10) != ".jsonl.zst") continue;
    const uint64_t size = e.file_size(ec);
    if (ec) continue;
    days.emplace_back(platform::Utf8FromPath(e.path()), size);
    total += size;
  }
  std::sort(days.begin(), days.end());
  for (const auto& [path, size] : days) {
    if (total < limit_bytes) break;
    if (path == keep) continue;
    if (fs::remove(platform::PathFromUtf8(path), ec)) total -= size;
  }
}

void StartRecording(uint64_t limit_bytes) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_limit = limit_bytes;
    g_active = true;
    g_watch.clear();
    g_settled.clear();
    FileFor(WallNowMillis());
  }
  SetPublicAnswerObserver(OnAnswer);
  SetRulesBoxObserver(OnRulesBox);
  SetPassObserver(OnPass);
  g_keeper = std::thread(Keep);
}

void StopRecording() {
  SetPassObserver(nullptr);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_active = false;
  }
  g_wake.notify_all();
  if (g_keeper.joinable()) g_keeper.join();
  SetPublicAnswerObserver(nullptr);
  SetRulesBoxObserver(nullptr);
  std::lock_guard<std::mutex> g(g_lock);
  g_file.reset();
  g_path.clear();
}

}  // namespace vq
