// The activity log: vq_log.txt in the data folder and the Bot's log_tail.
//
// Every entry is one line "%m-%d %H:%M:%S <message>" in local time. The tail in
// memory is bounded (at most 400 lines, cut back to 301); the file grows by
// appends and is cut to its newest 2000 lines at start-up once it has passed
// 2,000,000 bytes. A program that runs for months without a restart would let
// it grow without end, so the append that takes it past 2,000,000 bytes cuts it
// too, the same way (newest lines, each with its line break), to at most 2000
// lines and at most 1,000,000 bytes: a file of long lines then has room to
// grow again before the next cut, instead of being rewritten at every append.
#include "store/activity_log.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "store/files.h"

namespace vq {

namespace {

constexpr size_t kTailMax = 400;          // log_tail limit while running
constexpr size_t kTailDrop = 100;         // oldest lines dropped past the limit
constexpr size_t kReadMax = 4000;         // lines held while reading the file
constexpr size_t kReadDrop = 2000;        // oldest lines dropped past kReadMax
constexpr size_t kFileKeep = 2000;        // lines kept when the file is cut
constexpr std::uintmax_t kFileMaxBytes = 2000000;  // size past which the file is cut
constexpr size_t kStartTail = 120;        // lines in log_tail after start-up
constexpr std::uintmax_t kRunKeepBytes = 1000000;  // bytes kept at most by a cut while running

std::atomic<LogEchoFn> g_echo{nullptr};

// Serialises the appends with the cut made while running, so that no line is
// appended to the old file between its reading and its replacement. A leaf
// lock: nothing else is taken while it is held.
std::mutex g_file_lock;

// The lines of the file, without their line breaks, reading at most kReadMax
// at a time (the oldest kReadDrop go when it grows past that).
std::deque<std::string> ReadLogLines(const std::string& path) {
  std::deque<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (f.is_open() && std::getline(f, line)) {
    // A file written on Windows ends its lines in "\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > kReadMax) lines.erase(lines.begin(), lines.begin() + kReadDrop);
  }
  return lines;
}

// Rewrites the file with the newest kFileKeep lines of `lines`, fewer when
// they would take more than `max_bytes`. Through a temporary file and a rename:
// a crash during the cut leaves the old, long file rather than a half-written one.
void WriteNewestLines(const std::string& path, const std::deque<std::string>& lines, std::uintmax_t max_bytes) {
  const std::uintmax_t eol = std::strlen(platform::TextLineEnd());
  size_t first = lines.size() > kFileKeep ? lines.size() - kFileKeep : 0;
  std::uintmax_t bytes = 0;
  size_t keep_from = lines.size();
  while (keep_from > first && bytes + lines[keep_from - 1].size() + eol <= max_bytes) {
    --keep_from;
    bytes += lines[keep_from].size() + eol;
  }
  std::string text;
  text.reserve(static_cast<size_t>(bytes));
  for (size_t i = keep_from; i < lines.size(); ++i) {
    text += lines[i];
    text += platform::TextLineEnd();
  }
  WriteFileAtomic(path, text);
}

}  // namespace

std::string LogPath() { return DataDir() + "/vq_log.txt"; }

void SetLogEcho(LogEchoFn fn) { g_echo.store(fn); }

void AppendLog(Bot& bot, const std::string& message) {
  std::string line = FormatLocal(WallNow(), "%m-%d %H:%M:%S ");
  line.reserve(line.size() + message.size() + 1);
  // Messages carry text from outside (titles, error texts): a line break there
  // would split one entry into two lines, so it becomes a blank.
  for (char c : message) line.push_back((c == '\n' || c == '\r') ? ' ' : c);

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.log_tail.push_back(line);
    if (bot.log_tail.size() > kTailMax)
      bot.log_tail.erase(bot.log_tail.begin(), bot.log_tail.begin() + kTailDrop);
  }

  // The whole line in one append: lines of two threads appending at once
  // never interleave inside a line. When the file cannot be written the entry
  // lives in log_tail only.
  line += platform::TextLineEnd();
  const std::string path = LogPath();
  {
    std::lock_guard<std::mutex> g(g_file_lock);
    platform::AppendWhole(path, line);
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kFileMaxBytes) WriteNewestLines(path, ReadLogLines(path), kRunKeepBytes);
  }
  if (LogEchoFn echo = g_echo.load()) echo(line.substr(0, line.size() - std::strlen(platform::TextLineEnd())));
}

size_t CountLogMessages(const std::string& message) {
  std::string wanted;
  for (char c : message) wanted.push_back((c == '\n' || c == '\r') ? ' ' : c);
  std::ifstream f(LogPath(), std::ios::binary);
  std::string line;
  size_t n = 0;
  constexpr size_t kStamp = 15;  // "%m-%d %H:%M:%S "
  while (f.is_open() && std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() == kStamp + wanted.size() && line.compare(kStamp, std::string::npos, wanted) == 0) ++n;
  }
  return n;
}

void LoadLogTail(Bot& bot) {
  const std::string path = LogPath();
  const std::deque<std::string> lines = ReadLogLines(path);

  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  // At start-up the newest 2000 lines stay, however long.
  if (!ec && size > kFileMaxBytes) WriteNewestLines(path, lines, UINTMAX_MAX);

  size_t first = lines.size() > kStartTail ? lines.size() - kStartTail : 0;
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.log_tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

}  // namespace vq
