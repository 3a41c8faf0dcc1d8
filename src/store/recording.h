// Recordings of the public answers the program reads: the exchange gateway's
// market data (books, settlements, crypto events, live events pages) and the
// price feed, plus the sealed rules box as it was received. A recording is
// what velquor-replay runs the engines on.
//
// Files: one per UTC day, data/recordings/YYYY-MM-DD.jsonl.zst. Each is a
// series of zstd frames whose text is JSON lines (keys in byte order):
//
//   {"build":10,"format":"velquor-recording","started":1765731234250,"version":1}
//       at the start of each file and again after each start of the program
//   {"body":"...","src":"gateway","status":200,"t":1765731234250,"target":"/v1/markets/x/book"}
//       one answer: arrival time (Unix ms), where it came from ("gateway" or
//       "feed"), the request target (path and query), status and body
//   {"same":true,"src":"gateway","status":200,"t":...,"target":"..."}
//       an answer equal (status and body) to the previous one of that target
//   {"rules_box":"...","t":...}
//       the sealed rules box exactly as the maker's service sent it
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

#include "base/common.h"

namespace vq {

inline constexpr int kRecordingVersion = 1;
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
  void Header(long long t_ms, int build);
  void Answer(long long t_ms, const std::string& src, const std::string& target, int status,
              const std::string& body);
  void RulesBox(long long t_ms, const std::string& box);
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
  enum Kind { kHeader, kAnswer, kRulesBox } kind = kAnswer;
  long long t_ms = 0;
  std::string src, target;
  int status = 0;
  std::string body;    // the answer (already resolved for "same" lines), or the box
  bool same = false;   // the line said "same as before"
  int build = 0;       // header only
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
  std::FILE* file_ = nullptr;
  void* dctx_ = nullptr;  // ZSTD_DCtx
  std::string in_, out_;
  size_t in_pos_ = 0, out_pos_ = 0;
  bool eof_ = false, frame_open_ = false;
  long long lines_ = 0, bytes_ = 0, frame_start_ = 0;
  std::string error_;
  std::map<std::string, std::pair<int, std::string>> last_;  // src + target -> the last answer
};

}  // namespace vq
