/*
 * Hands a terminal command's request to whichever thread calls ServeControlRequests and carries
 * the result back. The listener thread parses one connection's line, queues it and sleeps on
 * `changed`; the serving thread pops it, runs the handler and wakes the listener, which sends the
 * reply and closes the connection. Both sides meet in g_channel under its lock, where `taken`
 * marks the point after which a request can't be withdrawn. AskRunningCopy is the other end of the
 * socket and shares only the JSON line format.
 */
#include "app/control.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/common.h"
#include "platform/platform.h"
#include "store/files.h"

namespace vq {

namespace {

// A request's longest line: a key and a few words, with room to spare.
constexpr size_t kMostRequest = 64 * 1024;
// How long a connection may take to send its request.
constexpr int kRequestWaitMs = 5000;
// How long a request may wait for the window or the headless loop to take it
// up; after that it is taken back unapplied.
std::atomic<long long> g_take_up_wait_ms{60000};

// Held by shared_ptr because the listener still reads it after it has left the queue. The flags
// change under the channel's lock; between `taken` and `done` the request belongs to the serving
// thread alone.
struct Pending {
  ControlRequest request;
  ControlAnswer answer;
  bool taken = false;  // being applied (or applied): no longer taken back
  bool done = false;
};

struct Channel {
  std::mutex lock;
  std::condition_variable changed;  // a request applied, or stop
  std::deque<std::shared_ptr<Pending>> waiting;
  ControlHandler handler = nullptr;
  bool stopping = false;
  int listener = -1;
  std::thread thread;
};
Channel g_channel;
// Mirrors whether `waiting` has entries. It is written under the lock but read without it, so a
// call with nothing to serve costs one atomic load.
std::atomic<bool> g_any_waiting{false};

// clear() alone would leave the characters in the string's buffer, so they are overwritten first.
void Wipe(std::string& s) {
  for (char& c : s) c = 0;
  s.clear();
}

ControlAnswer NotApplied(const std::string& why) {
  ControlAnswer a;
  a.code = 1;
  a.err = why + " Nothing was changed.\n";
  return a;
}

// One connection: its request queued, waited for and answered.
void Answer(int fd) {
  Channel& c = g_channel;
  std::string line;
  ControlAnswer answer;
  auto pending = std::make_shared<Pending>();
  if (!platform::ReadLocalLine(fd, kMostRequest, kRequestWaitMs, &line) ||
      !ParseControlRequest(line, &pending->request)) {
    answer = NotApplied("The running copy could not read the request.");
  } else {
    std::unique_lock<std::mutex> g(c.lock);
    if (c.stopping) {
      answer = NotApplied("The running copy is stopping.");
    } else {
      c.waiting.push_back(pending);
      g_any_waiting.store(true);
      // The wait's own result is ignored: the lock is held again here, so `taken` alone decides,
      // and a request picked up right at the timeout or stop still gets its real answer.
      c.changed.wait_for(g, std::chrono::milliseconds(g_take_up_wait_ms.load()), [&] { return pending->taken || c.stopping; });
      if (!pending->taken) {
        // Not begun: taken back, so it is never applied after this answer.
        for (auto it = c.waiting.begin(); it != c.waiting.end(); ++it)
          if (*it == pending) {
            c.waiting.erase(it);
            break;
          }
        g_any_waiting.store(!c.waiting.empty());
        answer = NotApplied(c.stopping ? "The running copy is stopping."
                                       : "The running copy did not take the request up in time.");
      } else {
        // Begun: its result is what the command reports, however long it takes.
        c.changed.wait(g, [&] { return pending->done; });
        answer = pending->answer;
      }
    }
  }
  Wipe(line);
  Wipe(pending->request.secret);
  platform::SendLocal(fd, ControlAnswerLine(answer));
  platform::CloseLocalSocket(fd);
}

void ListenLoop() {
  Channel& c = g_channel;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c.lock);
      if (c.stopping) return;
    }
    const int fd = platform::AcceptLocalPeer(c.listener, 200);
    // Answered on this same thread, so connections are dealt with one at a time and `waiting`
    // never holds more than one request.
    if (fd >= 0) Answer(fd);
  }
}

}  // namespace

std::string ControlSocketPath() { return DataDir() + "/vq_control.sock"; }

void StartControl(ControlHandler handler) {
  Channel& c = g_channel;
  std::lock_guard<std::mutex> g(c.lock);
  // A second start while the listener runs changes nothing; the first handler stays.
  if (c.thread.joinable()) return;
  std::string why;
  const int fd = platform::ListenLocalSocket(ControlSocketPath(), &why);
  if (fd < 0) {
    if (platform::TerminalCommandsSupported())
      std::fprintf(stderr, "velquor: settings from the terminal cannot reach this copy (%s)\n", why.c_str());
    return;
  }
  // Set before the thread is created, because ListenLoop reads `listener` without the lock.
  c.listener = fd;
  c.handler = handler;
  c.stopping = false;
  c.thread = std::thread(ListenLoop);
}

void StopControl() {
  Channel& c = g_channel;
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.thread.joinable()) return;
    c.stopping = true;
    c.changed.notify_all();
  }
  // Joined with the lock released, since the listener needs it to see `stopping`. A request
  // already taken delays the join until its answer is set, so a handler must not call this.
  c.thread.join();
  std::lock_guard<std::mutex> g(c.lock);
  platform::CloseLocalSocket(c.listener);
  c.listener = -1;
  platform::RemoveFile(ControlSocketPath());
  c.waiting.clear();
  g_any_waiting.store(false);
}

void ServeControlRequests(Bot& bot) {
  if (!g_any_waiting.load()) return;
  Channel& c = g_channel;
  for (;;) {
    std::shared_ptr<Pending> p;
    ControlHandler handler;
    {
      std::lock_guard<std::mutex> g(c.lock);
      if (c.waiting.empty()) {
        g_any_waiting.store(false);
        return;
      }
      p = c.waiting.front();
      c.waiting.pop_front();
      // Set under the same lock as the pop, leaving no moment when Answer could withdraw a request
      // that is about to be applied.
      p->taken = true;
      handler = c.handler;
      c.changed.notify_all();
    }
    // Runs without the lock, so a slow handler doesn't block the listener or StopControl from
    // taking it.
    ControlAnswer a = handler ? handler(bot, p->request) : NotApplied("The running copy cannot apply settings.");
    // Must come before `done` is set, because from then on the listener touches the request too.
    Wipe(p->request.secret);
    std::lock_guard<std::mutex> g(c.lock);
    p->answer = std::move(a);
    p->done = true;
    c.changed.notify_all();
  }
}

// The default wait of 90 s exceeds the 60 s take-up wait, leaving time for a "not taken up" answer
// to arrive.
bool AskRunningCopy(const ControlRequest& request, ControlAnswer* answer, std::chrono::milliseconds wait) {
  const int fd = platform::ConnectLocalSocket(ControlSocketPath());
  if (fd < 0) return false;
  std::string line = ControlRequestLine(request);
  const bool sent = platform::SendLocal(fd, line);
  Wipe(line);
  std::string reply;
  if (!sent || !platform::ReadLocalLine(fd, kMostRequest, static_cast<int>(wait.count()), &reply) ||
      !ParseControlAnswer(reply, answer)) {
    answer->code = 1;
    answer->out.clear();
    // Once the line was sent the change may have been made even if no reply came, so the two
    // failures are worded differently.
    answer->err = sent ? "The running copy gave no answer; check with \"velquor status\" whether the change was made.\n"
                       : "The running copy could not be reached. Nothing was changed.\n";
  }
  platform::CloseLocalSocket(fd);
  return true;
}

void SetControlTakeUpWaitForTest(std::chrono::milliseconds wait) { g_take_up_wait_ms.store(wait.count()); }

std::string ControlRequestLine(const ControlRequest& request) {
  Json j = {{"words", request.words}};
  if (!request.key_id.empty()) j["key_id"] = request.key_id;
  if (!request.secret.empty()) j["secret"] = request.secret;
  // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped, so
  // the final newline is the only one.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ParseControlRequest(const std::string& line, ControlRequest* request) {
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto words = j.find("words");
  if (words == j.end() || !words->is_array() || words->empty()) return false;
  request->words.clear();
  for (const Json& w : *words) {
    if (!w.is_string()) return false;
    request->words.push_back(w.get<std::string>());
  }
  for (const char* name : {"key_id", "secret"}) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_string()) return false;
    (std::string(name) == "key_id" ? request->key_id : request->secret) = it->get<std::string>();
  }
  // `words` is known to be non-empty here. ["set","bet","5"] passes, while ["status"] is refused
  // even though the request has already been filled in.
  return request->words[0] == "set" || request->words[0] == "key";
}

std::string ControlAnswerLine(const ControlAnswer& answer) {
  const Json j = {{"code", answer.code}, {"err", answer.err}, {"out", answer.out}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ParseControlAnswer(const std::string& line, ControlAnswer* answer) {
  const Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto code = j.find("code");
  auto out = j.find("out");
  auto err = j.find("err");
  // All three fields are checked before the first write, so a false return leaves the caller's
  // answer as it was.
  if (code == j.end() || !code->is_number_integer() || out == j.end() || !out->is_string() || err == j.end() ||
      !err->is_string())
    return false;
  answer->code = code->get<int>();
  answer->out = out->get<std::string>();
  answer->err = err->get<std::string>();
  return true;
}

}  // namespace vq
