// The recorder: one day file open at a time, written under one lock by
// whichever thread read the answer.
#include "app/record.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engines/rules.h"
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

// The file for `t_ms`, opened (with a header) when the day changed. g_lock held.
RecordingFile* FileFor(long long t_ms) {
  const std::string path = RecordingPathFor(t_ms);
  if (g_file && path == g_path) return g_file->ok() ? g_file.get() : nullptr;
  g_file.reset();
  TrimRecordings(g_limit, path);
  g_file = std::make_unique<RecordingFile>(path);
  g_path = path;
  g_file->Header(t_ms, BuildNumber);
  return g_file->ok() ? g_file.get() : nullptr;
}

void OnAnswer(const std::string& source, const std::string& target, const HttpResponse& answer) {
  const long long t = WallNowMillis();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return;  // an answer that arrived as recording stopped
  if (RecordingFile* f = FileFor(t)) f->Answer(t, source, target, answer.status, answer.body);
}

void OnRulesBox(const std::string& box) {
  const long long t = WallNowMillis();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return;
  if (RecordingFile* f = FileFor(t)) f->RulesBox(t, box);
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
    FileFor(WallNowMillis());
  }
  SetPublicAnswerObserver(OnAnswer);
  SetRulesBoxObserver(OnRulesBox);
}

void StopRecording() {
  SetPublicAnswerObserver(nullptr);
  SetRulesBoxObserver(nullptr);
  std::lock_guard<std::mutex> g(g_lock);
  g_active = false;
  g_file.reset();
  g_path.clear();
}

}  // namespace vq
