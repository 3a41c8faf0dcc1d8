// Alerts to a webhook.
//
// Index
// [SECTION] The address file
// [SECTION] Body and transfer
// [SECTION] Sender thread and queue
// [SECTION] Event hooks
// [SECTION] Reachability of the services
#include "app/notify.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "store/files.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] The address file
//-----------------------------------------------------------------------------

bool ValidNotifyUrl(const std::string& url) {
  if (url.empty() || url.size() > 2000) return false;
  for (char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::string lower;
  for (size_t i = 0; i < url.size() && i < 8; ++i)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  size_t rest;
  if (lower.rfind("https://", 0) == 0) rest = 8;
  else if (lower.rfind("http://", 0) == 0) rest = 7;
  else return false;
  // A host must follow: something before the first '/', '?' or '#', and not
  // only a user part or a port.
  const size_t end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority[0] != ':';
}

std::string NotifyPath() { return DataDir() + "/vq_notify.txt"; }

std::string LoadNotifyUrl() {
  std::string text = ReadWholeFile(NotifyPath());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return ValidNotifyUrl(text) ? text : std::string();
}

bool SaveNotifyUrl(const std::string& url) {
  // The address may carry a token of the chat service: the file is the
  // owner's alone, as every file WriteFileAtomic makes.
  if (!WriteFileAtomic(NotifyPath(), url + "\n")) return false;
  std::error_code ec;
  std::filesystem::permissions(NotifyPath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return LoadNotifyUrl() == url;
}

bool EraseNotifyUrl() {
  std::error_code ec;
  std::filesystem::remove(NotifyPath(), ec);
  return !std::filesystem::exists(NotifyPath(), ec);
}

//-----------------------------------------------------------------------------
// [SECTION] Body and transfer
//-----------------------------------------------------------------------------

namespace {

std::string IsoUtc(double unix_time) {
  const std::time_t t = static_cast<std::time_t>(std::floor(unix_time));
  std::tm tm{};
  if (!platform::UtcTime(t, tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Chat services cap a message's text (2000 characters for the Discord kind).
std::string HumanLine(const std::string& text) {
  if (text.size() <= 1900) return text;
  size_t cut = 1900;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return text.substr(0, cut) + "...";
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

int AbortCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort && abort->load() ? 1 : 0;
}

}  // namespace

std::string NotifyBody(const std::string& event, const std::string& mode, const std::string& text,
                       const Json& fields, double unix_time, long long dropped) {
  Json body = fields.is_object() ? fields : Json::object();
  const std::string line = HumanLine(text);
  body["content"] = line;
  body["text"] = line;
  body["event"] = event;
  body["mode"] = mode;
  body["time"] = IsoUtc(unix_time);
  if (dropped > 0) body["dropped"] = dropped;
  // Titles from outside may hold bytes that are not UTF-8: replaced, never a throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Its own transfer rather than PerformRequest: only http and https, no
// redirects, a short connect time-out, and a transfer that a stopping program
// can end at once.
int PostNotifyBody(const std::string& url, const std::string& body, long timeout_s,
                   const std::atomic<bool>* abort) {
  if (!ValidNotifyUrl(url)) return 0;
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!headers) {
    curl_easy_cleanup(curl);
    return 0;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_s < 3 ? timeout_s : 3L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velquor/1.0");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (abort) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortCheck);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  int status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

//-----------------------------------------------------------------------------
// [SECTION] Sender thread and queue
//-----------------------------------------------------------------------------

namespace {

struct Message {
  std::string event, mode, text;
  Json fields;
  double time = 0;
};

struct Sender {
  std::mutex lock;                 // guards everything below but `abort`
  std::condition_variable wake;    // a message queued, or stop
  std::deque<Message> queue;
  bool running = false;            // Notify queues only while true
  bool stopping = false;           // the sender ends once the queue is empty (or aborted)
  bool busy = false;               // a message is being tried
  long long dropped = 0;           // dropped for a full queue, since the start
  long long dropped_unsent = 0;    // of those, not yet told in a message
  std::string url;
  std::thread thread;
  std::atomic<bool> abort{false};  // ends the try in progress and the pauses
};
Sender g_sender;
NotifyLimits g_limits;

// Retried: no answer, a time-out, too many requests, a server error. Any other
// answer is final (a 404 does not get better by asking again).
bool WorthRetrying(int status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

void SenderLoop() {
  Sender& s = g_sender;
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    s.wake.wait(g, [&] { return !s.queue.empty() || s.stopping; });
    if (s.queue.empty() || s.abort.load()) break;  // stopping with nothing (more) to send
    Message m = std::move(s.queue.front());
    s.queue.pop_front();
    const long long dropped = s.dropped_unsent;
    s.dropped_unsent = 0;
    s.busy = true;
    const std::string url = s.url;
    const NotifyLimits limits = g_limits;
    g.unlock();

    const std::string body = NotifyBody(m.event, m.mode, m.text, m.fields, m.time, dropped);
    std::chrono::milliseconds pause = limits.first_pause;
    for (int attempt = 1; attempt <= limits.tries && !s.abort.load(); ++attempt) {
      const int status = PostNotifyBody(url, body, limits.timeout_s, &s.abort);
      if (!WorthRetrying(status) || attempt == limits.tries) break;
      // The pause ends early only when the program stops.
      std::unique_lock<std::mutex> w(s.lock);
      s.wake.wait_for(w, pause, [&] { return s.abort.load(); });
      pause *= 2;
    }

    g.lock();
    s.busy = false;
    s.wake.notify_all();
  }
  s.busy = false;
  s.wake.notify_all();
}

}  // namespace

NotifyLimits& NotifyLimitsNow() { return g_limits; }

void StartNotifier(const std::string& url) {
  if (!ValidNotifyUrl(url)) return;
  Sender& s = g_sender;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.running || s.thread.joinable()) return;
  s.url = url;
  s.queue.clear();
  s.stopping = false;
  s.busy = false;
  s.dropped = s.dropped_unsent = 0;
  s.abort.store(false);
  s.running = true;
  s.thread = std::thread(SenderLoop);
}

void StopNotifier(std::chrono::milliseconds drain) {
  Sender& s = g_sender;
  {
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.thread.joinable()) return;
    s.running = false;
    s.stopping = true;
    s.wake.notify_all();
    s.wake.wait_for(g, drain, [&] { return s.queue.empty() && !s.busy; });
    s.abort.store(true);
    s.wake.notify_all();
  }
  s.thread.join();
  std::lock_guard<std::mutex> g(s.lock);
  s.queue.clear();
}

void ChangeNotifier(const std::string& url) {
  if (!ValidNotifyUrl(url)) {
    StopNotifier(std::chrono::milliseconds(2000));
    return;
  }
  {
    Sender& s = g_sender;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.running) {
      s.url = url;  // the message being tried keeps its address; the next ones go here
      return;
    }
  }
  StartNotifier(url);
}

void Notify(const std::string& event, const std::string& mode, const std::string& text, const Json& fields) {
  Sender& s = g_sender;
  Message m;
  m.event = event;
  m.text = text;
  m.fields = fields;
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.running) return;  // alerts off: nothing else happens, not even a clock read
  m.time = WallNow();
  // The mode being traded, when the event has none of its own. Read under the
  // sender's lock: the entry point stops the sender before the Bot goes.
  if (mode.empty()) {
    Bot* bot = ActiveBot.load();
    m.mode = bot ? bot->CurrentMode() : std::string();
  } else {
    m.mode = mode;
  }
  if (s.queue.size() >= g_limits.queue && !s.queue.empty()) {
    s.queue.pop_front();
    ++s.dropped;
    ++s.dropped_unsent;
  }
  s.queue.push_back(std::move(m));
  s.wake.notify_all();
}

long long NotifyDropped() {
  std::lock_guard<std::mutex> g(g_sender.lock);
  return g_sender.dropped;
}

//-----------------------------------------------------------------------------
// [SECTION] Event hooks
//-----------------------------------------------------------------------------

namespace {
double Cents(double v) { return std::round(v * 100) / 100; }
}  // namespace

void NotifyFill(const Bet& bet, const std::string& line) {
  Notify("fill", bet.mode, "Velquor: " + line,
         Json{{"cost", Cents(bet.cost)},
              {"engine", bet.engine},
              {"pick", bet.pick},
              {"price", bet.price},
              {"shares", bet.filled},
              {"title", bet.title}});
}

void NotifySettlement(const Bet& bet, const std::string& line) {
  Notify("settlement", bet.mode, "Velquor: " + line,
         Json{{"cost", Cents(bet.cost)},
              {"engine", bet.engine},
              {"pick", bet.pick},
              {"profit", Cents(bet.pnl)},
              {"result", bet.result},
              {"title", bet.title}});
}

void NotifyParlay(const std::string& event, const std::string& line, double cost, double profit) {
  Json fields{{"cost", Cents(cost)}, {"engine", "PARLAY"}};
  if (event == "settlement") fields["profit"] = Cents(profit);
  Notify(event, "live", "Velquor: " + line, fields);
}

void NoteDayResult(const std::string& mode, double before, double after, double limit) {
  if (!(before > -limit) || after > -limit) return;  // not crossed now
  char line[160];
  std::snprintf(line, sizeof line, "Velquor: daily loss limit reached (%s): today %s$%.2f, limit $%.0f; no new bets until tomorrow",
                mode.c_str(), after >= 0 ? "+" : "-", std::fabs(after), limit);
  Notify("loss_limit", mode, line, Json{{"day_result", Cents(after)}, {"limit", limit}});
}

namespace {
std::atomic<bool> g_key_refused{false};
}  // namespace

void NotifyKeyAnswer(int status) {
  if (status == 0) return;
  if (status != 401) {
    g_key_refused.store(false);
    return;
  }
  if (g_key_refused.exchange(true)) return;  // told already
  Notify("key_refused", "",
         "Velquor: the exchange refuses the API key (HTTP 401); no live orders go through until a working key is "
         "connected");
}

//-----------------------------------------------------------------------------
// [SECTION] Reachability of the services
//-----------------------------------------------------------------------------

namespace {

struct Reach {
  double failing_since = 0;   // Unix seconds of the first failure in a row; 0 while answering
  bool told = false;          // "unreachable" sent for this run of failures
};
std::mutex g_reach_lock;
Reach g_reach[2];

}  // namespace

void NotifyContact(Service service, int status) {
  const bool failed = status == 0 || status >= 500;
  const char* name = service == Service::kExchange ? "exchange" : "maker";
  const char* shown = service == Service::kExchange ? "the exchange" : "the maker's service";
  double now = 0, since = 0;
  bool send_down = false, send_up = false;
  {
    std::lock_guard<std::mutex> g(g_reach_lock);
    Reach& r = g_reach[service == Service::kExchange ? 0 : 1];
    // The usual case, an answer while all is well, costs one lock and no clock read.
    if (!failed && r.failing_since == 0) return;
    now = WallNow();
    if (failed) {
      if (r.failing_since == 0) r.failing_since = now;
      if (!r.told && now - r.failing_since >= g_limits.unreachable_after_s) {
        r.told = send_down = true;
        since = r.failing_since;
      }
    } else {
      since = r.failing_since;
      send_up = r.told;
      r = Reach{};
    }
  }
  if (!send_down && !send_up) return;
  const double minutes = std::floor((now - since) / 60);
  char line[200];
  if (send_down)
    std::snprintf(line, sizeof line, "Velquor: %s cannot be reached (no answer for %.0f min)", shown, minutes);
  else
    std::snprintf(line, sizeof line, "Velquor: %s answers again (after %.0f min)", shown, minutes);
  Notify(send_down ? "unreachable" : "reachable", "", line,
         Json{{"service", name}, {"since", IsoUtc(since)}});
}

}  // namespace vq
