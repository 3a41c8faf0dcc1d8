// The replay's feed of recorded answers and its virtual clock.
//
// The files are read as a stream, a line at a time, never whole. Three ways
// of answering the engines' reads:
//
// - Recorded passes (a recording with pass lines, replayed with its own
//   rules): each pass of a worker loop is replayed at the time the live one
//   ran, and each of its reads gets the answer that very pass got. The feed
//   reads ahead only as far as the pass to run next needs (until the next pass
//   of the same loop begins), so memory stays bounded by a pass's length.
// - Recorded order (an older recording without pass lines, its own rules):
//   each read of a target gets the next answer the live run got for it.
// - Time (other rules): each read gets its target's answer current at the
//   virtual time.
//
// A read a pass cannot answer from its own answers (the replay decided
// differently from the live run) gets the answer current at the virtual time
// and is counted.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <zstd.h>

#include "base/clock.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "replay/replay.h"
#include "store/recording.h"

namespace vq::replay {

namespace {

// Recorded order: how far ahead of the clock a read looks for its target's
// next answer before it takes the newest one instead; and how far behind the
// clock an unasked answer may fall before it is dropped.
constexpr long long kLookAheadMs = 300 * 1000;
constexpr long long kStaleMs = 600 * 1000;

struct Answer {
  long long t = 0;
  int status = 0;
  std::string body;
};
using AnswerPtr = std::shared_ptr<const Answer>;

// One recorded pass of a worker loop and what it was answered.
struct PassRecord {
  LoopKind loop = LoopKind::kSports;
  long long start_ms = 0;
  long long box_ms = -1;  // the rules box it received, if any
  std::string box;
  bool complete = false;  // every answer of it has been read
  std::map<std::string, std::deque<AnswerPtr>> answers;  // key -> in the order received
  // The sports pass installs the rules it received before anything else it
  // does, and the box is recorded once installed: what follows happened then.
  long long Due() const { return box_ms >= 0 ? box_ms : start_ms; }
};
using PassPtr = std::shared_ptr<PassRecord>;

struct FeedState {
  Feed feed;
  std::vector<std::string> files;
  size_t file = 0;
  std::unique_ptr<RecordingReader> reader;
  bool have_next = false;
  RecordingLine next;  // the line read but not yet taken in

  // Every answer taken in but not yet reached by the clock, in file order;
  // and per target the newest answer the clock has reached and the one
  // before it (the clock steps back a little at a pass that began earlier
  // than the last one ended).
  std::deque<std::pair<std::string, AnswerPtr>> ahead;
  std::unordered_map<std::string, std::pair<AnswerPtr, AnswerPtr>> latest;

  // Recorded order.
  std::map<std::string, std::deque<AnswerPtr>> queued;
  std::deque<std::pair<long long, std::string>> boxes;  // rules boxes read ahead
  std::string latest_box;

  // Recorded passes.
  bool passes = false;
  std::deque<PassPtr> pending;  // passes not yet replayed, in the order they began
  PassPtr open[3];              // per loop: the pass whose answers are being read
  PassPtr current;              // the pass being replayed

  std::set<std::string> outcomes;  // settlement targets answered with a value
  std::unordered_map<std::string, long long> last_book_ms;  // book target -> its last answer's time
};

FeedState g;
long long g_now_ms = 0;

// Recordings read and decoded once for a batch of variants.
struct PreloadedFile {
  std::vector<RecordingLine> lines;
  std::string error;  // the reader's, where it stopped
};
std::map<std::string, PreloadedFile> g_preloaded;
const PreloadedFile* g_pre = nullptr;  // the preloaded file being read
size_t g_pre_at = 0;
bool g_trace = false;

void Trace(const char* what, const std::string& key, long long answer_t) {
  if (!g_trace) return;
  std::fprintf(stderr, "%lld.%03lld %s %s %lld.%03lld\n", g_now_ms / 1000, g_now_ms % 1000, what, key.c_str(),
               answer_t / 1000, answer_t % 1000);
}

long long FakeNanos() { return g_now_ms * 1000000LL; }

bool LoopOf(const std::string& name, LoopKind& out) {
  if (name == "sports") out = LoopKind::kSports;
  else if (name == "crypto") out = LoopKind::kCrypto;
  else if (name == "account") out = LoopKind::kAccount;
  else return false;
  return true;
}

// Reads the next line of the recordings into g.next. False once all are read;
// a damaged file is read up to the damage (the feed's stop_note says where)
// and the next file is still read.
bool ReadNext() {
  for (;;) {
    if (!g.reader && !g_pre) {
      if (g.file >= g.files.size()) {
        g.feed.exhausted = true;
        return false;
      }
      auto pre = g_preloaded.find(g.files[g.file]);
      if (pre != g_preloaded.end()) {
        g_pre = &pre->second;
        g_pre_at = 0;
      } else {
        g.reader = std::make_unique<RecordingReader>(g.files[g.file]);
      }
    }
    std::string error;
    if (g_pre) {
      if (g_pre_at < g_pre->lines.size()) {
        g.next = g_pre->lines[g_pre_at++];
        return true;
      }
      error = g_pre->error;
      g_pre = nullptr;
    } else {
      if (g.reader->Next(g.next)) return true;
      error = g.reader->error();
      g.reader.reset();
    }
    if (!error.empty()) g.feed.stop_note += g.files[g.file] + ": " + error + "\n";
    ++g.file;
    // The passes of a file end with it.
    for (PassPtr& p : g.open)
      if (p) p->complete = true, p.reset();
  }
}

bool Peek() {
  if (!g.have_next) g.have_next = ReadNext();
  return g.have_next;
}

// Takes g.next in.
void TakeIn() {
  RecordingLine& l = g.next;
  g.have_next = false;
  if (l.kind == RecordingLine::kHeader) {
    // A start of the program: the passes of the copy before it have ended.
    for (PassPtr& p : g.open)
      if (p) p->complete = true, p.reset();
    return;
  }
  g.feed.read_ms = std::max(g.feed.read_ms, l.t_ms);
  LoopKind loop{};
  const bool tagged = !l.loop.empty() && LoopOf(l.loop, loop);
  if (l.kind == RecordingLine::kPass) {
    if (!g.passes || !tagged) return;
    PassPtr& open = g.open[static_cast<int>(loop)];
    if (open) open->complete = true;
    open = std::make_shared<PassRecord>();
    open->loop = loop;
    open->start_ms = l.t_ms;
    g.pending.push_back(open);
    return;
  }
  if (l.kind == RecordingLine::kRulesBox) {
    ++g.feed.rules_boxes;
    g.latest_box = l.body;
    PassPtr& open = g.open[static_cast<int>(LoopKind::kSports)];
    if (g.passes && tagged && loop == LoopKind::kSports && open && open->box_ms < 0) {
      open->box_ms = l.t_ms;
      open->box = std::move(l.body);
    } else if (g.feed.faithful && !g.passes) {
      g.boxes.emplace_back(l.t_ms, std::move(l.body));
    }
    return;
  }
  ++g.feed.answers;
  if (l.status == 200 && l.src == "gateway" && l.target.size() > 11 &&
      l.target.compare(l.target.size() - 11, 11, "/settlement") == 0) {
    const Json doc = Json::parse(l.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object() && doc.contains("settlement") && !doc["settlement"].is_null()) g.outcomes.insert(l.target);
  }
  if (l.src == "gateway" && l.target.size() > 5 && l.target.compare(l.target.size() - 5, 5, "/book") == 0)
    g.last_book_ms[l.target] = l.t_ms;
  std::string key = l.src + " " + l.target;
  auto a = std::make_shared<const Answer>(Answer{l.t_ms, l.status, std::move(l.body)});
  if (g.passes) {
    const PassPtr& open = tagged ? g.open[static_cast<int>(loop)] : PassPtr();
    if (open) open->answers[key].push_back(a);
  } else if (g.feed.faithful) {
    g.queued[key].push_back(a);
  }
  g.ahead.emplace_back(std::move(key), std::move(a));
}

// Moves the answers the clock has reached into `latest`.
void Reach(long long t_ms) {
  while (!g.ahead.empty() && g.ahead.front().second->t <= t_ms) {
    auto& [newest, before] = g.latest[g.ahead.front().first];
    before = std::move(newest);
    newest = std::move(g.ahead.front().second);
    g.ahead.pop_front();
  }
}

// Recorded order: drops unasked answers left far behind the clock.
void DropStale() {
  for (auto& [key, q] : g.queued)
    while (!q.empty() && q.front()->t < g_now_ms - kStaleMs) {
      q.pop_front();
      ++g.feed.skipped;
    }
}

HttpResponse Answered(const Answer& a) {
  HttpResponse r;
  r.status = a.status;
  r.body = a.body;
  return r;
}

// The answer of `key` current at the virtual time.
HttpResponse Current(const std::string& key) {
  AdvanceFeed(g_now_ms);
  Reach(g_now_ms);
  auto it = g.latest.find(key);
  if (it != g.latest.end()) {
    for (const AnswerPtr& a : {it->second.first, it->second.second})
      if (a && a->t <= g_now_ms) {
        Trace("latest", key, a->t);
        return Answered(*a);
      }
  }
  Trace("unanswered", key, 0);
  return HttpResponse{};  // no answer yet
}

// The public reads of the engines, answered from the recording.
HttpResponse ReplayAnswer(const std::string& source, const std::string& target) {
  const std::string key = source + " " + target;
  if (g.passes) {
    if (g.current) {
      auto q = g.current->answers.find(key);
      if (q != g.current->answers.end() && !q->second.empty()) {
        AnswerPtr a = std::move(q->second.front());
        q->second.pop_front();
        SetVirtualNowMs(a->t);  // the live pass had it only then
        Trace("read", key, a->t);
        return Answered(*a);
      }
    }
    ++g.feed.unanswered;
    return Current(key);
  }
  if (g.feed.faithful) {
    // The next answer the live run got for this target, reading ahead for it.
    for (;;) {
      auto q = g.queued.find(key);
      if (q != g.queued.end() && !q->second.empty()) {
        AnswerPtr a = std::move(q->second.front());
        q->second.pop_front();
        SetVirtualNowMs(a->t);  // the live run had it only then
        Trace("read", key, a->t);
        return Answered(*a);
      }
      if (!Peek() || g.next.t_ms > g_now_ms + kLookAheadMs) break;
      TakeIn();
    }
    ++g.feed.unanswered;
  }
  return Current(key);
}

// The first header of a recording file: its start time and format, or false.
bool FirstHeader(const std::string& file, RecordingLine& header, std::string& error) {
  RecordingReader probe(file);
  if (!probe.Next(header)) {
    error = file + ": " + (probe.error().empty() ? std::string("the recording is empty") : probe.error());
    return false;
  }
  if (header.kind != RecordingLine::kHeader) {
    error = file + ": not a Velquor recording";
    return false;
  }
  return true;
}

// Whether the text of a recording holds a rules box, looked for in the
// decompressed text without reading its lines (a file without one is read
// to its end, which is fast).
bool HoldsRulesBox(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string in(ZSTD_DStreamInSize(), '\0'), out(ZSTD_DStreamOutSize(), '\0'), carry;
  static const std::string kMark = "\"rules_box\":";
  bool found = false;
  size_t n;
  while (!found && dctx && (n = std::fread(in.data(), 1, in.size(), f)) > 0) {
    ZSTD_inBuffer input{in.data(), n, 0};
    while (!found && input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(dctx, &output, &input))) {
        input.pos = input.size;
        n = 0;
        break;
      }
      carry.append(out.data(), output.pos);
      found = carry.find(kMark) != std::string::npos;
      if (carry.size() > kMark.size()) carry.erase(0, carry.size() - kMark.size());
    }
    if (n == 0) break;
  }
  ZSTD_freeDCtx(dctx);
  std::fclose(f);
  return found;
}

}  // namespace

// --- Answers at another time (RecordedAnswerAt) ----------------------------------
//
// A reader of its own over the same files, ahead of the feed by the latency
// asked: it keeps the newest answer of every target up to the latest time
// asked. The feed's own reading and clock stay as they are.

namespace {

struct AtReader {
  std::vector<std::string> files;
  size_t file = 0;
  std::unique_ptr<RecordingReader> reader;
  bool have_next = false;
  RecordingLine next;
  // src + " " + target -> the newest answer taken in and the one before it
  // (a pass may begin a little before the one replayed before it ended).
  std::unordered_map<std::string, std::pair<Answer, Answer>> latest;
};

AtReader g_at;

void OpenRecordedAnswers(const std::vector<std::string>& files) {
  g_at = AtReader{};
  g_at.files = files;
}

// The next answer line of the files into g_at.next; false at the end. A
// damaged file ends where the feed's does (the feed notes it).
bool AtPeek() {
  while (!g_at.have_next) {
    if (!g_at.reader) {
      if (g_at.file >= g_at.files.size()) return false;
      g_at.reader = std::make_unique<RecordingReader>(g_at.files[g_at.file]);
    }
    if (g_at.reader->Next(g_at.next)) {
      g_at.have_next = g_at.next.kind == RecordingLine::kAnswer;
      continue;
    }
    g_at.reader.reset();
    ++g_at.file;
  }
  return true;
}

}  // namespace

HttpResponse RecordedAnswerAt(const std::string& source, const std::string& target, long long t_ms) {
  while (AtPeek() && g_at.next.t_ms <= t_ms) {
    RecordingLine& l = g_at.next;
    auto& [newest, before] = g_at.latest[l.src + " " + l.target];
    before = std::move(newest);
    newest = Answer{l.t_ms, l.status, std::move(l.body)};
    g_at.have_next = false;
  }
  const std::string key = source + " " + target;
  auto it = g_at.latest.find(key);
  if (it != g_at.latest.end())
    for (const Answer* a : {&it->second.first, &it->second.second})
      if (a->status != 0 && a->t <= t_ms) {
        Trace("answer at", key, a->t);
        return Answered(*a);
      }
  Trace("unanswered at", key, 0);
  return HttpResponse{};
}

void SetTrace(bool on) { g_trace = on; }
long long VirtualNowMs() { return g_now_ms; }
void SetVirtualNowMs(long long ms) {
  if (ms > g_now_ms) g_now_ms = ms;
}

Feed& CurrentFeed() { return g.feed; }

void PreloadRecordings(const std::vector<std::string>& files, size_t limit_bytes, std::string& note) {
  g_preloaded.clear();
  size_t bytes = 0;
  for (const std::string& file : files) {
    PreloadedFile& p = g_preloaded[file];
    RecordingReader reader(file);
    RecordingLine line;
    while (reader.Next(line)) {
      bytes += line.body.size() + line.target.size() + sizeof line;
      p.lines.push_back(std::move(line));
      if (bytes > limit_bytes) {
        g_preloaded.clear();
        note = "the recordings take more than " + std::to_string(limit_bytes >> 20) +
               " MiB decoded: each variant reads them itself";
        return;
      }
    }
    p.error = reader.error();
  }
}

bool OpenFeed(const Options& options, std::string& error) {
  g = FeedState{};
  g_pre = nullptr;
  g.feed.faithful = options.rules_file.empty() && options.rules_doc.is_null();
  // Every file must be a recording of a format this build reads; they are
  // replayed in the order of their first times, whatever the order given.
  std::vector<std::pair<long long, std::string>> order;
  RecordingLine first;
  for (const std::string& file : options.recordings) {
    RecordingLine header;
    if (!FirstHeader(file, header, error)) return false;
    if (order.empty() || header.t_ms < first.t_ms) first = header;
    order.emplace_back(header.t_ms, file);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [t, file] : order) g.files.push_back(file);
  g.feed.build = first.build;
  g.feed.first_ms = first.t_ms;  // the program's start: its loops began then
  g.passes = g.feed.faithful && first.version >= 2;
  g.feed.passes = g.passes;
  if (g.feed.faithful) {
    bool rules = false;
    for (const std::string& file : g.files) rules = rules || HoldsRulesBox(file);
    if (!rules) {
      error = "the recording holds no trading rules (a sandbox export has none): give a rules document with --rules FILE";
      return false;
    }
  }
  // Skip to the first answer, pass or box.
  while (Peek() && g.next.kind == RecordingLine::kHeader) TakeIn();
  if (!Peek()) {
    error = g.files[0] + ": the recording holds no answers" +
            (g.feed.stop_note.empty() ? std::string() : " (" + g.feed.stop_note + ")");
    return false;
  }
  g_now_ms = g.feed.first_ms;
  OpenRecordedAnswers(g.files);
  SetWallClockNanos(FakeNanos);
  SetPublicAnswerSource(ReplayAnswer);
  SetNetworkClosed(true);
  return true;
}

void AdvanceFeed(long long t_ms) {
  while (Peek() && g.next.t_ms <= t_ms) TakeIn();
  if (g.feed.faithful && !g.passes) DropStale();
  if (!g.passes) Reach(t_ms);
}

bool LatestAnswer(const std::string& source, const std::string& target, std::string& body) {
  const std::string key = source + " " + target;
  // The newest read: among those the clock has not reached yet, else the newest reached.
  AnswerPtr a;
  for (auto it = g.ahead.rbegin(); it != g.ahead.rend() && !a; ++it)
    if (it->first == key) a = it->second;
  auto it = g.latest.find(key);
  if (!a && it != g.latest.end()) a = it->second.first;
  if (!a || a->status != 200) return false;
  body = a->body;
  return true;
}

bool NextRulesBox(std::string& box) {
  if (g.passes) {
    // The box the live pass received, if it received one.
    if (!g.current || g.current->box_ms < 0) return false;
    SetVirtualNowMs(g.current->box_ms);
    box = std::move(g.current->box);
    g.current->box_ms = -1;
    return true;
  }
  if (g.feed.faithful) {
    // The box the live run received next: read ahead to it, as far as a
    // download can have taken.
    while (g.boxes.empty()) {
      if (!Peek() || g.next.t_ms > g_now_ms + kLookAheadMs) return false;
      TakeIn();
    }
    SetVirtualNowMs(g.boxes.front().first);
    box = std::move(g.boxes.front().second);
    g.boxes.pop_front();
    return true;
  }
  AdvanceFeed(g_now_ms);
  if (g.latest_box.empty()) return false;
  box = g.latest_box;
  return true;
}

bool RecordedOutcome(const std::string& slug) {
  return g.outcomes.count(exchange_index::MarketSettlementPath(slug)) > 0;
}

long long LastBookMs(const std::string& slug) {
  auto it = g.last_book_ms.find(exchange_index::MarketBookPath(slug));
  return it == g.last_book_ms.end() ? 0 : it->second;
}

bool NextPass(LoopKind& loop) {
  EndPass();
  // The pass due first, among every pass that began up to its time. A sports
  // pass's time is known for sure only once its rules step is over (a box,
  // another answer of it, or its end has been read): until then its start is
  // a lower bound, so a pass chosen on a known time is never later than any.
  for (;;) {
    while (g.pending.empty() && Peek()) TakeIn();
    if (g.pending.empty()) return false;
    size_t pick = 0;
    for (size_t i = 1; i < g.pending.size(); ++i)
      if (g.pending[i]->Due() < g.pending[pick]->Due()) pick = i;
    const PassRecord& p = *g.pending[pick];
    const bool known = p.loop != LoopKind::kSports || p.box_ms >= 0 || !p.answers.empty() || p.complete;
    if (Peek() && (!known || g.next.t_ms <= p.Due())) {
      TakeIn();
      continue;
    }
    g.current = g.pending[pick];
    g.pending.erase(g.pending.begin() + static_cast<long>(pick));
    break;
  }
  while (!g.current->complete && Peek()) TakeIn();
  ++g.feed.passes_run;
  // The clock is where the live pass began, even when the pass replayed
  // before it ended later.
  g_now_ms = g.current->Due();
  Reach(g_now_ms);
  loop = g.current->loop;
  if (g_trace)
    std::fprintf(stderr, "%lld.%03lld pass %d\n", g_now_ms / 1000, g_now_ms % 1000, static_cast<int>(loop));
  return true;
}

void EndPass() {
  if (!g.current) return;
  for (const auto& [key, q] : g.current->answers) g.feed.skipped += static_cast<long long>(q.size());
  g.current.reset();
}

}  // namespace vq::replay
