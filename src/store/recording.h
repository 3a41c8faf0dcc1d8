// Recordings of the public answers the program reads: the exchange gateway's
// market data (books, settlements, crypto events, live events pages) and the
// price feed, plus the sealed rules box as it was received. A recording is
// what velquor-replay runs the engines on.
//
// Files: one per UTC day, data/recordings/YYYY-MM-DD.jsonl.zst. Each is a
// series of zstd frames whose text is JSON lines (keys in byte order):
//
//   {"build":10,"format":"velquor-recording","started":1765731234250,"tz":"Europe/Berlin","version":2}
//       at the start of each file and again after each start of the program;
//       "tz" is the time zone of the program's local dates (its daily loss
//       limit and day roll-over), absent in recordings of older builds
//   {"loop":"crypto","pass":true,"t":1765731234250}
//       a worker loop ("sports", "crypto" or "account") begins a pass
//   {"body":"...","loop":"crypto","src":"gateway","status":200,"t":1765731234250,"target":"/v1/markets/x/book"}
//       one answer: arrival time (Unix ms), the loop whose pass read it (no
//       "loop" when another thread did), where it came from ("gateway" or
//       "feed"), the request target (path and query), status and body
//   {"loop":"crypto","same":true,"src":"gateway","status":200,"t":...,"target":"..."}
//       an answer equal (status and body) to the previous one of that target
//   {"loop":"sports","rules_box":"...","t":...}
//       the sealed rules box exactly as the maker's service sent it, at the
//       time the program installed the rules it holds
//
// Format 1 (still read) had neither pass lines nor "loop" members. The pass
// lines and tags let a replay run each pass when the live one ran and answer
// each of its reads with what that very pass was answered, whatever the
// threads' timing was.
//
// A frame is closed at least every kRecordingFlushSeconds, so a program that
// is killed loses at most the last seconds: the reader takes every whole frame
// and says where a cut one stopped. Signed account and order requests are
// never recorded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/common.h"

namespace vq {

inline constexpr int kRecordingVersion = 2;
// The oldest format the reader still reads.
inline constexpr int kRecordingOldestVersion = 1;
inline constexpr const char* kRecordingFormat = "velquor-recording";
// Seconds between frame ends while answers arrive.
inline constexpr double kRecordingFlushSeconds = 2;
// The folder's size limit: when a new day's file starts (and at the program's
// start), the oldest days are removed until the folder holds less.
inline constexpr uint64_t kRecordingFolderLimitBytes = uint64_t{2} << 30;  // 2 GiB

// data/recordings
std::string RecordingsDir();

// One recording file being written (appended to). Not thread-safe: the
// program's recorder (app/record.h) serialises its calls.
struct RecordingFile {
  explicit RecordingFile(const std::string& path);  // appends
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  bool ok() const;
  // `tz`: the program's time zone (platform::LocalTimeZoneName).
  void Header(long long t_ms, int build, const std::string& tz);
  // `loop` is the worker loop whose pass read the answer or box; empty for
  // any other thread.
  void Pass(long long t_ms, const std::string& loop);
  void Answer(long long t_ms, const std::string& src, const std::string& target, int status,
              const std::string& body, const std::string& loop = std::string());
  void RulesBox(long long t_ms, const std::string& box, const std::string& loop = std::string());
  // Ends the frame when it has been open for kRecordingFlushSeconds, so a
  // quiet time still reaches the disk (called by the recorder's timer).
  void FlushIfDue();
  // Ends the current frame and writes it out.
  void Flush();

 private:
  void Line(const std::string& text);
  std::FILE* file_ = nullptr;
  void* cctx_ = nullptr;          // ZSTD_CCtx
  std::string pending_;           // compressed bytes not yet written
  bool open_frame_ = false;
  double last_flush_ = 0;         // steady seconds
  std::map<std::string, std::pair<int, size_t>> last_;  // src + target -> status, body hash
};

// Reads a recording line by line, frame by frame, without holding the file.
struct RecordingLine {
  enum Kind { kHeader, kAnswer, kRulesBox, kPass } kind = kAnswer;
  long long t_ms = 0;
  std::string src, target;
  int status = 0;
  std::string body;    // the answer (already resolved for "same" lines), or the box
  bool same = false;   // the line said "same as before"
  int build = 0;       // header only
  int version = 0;     // header only
  std::string tz;      // header only: the recording program's time zone; empty when the header has none
  std::string loop;    // the loop of a pass line, or of the pass that read an answer or box
};

struct RecordingReader {
  explicit RecordingReader(const std::string& path);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;
  // The next line; false at the end or at the first damage (then `error`
  // says what and where, and every line before it has been given).
  bool Next(RecordingLine& out);
  // Empty while all is well or at a clean end.
  const std::string& error() const { return error_; }
  // Where the reader stopped, for messages: lines read, bytes of the file used.
  long long lines() const { return lines_; }

 private:
  bool Fill();
  bool TakeScanned(std::string_view text, RecordingLine& line);
  std::FILE* file_ = nullptr;
  void* dctx_ = nullptr;  // ZSTD_DCtx
  std::string in_, out_;
  size_t in_pos_ = 0, out_pos_ = 0;
  bool eof_ = false, frame_open_ = false;
  long long lines_ = 0, bytes_ = 0, frame_start_ = 0;
  std::string error_;
  std::unordered_map<std::string, std::pair<int, std::string>> last_;  // src + target -> the last answer
};

}  // namespace vq
