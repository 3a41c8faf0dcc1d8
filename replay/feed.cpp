// The replay's feed of recorded answers and its virtual clock.
//
// The files are read as a stream, a line at a time, never whole: in time mode
// the feed keeps the newest answer of every target up to the virtual time; in
// faithful mode it also keeps, per target, the answers read ahead of the clock
// that the run has not asked for yet (bounded: answers left far behind the
// clock are dropped and counted).
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "base/clock.h"
#include "exchange/http.h"
#include "replay/replay.h"
#include "store/recording.h"

namespace vq::replay {

namespace {

// How far ahead of the clock a faithful read looks for its target's next
// answer before it takes the newest one instead; and how far behind the clock
// an unasked answer may fall before it is dropped.
constexpr long long kLookAheadMs = 300 * 1000;
constexpr long long kStaleMs = 600 * 1000;

struct Answer {
  long long t = 0;
  int status = 0;
  std::string body;
};

struct FeedState {
  Feed feed;
  std::vector<std::string> files;
  size_t file = 0;
  std::unique_ptr<RecordingReader> reader;
  bool have_next = false;
  RecordingLine next;                         // the line read but not yet taken in
  std::map<std::string, Answer> latest;       // src + " " + target -> newest taken in
  std::map<std::string, std::deque<Answer>> queued;  // faithful: read ahead, not yet asked
  std::deque<std::pair<long long, std::string>> boxes;  // rules boxes read ahead
  std::string latest_box;
};

FeedState g;
long long g_now_ms = 0;
bool g_trace = false;

void Trace(const char* what, const std::string& key, long long answer_t) {
  if (!g_trace) return;
  std::fprintf(stderr, "%lld.%03lld %s %s %lld.%03lld\n", g_now_ms / 1000, g_now_ms % 1000, what, key.c_str(),
               answer_t / 1000, answer_t % 1000);
}

long long FakeNanos() { return g_now_ms * 1000000LL; }

// Reads the next line of the recordings into g.next. False once all are read
// or a file is damaged (the feed's stop_note says where).
bool ReadNext() {
  for (;;) {
    if (!g.reader) {
      if (g.file >= g.files.size()) {
        g.feed.exhausted = true;
        return false;
      }
      g.reader = std::make_unique<RecordingReader>(g.files[g.file]);
    }
    if (g.reader->Next(g.next)) {
      if (g.next.kind == RecordingLine::kHeader) continue;
      return true;
    }
    if (!g.reader->error().empty()) {
      // What was read stays; the rest of this file is lost, the next file
      // (another day) is still read.
      g.feed.stop_note += g.files[g.file] + ": " + g.reader->error() + "\n";
    }
    g.reader.reset();
    ++g.file;
  }
}

// Takes g.next in: the newest answer of its target, and in faithful mode one
// more answer waiting for its read.
void TakeIn() {
  const RecordingLine& l = g.next;
  g.feed.read_ms = l.t_ms;
  if (l.kind == RecordingLine::kRulesBox) {
    g.boxes.emplace_back(l.t_ms, l.body);
    ++g.feed.rules_boxes;
    g.latest_box = l.body;
  } else {
    ++g.feed.answers;
    const std::string key = l.src + " " + l.target;
    g.latest[key] = Answer{l.t_ms, l.status, l.body};
    if (g.feed.faithful) g.queued[key].push_back(Answer{l.t_ms, l.status, l.body});
  }
  g.have_next = false;
}

bool Peek() {
  if (!g.have_next) g.have_next = ReadNext();
  return g.have_next;
}

// Drops unasked answers left far behind the clock (faithful mode).
void DropStale() {
  for (auto& [key, q] : g.queued)
    while (!q.empty() && q.front().t < g_now_ms - kStaleMs) {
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

// The public reads of the engines, answered from the recording.
HttpResponse ReplayAnswer(const std::string& source, const std::string& target) {
  const std::string key = source + " " + target;
  if (g.feed.faithful) {
    // The next answer the live run got for this target, reading ahead for it.
    for (;;) {
      auto q = g.queued.find(key);
      if (q != g.queued.end() && !q->second.empty()) {
        Answer a = std::move(q->second.front());
        q->second.pop_front();
        SetVirtualNowMs(a.t);  // the live run had it only then
        Trace("read", key, a.t);
        return Answered(a);
      }
      if (!Peek() || g.next.t_ms > g_now_ms + kLookAheadMs) break;
      TakeIn();
    }
  } else {
    AdvanceFeed(g_now_ms);
  }
  // Time mode, or a read the live run never made: the answer current now.
  auto it = g.latest.find(key);
  if (it == g.latest.end() || it->second.t > g_now_ms) {
    Trace("unanswered", key, 0);
    return HttpResponse{};  // no answer yet
  }
  Trace("latest", key, it->second.t);
  return Answered(it->second);
}

}  // namespace

void SetTrace(bool on) { g_trace = on; }
long long VirtualNowMs() { return g_now_ms; }
void SetVirtualNowMs(long long ms) {
  if (ms > g_now_ms) g_now_ms = ms;
}

Feed& CurrentFeed() { return g.feed; }

bool OpenFeed(const Options& options, std::string& error) {
  g = FeedState{};
  g.files = options.recordings;
  g.feed.faithful = options.rules_file.empty();
  // The first file must be a recording of this format: its header decides.
  {
    RecordingReader probe(g.files.at(0));
    RecordingLine first;
    if (!probe.Next(first)) {
      error = g.files[0] + ": " + (probe.error().empty() ? std::string("the recording is empty") : probe.error());
      return false;
    }
    if (first.kind != RecordingLine::kHeader) {
      error = g.files[0] + ": not a Velquor recording";
      return false;
    }
    g.feed.build = first.build;
    g.feed.first_ms = first.t_ms;  // the program's start: its loops began then
  }
  if (!Peek()) {
    error = g.files[0] + ": the recording holds no answers" +
            (g.feed.stop_note.empty() ? std::string() : " (" + g.feed.stop_note + ")");
    return false;
  }
  g_now_ms = g.feed.first_ms;
  SetWallClockNanos(FakeNanos);
  SetPublicAnswerSource(ReplayAnswer);
  SetNetworkClosed(true);
  return true;
}

void AdvanceFeed(long long t_ms) {
  while (Peek() && g.next.t_ms <= t_ms) TakeIn();
  if (g.feed.faithful) DropStale();
}

bool NextRulesBox(std::string& box) {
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

}  // namespace vq::replay
