// Recording files: zstd frames of JSON lines, written as answers arrive and
// read back a frame at a time.
//
// Index
// [SECTION] Writing: RecordingFile
// [SECTION] Reading: RecordingReader
#include "store/recording.h"

#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "store/files.h"

namespace vq {

namespace {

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

void RecordingFile::Header(long long t_ms, int build) {
  Line(Compact(Json{{"build", build}, {"format", kRecordingFormat}, {"started", t_ms}, {"version", kRecordingVersion}}));
  last_.clear();  // each start's first answers are written whole
}

void RecordingFile::Answer(long long t_ms, const std::string& src, const std::string& target, int status,
                           const std::string& body) {
  const std::pair<int, size_t> seen{status, std::hash<std::string>{}(body) ^ (body.size() * 0x9e3779b97f4a7c15ull)};
  auto& last = last_[src + " " + target];
  if (last == seen) {
    Line(Compact(Json{{"same", true}, {"src", src}, {"status", status}, {"t", t_ms}, {"target", target}}));
    return;
  }
  last = seen;
  Line(Compact(Json{{"body", body}, {"src", src}, {"status", status}, {"t", t_ms}, {"target", target}}));
}

void RecordingFile::RulesBox(long long t_ms, const std::string& box) {
  Line(Compact(Json{{"rules_box", box}, {"t", t_ms}}));
}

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
    // give half a line as if it were the last one.
    out_.append(buf.data(), output.pos);
    if (!frame_open_ && out_.size() > out_pos_) return true;
  }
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
    const std::string text = out_.substr(out_pos_, nl - out_pos_);
    out_pos_ = nl + 1;
    ++lines_;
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
            j["version"].get<int>() != kRecordingVersion)
          return fail("is in recording format " + (j.contains("version") ? j["version"].dump() : std::string("?")) +
                      ", which this build does not read (it reads format " + std::to_string(kRecordingVersion) + ")");
        line.kind = RecordingLine::kHeader;
        line.t_ms = j.at("started").get<long long>();
        line.build = j.value("build", 0);
        return true;
      }
      if (lines_ == 1) return fail("is not a Velquor recording (no header)");
      line.t_ms = j.at("t").get<long long>();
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
