// Recording files: zstd frames of JSON lines, written as answers arrive and
// read back a frame at a time.
//
// Index
// [SECTION] Writing: RecordingFile
// [SECTION] Reading: the line scanner
// [SECTION] Reading: RecordingReader
#include "store/recording.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "store/files.h"

namespace vq {

namespace {

// Text of an unfinished frame handed on to the line reader once this much is held.
constexpr size_t kHandOnBytes = size_t{4} << 20;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string RecordingsDir() { return DataDir() + "/recordings"; }

//-----------------------------------------------------------------------------
// [SECTION] Writing: RecordingFile
//-----------------------------------------------------------------------------

RecordingFile::RecordingFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUtf8(path).parent_path(), ec);
  file_ = std::fopen(path.c_str(), "ab");
  cctx_ = ZSTD_createCCtx();
  if (cctx_) ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(cctx_), ZSTD_c_compressionLevel, 3);
  last_flush_ = SteadySeconds();
}

RecordingFile::~RecordingFile() {
  Flush();
  if (file_) std::fclose(file_);
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
}

bool RecordingFile::ok() const { return file_ && cctx_; }

void RecordingFile::Line(const std::string& text) {
  if (!ok()) return;
  std::string in = text + "\n";
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    if (ZSTD_isError(ZSTD_compressStream2(static_cast<ZSTD_CCtx*>(cctx_), &output, &input, ZSTD_e_continue)))
      return;
    pending_.append(buf.data(), output.pos);
  }
  open_frame_ = true;
  if (SteadySeconds() - last_flush_ >= kRecordingFlushSeconds) Flush();
}

void RecordingFile::Flush() {
  last_flush_ = SteadySeconds();
  if (!ok() || !open_frame_) return;
  // Ends the frame: what is on disk after this is a whole frame a reader takes.
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer input{nullptr, 0, 0};
  size_t left;
  do {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    left = ZSTD_compressStream2(static_cast<ZSTD_CCtx*>(cctx_), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) break;
    pending_.append(buf.data(), output.pos);
  } while (left != 0);
  open_frame_ = false;
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  std::fflush(file_);
  pending_.clear();
}

void RecordingFile::Header(long long t_ms, int build, const std::string& tz) {
  Line(Compact(Json{{"build", build},
                    {"format", kRecordingFormat},
                    {"started", t_ms},
                    {"tz", tz},
                    {"version", kRecordingVersion}}));
  last_.clear();  // each start's first answers are written whole
}

void RecordingFile::Pass(long long t_ms, const std::string& loop) {
  Line(Compact(Json{{"loop", loop}, {"pass", true}, {"t", t_ms}}));
}

void RecordingFile::Answer(long long t_ms, const std::string& src, const std::string& target, int status,
                           const std::string& body, const std::string& loop) {
  const std::pair<int, size_t> seen{status, std::hash<std::string>{}(body) ^ (body.size() * 0x9e3779b97f4a7c15ull)};
  auto& last = last_[src + " " + target];
  Json line = last == seen ? Json{{"same", true}} : Json{{"body", body}};
  last = seen;
  if (!loop.empty()) line["loop"] = loop;
  line["src"] = src;
  line["status"] = status;
  line["t"] = t_ms;
  line["target"] = target;
  Line(Compact(line));
}

void RecordingFile::RulesBox(long long t_ms, const std::string& box, const std::string& loop) {
  Json line{{"rules_box", box}, {"t", t_ms}};
  if (!loop.empty()) line["loop"] = loop;
  Line(Compact(line));
}

void RecordingFile::FlushIfDue() {
  if (open_frame_ && SteadySeconds() - last_flush_ >= kRecordingFlushSeconds) Flush();
}

//-----------------------------------------------------------------------------
// [SECTION] Reading: the line scanner
//-----------------------------------------------------------------------------
//
// The writer makes every line the same way: one flat object, values that are
// strings, integers or true. Scanning that shape directly, with the strings
// un-escaped straight into their destinations, is many times faster than
// building a document of each line; a replay spends most of its reading time
// here. Anything else (another shape, a bad escape, text that is not UTF-8)
// is left to the general parser, which gives the same result or the error.

namespace {

enum Member : unsigned {
  kBody = 1u << 0, kBuild = 1u << 1, kFormat = 1u << 2, kLoop = 1u << 3, kPass = 1u << 4,
  kRulesBox = 1u << 5, kSame = 1u << 6, kSrc = 1u << 7, kStarted = 1u << 8, kStatus = 1u << 9,
  kT = 1u << 10, kTarget = 1u << 11, kTz = 1u << 12, kVersion = 1u << 13,
};

struct ScannedLine {
  unsigned seen = 0;
  std::string key, format, tz, loop, src, target, text;  // text: "body" or "rules_box"
  long long build = 0, started = 0, t = 0, status = 0, version = 0;
  bool same = false;
};

// Writes the UTF-8 form of a code point (at most 4 bytes); returns its length.
size_t PutUtf8(char* o, unsigned cp) {
  auto b = [](unsigned v) { return static_cast<char>(v); };
  if (cp < 0x80) {
    o[0] = b(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = b(0xc0 | (cp >> 6));
    o[1] = b(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = b(0xe0 | (cp >> 12));
    o[1] = b(0x80 | ((cp >> 6) & 0x3f));
    o[2] = b(0x80 | (cp & 0x3f));
    return 3;
  }
  o[0] = b(0xf0 | (cp >> 18));
  o[1] = b(0x80 | ((cp >> 12) & 0x3f));
  o[2] = b(0x80 | ((cp >> 6) & 0x3f));
  o[3] = b(0x80 | (cp & 0x3f));
  return 4;
}

bool Hex4(const char* p, const char* end, unsigned& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    out <<= 4;
    if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at p (a byte of 0x80 or more), or 0.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  size_t n;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return n;
}

// A string from just after its opening quote; `p` ends after the closing one.
// Written through a pointer into `out`, grown as needed: un-escaping is most
// of a replay's reading, and a body holds an escape every few characters.
bool ScanString(const char*& p, const char* end, std::string& out) {
  size_t n = 0;
  auto room = [&](size_t k) -> char* {
    if (n + k > out.size()) out.resize(std::max(out.size() * 2, n + k + 64));
    return out.data() + n;
  };
  for (;;) {
    const char* run = p;
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    if (p > run) {
      const size_t k = static_cast<size_t>(p - run);
      std::memcpy(room(k), run, k);
      n += k;
    }
    if (p >= end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      out.resize(n);
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const size_t k = Utf8Length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (k == 0) return false;
      std::memcpy(room(k), p, k);
      n += k;
      p += k;
      continue;
    }
    // An escape.
    if (end - p < 2) return false;
    const char e = p[1];
    p += 2;
    char* o = room(4);
    switch (e) {
      case '"': *o = '"'; break;
      case '\\': *o = '\\'; break;
      case '/': *o = '/'; break;
      case 'b': *o = '\b'; break;
      case 'f': *o = '\f'; break;
      case 'n': *o = '\n'; break;
      case 'r': *o = '\r'; break;
      case 't': *o = '\t'; break;
      case 'u': {
        unsigned cp;
        if (!Hex4(p, end, cp)) return false;
        p += 4;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          unsigned lo;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, end, lo) || lo < 0xdc00 || lo > 0xdfff)
            return false;
          p += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        n += PutUtf8(o, cp);
        continue;
      }
      default: return false;
    }
    ++n;
  }
}

// An integer of at most 18 digits (no fraction, no exponent).
bool ScanInteger(const char*& p, const char* end, long long& out) {
  bool negative = false;
  if (p < end && *p == '-') negative = true, ++p;
  const char* digits = p;
  long long v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  const size_t n = static_cast<size_t>(p - digits);
  if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  out = negative ? -v : v;
  return true;
}

bool ScanLine(std::string_view text, ScannedLine& s) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (p == end || *p++ != '{') return false;
  std::string& key = s.key;
  for (bool first = true;; first = false) {
    if (p == end) return false;
    if (*p == '}') {
      ++p;
      return p == end && !first;
    }
    if (!first && *p++ != ',') return false;
    if (p == end || *p++ != '"' || !ScanString(p, end, key) || p == end || *p++ != ':') return false;
    Member m;
    std::string* str = nullptr;
    long long* num = nullptr;
    if (key == "body") m = kBody, str = &s.text;
    else if (key == "build") m = kBuild, num = &s.build;
    else if (key == "format") m = kFormat, str = &s.format;
    else if (key == "loop") m = kLoop, str = &s.loop;
    else if (key == "pass") m = kPass;
    else if (key == "rules_box") m = kRulesBox, str = &s.text;
    else if (key == "same") m = kSame;
    else if (key == "src") m = kSrc, str = &s.src;
    else if (key == "started") m = kStarted, num = &s.started;
    else if (key == "status") m = kStatus, num = &s.status;
    else if (key == "t") m = kT, num = &s.t;
    else if (key == "target") m = kTarget, str = &s.target;
    else if (key == "tz") m = kTz, str = &s.tz;
    else if (key == "version") m = kVersion, num = &s.version;
    else return false;
    // A member twice, or "body" beside "rules_box": the general parser decides.
    if ((s.seen & m) || ((m == kBody || m == kRulesBox) && (s.seen & (kBody | kRulesBox)))) return false;
    s.seen |= m;
    if (str) {
      if (p == end || *p++ != '"' || !ScanString(p, end, *str)) return false;
    } else if (num) {
      if (!ScanInteger(p, end, *num)) return false;
    } else {
      // "pass" and "same": the writer writes true.
      if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
      p += 4;
      if (m == kSame) s.same = true;
    }
  }
}

bool FitsInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Reading: RecordingReader
//-----------------------------------------------------------------------------

RecordingReader::RecordingReader(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) error_ = "cannot open " + path;
  dctx_ = ZSTD_createDCtx();
}

RecordingReader::~RecordingReader() {
  if (file_) std::fclose(file_);
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

// Decompresses more text into out_. False when there is nothing more (the end,
// or damage: error_ says which).
bool RecordingReader::Fill() {
  if (!file_ || !dctx_ || !error_.empty()) return false;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  bool newline = false;
  for (;;) {
    if (in_pos_ == in_.size()) {
      if (eof_) {
        if (frame_open_)
          error_ = "the recording is cut short: its last frame (from byte " + std::to_string(frame_start_) +
                   ") is incomplete";
        return false;
      }
      in_.resize(ZSTD_DStreamInSize());
      const size_t n = std::fread(in_.data(), 1, in_.size(), file_);
      in_.resize(n);
      in_pos_ = 0;
      if (n == 0) {
        eof_ = true;
        continue;
      }
    }
    if (!frame_open_) frame_start_ = bytes_;
    ZSTD_inBuffer input{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(dctx_), &output, &input);
    bytes_ += static_cast<long long>(input.pos - in_pos_);
    in_pos_ = input.pos;
    if (ZSTD_isError(r)) {
      error_ = std::string("the recording is damaged at byte ") + std::to_string(frame_start_) + ": " +
               ZSTD_getErrorName(r);
      return false;
    }
    frame_open_ = r != 0;
    // Only text of whole frames is handed on: a frame cut by a kill must not
    // give half a line as if it were the last one. A large frame (a recording
    // compressed again as one frame) hands on its whole lines once it holds
    // kHandOnBytes, so the reader's memory stays bounded either way.
    out_.append(buf.data(), output.pos);
    if (!frame_open_ && out_.size() > out_pos_) return true;
    newline = newline || std::memchr(buf.data(), '\n', output.pos) != nullptr;
    if (frame_open_ && newline && out_.size() - out_pos_ >= kHandOnBytes) return true;
  }
}

// A line of the writer's own shape, taken without the general parser. False
// when the line is of another shape or would be refused: the general parser
// then reads it (and words the error).
bool RecordingReader::TakeScanned(std::string_view text, RecordingLine& line) {
  thread_local ScannedLine s;
  s.seen = 0;
  s.same = false;
  if (!ScanLine(text, s)) return false;
  if (s.seen & kFormat) {
    if (s.format != kRecordingFormat || !(s.seen & kVersion) || !(s.seen & kStarted) ||
        s.version < kRecordingOldestVersion || s.version > kRecordingVersion || !FitsInt(s.build))
      return false;
    line = RecordingLine{};
    line.kind = RecordingLine::kHeader;
    line.version = static_cast<int>(s.version);
    line.t_ms = s.started;
    line.build = (s.seen & kBuild) ? static_cast<int>(s.build) : 0;
    if (s.seen & kTz) line.tz = s.tz;
    return true;
  }
  if (lines_ == 1 || !(s.seen & kT)) return false;
  if (s.seen & kPass) {
    if (!(s.seen & kLoop) || s.loop.empty()) return false;
    line = RecordingLine{};
    line.kind = RecordingLine::kPass;
    line.t_ms = s.t;
    line.loop = s.loop;
    return true;
  }
  if (s.seen & kRulesBox) {
    line = RecordingLine{};
    line.kind = RecordingLine::kRulesBox;
    line.t_ms = s.t;
    if (s.seen & kLoop) line.loop = s.loop;
    line.body = std::move(s.text);
    return true;
  }
  if (!(s.seen & kSrc) || !(s.seen & kTarget) || !(s.seen & kStatus) || !FitsInt(s.status)) return false;
  if (!s.same && !(s.seen & kBody)) return false;
  std::string key;
  key.reserve(s.src.size() + 1 + s.target.size());
  key.append(s.src).append(1, ' ').append(s.target);
  auto found = last_.find(key);
  if (s.same && (found == last_.end() || found->second.first != s.status)) return false;
  line = RecordingLine{};
  line.kind = RecordingLine::kAnswer;
  line.t_ms = s.t;
  if (s.seen & kLoop) line.loop = s.loop;
  line.src = s.src;
  line.target = s.target;
  line.status = static_cast<int>(s.status);
  if (s.same) {
    line.same = true;
    line.body = found->second.second;
  } else {
    line.body = std::move(s.text);
    if (found == last_.end()) found = last_.emplace(std::move(key), std::pair<int, std::string>()).first;
    found->second = {line.status, line.body};
  }
  return true;
}

bool RecordingReader::Next(RecordingLine& line) {
  for (;;) {
    const size_t nl = out_.find('\n', out_pos_);
    if (nl == std::string::npos) {
      // Keep only the unread part before decompressing more.
      if (out_pos_ > 0) {
        out_.erase(0, out_pos_);
        out_pos_ = 0;
      }
      // A frame's text that does not end in a line break is damage too; Fill
      // returns whole frames only, so a half line here means a bad writer.
      const size_t before = out_.size();
      if (!Fill()) {
        if (error_.empty() && !out_.empty())
          error_ = "the recording ends inside a line after line " + std::to_string(lines_);
        return false;
      }
      if (out_.size() == before) return false;
      continue;
    }
    const std::string_view view(out_.data() + out_pos_, nl - out_pos_);
    ++lines_;
    if (TakeScanned(view, line)) {
      out_pos_ = nl + 1;
      return true;
    }
    const std::string text(view);
    out_pos_ = nl + 1;
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto fail = [&](const std::string& what) {
      error_ = "line " + std::to_string(lines_) + " of the recording " + what;
      return false;
    };
    if (!j.is_object()) return fail("is not a JSON object");
    try {
      line = RecordingLine{};
      if (j.contains("format")) {
        if (!j["format"].is_string() || j["format"].get<std::string>() != kRecordingFormat)
          return fail("is not a Velquor recording");
        if (!j.contains("version") || !j["version"].is_number_integer() ||
            j["version"].get<int>() < kRecordingOldestVersion || j["version"].get<int>() > kRecordingVersion)
          return fail("is in recording format " + (j.contains("version") ? j["version"].dump() : std::string("?")) +
                      ", which this build does not read (it reads formats " + std::to_string(kRecordingOldestVersion) +
                      " to " + std::to_string(kRecordingVersion) + ")");
        line.kind = RecordingLine::kHeader;
        line.version = j["version"].get<int>();
        line.t_ms = j.at("started").get<long long>();
        line.build = j.value("build", 0);
        if (j.contains("tz")) line.tz = j["tz"].get<std::string>();
        return true;
      }
      if (lines_ == 1) return fail("is not a Velquor recording (no header)");
      line.t_ms = j.at("t").get<long long>();
      if (j.contains("loop")) line.loop = j["loop"].get<std::string>();
      if (j.contains("pass")) {
        if (line.loop.empty()) return fail("is a pass of no loop");
        line.kind = RecordingLine::kPass;
        return true;
      }
      if (j.contains("rules_box")) {
        line.kind = RecordingLine::kRulesBox;
        line.body = j.at("rules_box").get<std::string>();
        return true;
      }
      line.kind = RecordingLine::kAnswer;
      line.src = j.at("src").get<std::string>();
      line.target = j.at("target").get<std::string>();
      line.status = j.at("status").get<int>();
      auto& last = last_[line.src + " " + line.target];
      if (j.value("same", false)) {
        if (last.first != line.status) return fail("repeats an answer it never gave");
        line.same = true;
        line.body = last.second;
      } else {
        line.body = j.at("body").get<std::string>();
        last = {line.status, line.body};
      }
      return true;
    } catch (const Json::exception&) {
      return fail("has a member missing or of the wrong type");
    }
  }
}

}  // namespace vq
