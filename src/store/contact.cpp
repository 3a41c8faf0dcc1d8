#include "store/contact.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "store/activity_log.h"

namespace vq {

namespace {

struct PeerState {
  int failures = 0;         // requests in a row without an answer
  double first_failure = 0; // Unix seconds of the first of them
  bool down = false;        // the outage has been written to the log
  double last_ok = 0;       // Unix seconds of the last answer
};

// Guards everything below. Taken before state_lock (a line is written while
// it is held, so that Bot::Stop can wait for it), never the other way round:
// no request is made while state_lock is held.
std::mutex g_lock;
PeerState g_exchange, g_maker;
int g_key = 0;
Bot* g_bot = nullptr;

void Log(const std::string& message) {
  if (g_bot) AppendLog(*g_bot, message);
}

std::string Format(const char* pattern, const std::string& value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, value.c_str());
  return buf;
}

}  // namespace

std::string DurationText(double seconds) {
  long long s = seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
  char buf[64];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%lld s", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%lld min %lld s", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%lld h %lld min", s / 3600, s % 3600 / 60);
  else
    std::snprintf(buf, sizeof buf, "%lld d %lld h", s / 86400, s % 86400 / 3600);
  return buf;
}

void NoteContact(Peer peer, int status) {
  std::lock_guard<std::mutex> g(g_lock);
  PeerState& p = peer == Peer::kExchange ? g_exchange : g_maker;
  const bool exchange = peer == Peer::kExchange;
  if (status != 0) {
    // The time of an ordinary answer is the system's: the program's clock is
    // read only when an outage begins or ends, so a request that goes well
    // takes nothing from it.
    p.last_ok = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (p.down)
      Log(Format(exchange ? kExchangeBackLine : kMakerBackLine, DurationText(WallNow() - p.first_failure)));
    p.failures = 0;
    p.down = false;
    return;
  }
  if (p.failures++ == 0) p.first_failure = WallNow();
  if (!p.down && p.failures >= kUnreachableAfter) {
    p.down = true;
    Log(exchange ? kExchangeUnreachableLine : kMakerUnreachableLine);
  }
}

void NoteKeyAnswer(int status) {
  int verdict = 0;
  if (status == 401) verdict = -1;
  else if (status >= 200 && status <= 299) verdict = 1;
  if (verdict == 0) return;
  std::lock_guard<std::mutex> g(g_lock);
  if (verdict == g_key) return;
  // The first verdict of a run is written only when it is a refusal.
  if (verdict < 0) Log(kKeyRefusedLine);
  else if (g_key < 0) Log(kKeyAcceptedLine);
  g_key = verdict;
}

void SetContactLogBot(Bot* bot) {
  std::lock_guard<std::mutex> g(g_lock);
  g_bot = bot;
}

void ClearContactLogBot(Bot* bot) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_bot == bot) g_bot = nullptr;
}

ContactStatus GetContactStatus() {
  std::lock_guard<std::mutex> g(g_lock);
  ContactStatus s;
  s.exchange_ok = g_exchange.last_ok;
  s.maker_ok = g_maker.last_ok;
  s.exchange_down = g_exchange.down;
  s.maker_down = g_maker.down;
  s.key = g_key;
  return s;
}

void ResetContact() {
  std::lock_guard<std::mutex> g(g_lock);
  g_exchange = PeerState{};
  g_maker = PeerState{};
  g_key = 0;
  g_bot = nullptr;
}

}  // namespace vq
