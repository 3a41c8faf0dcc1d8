// Recordings of the sandbox's own world, written without running the program
// (--export-recording): the public answers velquor reads, asked of the
// sandbox's own route handlers in-process on a virtual clock, at the cadence
// of the program's loops, in the program's recording format. They are the
// test and benchmark data of velquor-replay, for any length of simulated time,
// made in seconds.
//
// The format (zstd frames of JSON lines with keys in byte order) is written
// here again rather than taken from the client, like all of the sandbox's
// wire code: a fault in the client's reader must not be matched by the same
// fault on this side.
//
// Index
//   [SECTION] Recording file
//   [SECTION] In-process reads
//   [SECTION] The export
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include <zstd.h>

#include "sandbox.h"

namespace vq {

namespace {

// The program's loop pauses: the crypto loop every 8 s, the sports loop (live
// events pages, game books, settlements) every 25 s. Candles are read again
// once the program's volatility is a minute old: every 7th crypto pass here.
constexpr int64_t kCryptoEvery = 8;
constexpr int64_t kSportsEvery = 25;
constexpr int64_t kCandlesEveryCryptoPass = 7;
// The live events pages are read until one is not full, as the program does,
// and never past this offset.
constexpr int64_t kPageSize = 100;
constexpr int64_t kLastOffset = 500;
// A frame is ended after this many simulated seconds: a reader holds at most
// one frame's text at a time.
constexpr int64_t kFrameSeconds = 60;
// Games built on demand are dropped past this many, as the ticker does.
constexpr size_t kGameCacheLimit = 20000;

//-----------------------------------------------------------------------------
// [SECTION] Recording file
//-----------------------------------------------------------------------------

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One recording being written: a header, then answer lines; an answer equal
// (status and body) to the previous one of its target is a "same" line.
class RecordingOut {
 public:
  RecordingOut() = default;
  RecordingOut(const RecordingOut&) = delete;
  RecordingOut& operator=(const RecordingOut&) = delete;
  ~RecordingOut() {
    if (file_) std::fclose(file_);
    ZSTD_freeCCtx(cctx_);
  }

  // Takes the open file.
  bool Start(std::FILE* file) {
    file_ = file;
    cctx_ = ZSTD_createCCtx();
    if (!cctx_) return false;
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    buf_.resize(ZSTD_CStreamOutSize());
    return true;
  }

  void Header(int64_t started_ms) {
    Line(Compact(Json{{"build", 0}, {"format", "velquor-recording"}, {"started", started_ms}, {"version", 1}}));
  }

  void Answer(int64_t t_ms, const std::string& src, const std::string& target, int status, const std::string& body) {
    ++answers_;
    auto& last = last_[src + " " + target];
    if (last.first == status && last.second == body) {
      ++same_;
      Line(Compact(Json{{"same", true}, {"src", src}, {"status", status}, {"t", t_ms}, {"target", target}}));
      return;
    }
    last = {status, body};
    Line(Compact(Json{{"body", body}, {"src", src}, {"status", status}, {"t", t_ms}, {"target", target}}));
  }

  // Ends the current frame: every byte written so far is a whole frame.
  void EndFrame() {
    if (!frame_open_ || failed_) return;
    ZSTD_inBuffer input{nullptr, 0, 0};
    size_t left;
    do {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      left = ZSTD_compressStream2(cctx_, &output, &input, ZSTD_e_end);
      if (ZSTD_isError(left)) {
        failed_ = true;
        return;
      }
      Write(output);
    } while (left != 0);
    frame_open_ = false;
  }

  // Ends the last frame and closes the file. False when anything failed.
  bool Finish() {
    EndFrame();
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fflush(f) != 0 || ::fsync(fileno(f)) != 0) failed_ = true;
    if (std::fclose(f) != 0) failed_ = true;
    return !failed_;
  }

  int64_t answers() const { return answers_; }
  int64_t same() const { return same_; }
  int64_t bytes() const { return bytes_; }

 private:
  void Line(const std::string& text) {
    if (failed_) return;
    std::string in = text;
    in.push_back('\n');
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      if (ZSTD_isError(ZSTD_compressStream2(cctx_, &output, &input, ZSTD_e_continue))) {
        failed_ = true;
        return;
      }
      Write(output);
    }
    frame_open_ = true;
  }

  void Write(const ZSTD_outBuffer& output) {
    if (output.pos == 0) return;
    if (std::fwrite(buf_.data(), 1, output.pos, file_) != output.pos) failed_ = true;
    bytes_ += static_cast<int64_t>(output.pos);
  }

  std::FILE* file_ = nullptr;
  ZSTD_CCtx* cctx_ = nullptr;
  std::string buf_;
  bool frame_open_ = false;
  bool failed_ = false;
  int64_t answers_ = 0, same_ = 0, bytes_ = 0;
  std::map<std::string, std::pair<int, std::string>> last_;  // src + target -> status, body
};

//-----------------------------------------------------------------------------
// [SECTION] In-process reads
//-----------------------------------------------------------------------------

// A listener's public reads with their patterns compiled once.
struct Routes {
  std::vector<std::pair<std::regex, ReadHandler>> reads;
  explicit Routes(const std::vector<PublicRead>& list) {
    for (const PublicRead& r : list) reads.emplace_back(std::regex(r.pattern), r.handler);
  }
};

// Answers `target` (path and query) with the route handler the listener would
// run, as a request without headers from loopback. The targets are built by
// the export from plain slugs and numbers, so the query needs no decoding.
// False when no route takes the path.
bool Ask(Sandbox& sb, const Routes& routes, const std::string& target, int* status, std::string* body) {
  httplib::Request req;
  req.method = "GET";
  req.target = target;
  const size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    size_t at = q + 1;
    while (at <= target.size()) {
      size_t amp = target.find('&', at);
      if (amp == std::string::npos) amp = target.size();
      const std::string pair = target.substr(at, amp - at);
      const size_t eq = pair.find('=');
      if (!pair.empty()) req.params.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      at = amp + 1;
    }
  }
  for (const auto& [pattern, handler] : routes.reads) {
    if (!std::regex_match(req.path, req.matches, pattern)) continue;
    httplib::Response res;
    handler(sb, req, res);
    *status = res.status;
    *body = res.body;
    return true;
  }
  return false;
}

//-----------------------------------------------------------------------------
// [SECTION] The export
//-----------------------------------------------------------------------------

struct Exporter {
  Sandbox& sb;
  RecordingOut& out;
  Routes gateway{GatewayReads()};
  Routes feed{FeedReads()};
  std::set<std::string> watched;  // markets whose settlement is read until it is given
  std::string error;

  // Reads `target` at `t` (Unix seconds) and records the answer; the body
  // when `body` is given.
  bool Read(int64_t t, const char* src, const std::string& target, std::string* body = nullptr,
            int* status_out = nullptr) {
    int status = 0;
    std::string text;
    if (!Ask(sb, std::string(src) == "feed" ? feed : gateway, target, &status, &text)) {
      error = "no route answers " + target;
      return false;
    }
    out.Answer(t * 1000, src, target, status, text);
    if (body) *body = std::move(text);
    if (status_out) *status_out = status;
    return true;
  }

  // The crypto loop's reads: every window's current event and book, every
  // coin's ticker, and now and then its candles.
  bool CryptoPass(int64_t t, bool candles) {
    std::vector<std::string> slugs;
    {
      std::lock_guard<std::mutex> g(sb.lock);
      for (size_t c = 0; c < sb.scenario.coins.size(); ++c)
        for (size_t w = 0; w < sb.scenario.windows.size(); ++w) {
          const int64_t len = sb.scenario.windows[w].minutes * 60;
          slugs.push_back(CryptoEventSlug(sb, static_cast<int>(c), static_cast<int>(w), t / len * len));
        }
    }
    for (const std::string& slug : slugs) {
      // A window's market has the event's slug.
      if (!Read(t, "gateway", "/v1/events/slug/" + slug) || !Read(t, "gateway", "/v1/markets/" + slug + "/book"))
        return false;
      watched.insert(slug);
    }
    for (const CoinSpec& c : sb.scenario.coins) {
      if (!Read(t, "feed", "/products/" + c.product + "/ticker")) return false;
      if (candles && !Read(t, "feed", "/products/" + c.product + "/candles?granularity=60")) return false;
    }
    return true;
  }

  // The sports loop's reads: the live events pages until one is not full, the
  // book of every open game market on them, and the settlement of every
  // market seen that is no longer open, until it is given.
  bool SportsPass(int64_t t) {
    std::vector<std::string> books;
    for (int64_t offset = 0; offset <= kLastOffset; offset += kPageSize) {
      std::string body;
      if (!Read(t, "gateway",
                "/v1/events?live=true&closed=false&active=true&limit=" + std::to_string(kPageSize) +
                    "&offset=" + std::to_string(offset),
                &body))
        return false;
      const Json page = Json::parse(body, nullptr, false);
      const Json events = page.is_object() ? page.value("events", Json::array()) : Json::array();
      for (const Json& event : events)
        for (const Json& market : event.value("markets", Json::array())) {
          if (!market.contains("sportsMarketTypeV2")) continue;  // crypto: read by its own pass
          const std::string slug = market.value("slug", "");
          watched.insert(slug);
          if (market.value("status", "") == "MARKET_STATUS_OPEN" && !market.value("closed", false))
            books.push_back(slug);
        }
      if (static_cast<int64_t>(events.size()) < kPageSize) break;
    }
    for (const std::string& slug : books)
      if (!Read(t, "gateway", "/v1/markets/" + slug + "/book")) return false;

    for (auto it = watched.begin(); it != watched.end();) {
      Phase phase;
      {
        std::lock_guard<std::mutex> g(sb.lock);
        phase = MarketBySlug(sb, *it, static_cast<double>(t)).phase;
      }
      if (phase == Phase::kMissing) {
        it = watched.erase(it);
        continue;
      }
      if (phase == Phase::kUpcoming || phase == Phase::kOpen) {
        ++it;
        continue;
      }
      int status = 0;
      if (!Read(t, "gateway", "/v1/markets/" + *it + "/settlement", nullptr, &status)) return false;
      it = status == 200 ? watched.erase(it) : std::next(it);
    }
    std::lock_guard<std::mutex> g(sb.lock);
    if (sb.games.size() > kGameCacheLimit) sb.games.clear();  // rebuilt on demand from the seed
    return true;
  }
};

}  // namespace

bool ExportRecording(Sandbox& sb, const std::string& path, int64_t start, double hours, std::string* error) {
  const auto wall0 = std::chrono::steady_clock::now();
  // Written beside the target and linked to its name at the end: a file of
  // that name is never replaced, and a failed export leaves nothing behind.
  if (::access(path.c_str(), F_OK) == 0) {
    *error = path + " exists; give the export a new file name";
    return false;
  }
  const std::string part = path + ".part-" + std::to_string(::getpid());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    *error = "cannot write " + part;
    return false;
  }
  RecordingOut out;
  if (!out.Start(file)) {
    ::unlink(part.c_str());
    *error = "cannot start the compressor";
    return false;
  }

  SetVirtualWall(static_cast<double>(start));
  {
    std::lock_guard<std::mutex> g(sb.lock);
    StartFreshWorld(sb, static_cast<double>(start));
  }
  out.Header(start * 1000);

  Exporter ex{sb, out};
  const int64_t seconds = static_cast<int64_t>(std::llround(hours * 3600));
  int64_t frame_end = start + kFrameSeconds;
  bool ok = true;
  for (int64_t s = 0; s < seconds && ok; ++s) {
    const int64_t t = start + s;
    SetVirtualWall(static_cast<double>(t));
    if (t >= frame_end) {
      out.EndFrame();
      frame_end = t + kFrameSeconds;
    }
    // The program's loops start together; at a common second the crypto pass
    // comes first, as the replay runs them.
    if (s % kCryptoEvery == 0) ok = ex.CryptoPass(t, (s / kCryptoEvery) % kCandlesEveryCryptoPass == 0);
    if (ok && s % kSportsEvery == 0) ok = ex.SportsPass(t);
  }
  if (!out.Finish() || !ok) {
    ::unlink(part.c_str());
    *error = ok ? "cannot write " + part : ex.error;
    return false;
  }
  if (::link(part.c_str(), path.c_str()) != 0) {
    const bool exists = errno == EEXIST;
    ::unlink(part.c_str());
    *error = "cannot create " + path + (exists ? " (it exists now)" : "");
    return false;
  }
  ::unlink(part.c_str());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("velquor-sandbox: wrote %s: %g hours from %s, %lld answers (%lld unchanged), %lld bytes, in %.1f s\n",
              path.c_str(), hours, IsoUtc(static_cast<double>(start)).c_str(),
              static_cast<long long>(out.answers()), static_cast<long long>(out.same()),
              static_cast<long long>(out.bytes()), took);
  return true;
}

}  // namespace vq
