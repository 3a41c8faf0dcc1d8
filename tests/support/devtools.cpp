/*
 * Starts a headless chromium, finds the port and the page it offers, and then talks to that page
 * in JSON over a hand-written WebSocket client. Every page action comes down to a numbered command
 * whose answer is awaited on the same socket, and events that arrive in between are kept for a
 * later wait. The socket, the unread bytes and the kept events are shared without a lock, so one
 * browser belongs to one thread. Failures come back as false or null, with the reason left in an
 * error text.
 */
#include "support/devtools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "support/process_util.h"
#include "support/test_util.h"

extern char** environ;

namespace vqtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit", which would turn a
// passed deadline into a hang.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// EVP_EncodeBlock also writes a closing NUL, hence the extra byte in the buffer; its return value
// leaves that byte out. For 16 bytes the buffer is 4 * 6 + 1 = 25 and the result 24 characters.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts whole groups of three bytes and turns padding into zero bytes, so one
// byte is cut for each '=' at the end. "QQ==" decodes to 3 bytes, less 2 for padding, which leaves
// the single byte "A". Malformed input gives an empty string.
std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A selector as a JavaScript string literal.
std::string Js(const std::string& text) { return vq::Json(text).dump(); }

}  // namespace

// Goes through spawn, port, page list, WebSocket and enabling of events in that order, each step
// needing the one before. It does not throw on a failed step but returns early with error_ set, so
// the caller has to ask ok() before using the object.
Browser::Browser(const std::string& profile_dir, int width, int height) : width_(width), height_(height) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  const std::string port_file = profile_dir + "/DevToolsActivePort";
  // A port file left by an earlier run in the same profile would be read by the loop below as this
  // browser's port.
  std::filesystem::remove(port_file, ec);
  // The flags keep a closed machine closed: no background fetches, no
  // component or sync updates, no QUIC.
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir,
                                   "--remote-debugging-port=0",
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "about:blank"};
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = profile_dir + "/chromium.log";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added: descriptor 1 has to be the log before 2 is made
  // a copy of it. The log is quoted in error_ when the start fails.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A process group of its own: the browser's helper processes go with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid, which is what lets the destructor
  // signal the whole group with -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // With pid_ at -1 the destructor has no process to wait for or kill.
    pid_ = -1;
    error_ = "cannot start /usr/bin/chromium (is the chromium package installed?)";
    return;
  }

  // The browser writes its DevTools port to the profile once it listens.
  int port = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (port == 0 && Clock::now() < deadline) {
    std::string text = FileExists(port_file) ? ReadFile(port_file) : "";
    // The port counts only once its line is complete. Without the newline test a half-written
    // "41234" could be read as 41.
    if (text.find('\n') != std::string::npos) port = std::atoi(text.c_str());
    if (port == 0) {
      // A look without waiting: a browser that has already ended is reported at once with its log,
      // not after the full 60 seconds.
      if (WaitExit(pid_, 0, nullptr)) {
        pid_ = -1;
        error_ = "chromium exited at start: " + ReadFile(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (port == 0) {
    error_ = "chromium did not open its DevTools port: " + ReadFile(log);
    return;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  std::string ws_path;
  // The port can answer before a page exists, so the list is asked for up to 100 times with 100 ms
  // between. A failed request or unparsable body is not an array and simply leads to the next
  // attempt.
  for (int attempt = 0; attempt < 100 && ws_path.empty(); ++attempt) {
    httplib::Result r = c.Get("/json/list");
    vq::Json list = r ? vq::Json::parse(r->body, nullptr, false) : vq::Json();
    if (list.is_array())
      for (const vq::Json& t : list)
        if (t.value("type", "") == "page") {
          std::string ws = t.value("webSocketDebuggerUrl", "");
          size_t slash = ws.find('/', std::strlen("ws://"));
          if (slash != std::string::npos) ws_path = ws.substr(slash);
          break;
        }
    if (ws_path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ws_path.empty() || !Connect(port, ws_path)) {
    if (error_.empty()) error_ = "no page to attach to";
    return;
  }
  // Chromium sends the events of a domain only after it is enabled. Page brings the load event the
  // waits depend on, Network the responses that status() and url() come from. If either fails,
  // closing the socket makes ok() false.
  if (Command("Page.enable").is_null() || Command("Network.enable").is_null()) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Asks the browser to close by itself first, without reading the answer, and gives it 15 seconds.
// Only then is the whole process group killed, helpers included, and the child waited for again.
Browser::~Browser() {
  if (fd_ >= 0) {
    SendText(vq::Json{{"id", next_id_++}, {"method", "Browser.close"}}.dump());
    ::close(fd_);
  }
  if (pid_ > 0) {
    int code = 0;
    if (!WaitExit(pid_, 15000, &code)) {
      kill(-pid_, SIGKILL);
      WaitExit(pid_, 10000, &code);
    }
  }
}

// Opens the loopback socket and does the HTTP upgrade by hand. Bytes are gathered in inbox_ until
// the blank line that ends the answer's header.
bool Browser::Connect(int port, const std::string& path) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = "cannot connect to the DevTools port";
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::random_device rd;
  std::string nonce;
  // The WebSocket standard asks for a key of 16 random bytes, sent in Base64.
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(rd() & 0xFF));
  std::string hello = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Base64(nonce) +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    error_ = "cannot send the WebSocket handshake";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t end = std::string::npos;
  while ((end = inbox_.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    char buf[4096];
    // Timeout, closed connection and read error all end up as n <= 0 and share one way out.
    ssize_t n = poll(&p, 1, MsLeft(deadline)) > 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
    if (n <= 0) {
      error_ = "no WebSocket handshake answer";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    inbox_.append(buf, static_cast<size_t>(n));
  }
  std::string head = inbox_.substr(0, end);
  // Only the header is removed. Frames that came in the same read stay in inbox_ for ReadMessage.
  inbox_.erase(0, end + 4);
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    error_ = "WebSocket refused: " + head;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// Sends the text as one final, masked frame. The length takes one of three forms: in the second
// byte below 126, in two more bytes below 65536, otherwise in eight, high byte first. A text of
// 300 bytes starts 0x81 0xFE 0x01 0x2C, since 300 is 0x012C.
bool Browser::SendText(const std::string& text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));  // a whole text message
  const uint64_t n = text.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  std::random_device rd;
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rd() & 0xFF);
  frame.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  // send may take only part of a large frame, so it goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed connection into an error return; otherwise SIGPIPE would end the test program.
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t w = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Looks for a whole frame in inbox_ before it reads from the socket, so a message that has already
// arrived is returned even with a timeout of 0. An incomplete frame stays in inbox_ for the next
// call.
bool Browser::ReadMessage(std::string* text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string message;
  for (;;) {
    // A whole frame in the inbox?
    if (inbox_.size() >= 2) {
      const auto* b = reinterpret_cast<const unsigned char*>(inbox_.data());
      const bool fin = b[0] & 0x80;
      const int opcode = b[0] & 0x0F;
      const bool masked = b[1] & 0x80;
      uint64_t len = b[1] & 0x7F;
      size_t head = 2;
      // Lengths of 126 and 127 are markers for a longer length field. The bytes 0x7E 0x01 0x2C
      // after the first give len 300 and head 4.
      if (len == 126 && inbox_.size() >= 4) {
        len = (uint64_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (len == 127 && inbox_.size() >= 10) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        head = 10;
      } else if (len >= 126) {
        head = 0;  // the length itself has not arrived
      }
      // The frame is taken out only when header, mask and payload are all there; until then more
      // bytes are read below.
      if (head > 0 && inbox_.size() >= head + (masked ? 4 : 0) + len) {
        std::string payload = inbox_.substr(head + (masked ? 4 : 0), len);
        if (masked)
          for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ inbox_[head + i % 4]);
        inbox_.erase(0, head + (masked ? 4 : 0) + len);
        if (opcode == 0x8) {
          error_ = "the browser closed the connection";
          return false;
        }
        if (opcode == 0x9) {  // ping: answer with the same payload
          std::string pong;
          pong.push_back(static_cast<char>(0x8A));
          // A client's frame must carry a mask, and four zero bytes leave the payload as it is
          // under XOR. The one-byte length is enough because the standard limits a ping's payload
          // to 125 bytes.
          pong.push_back(static_cast<char>(0x80 | payload.size()));
          pong.append(4, '\0');
          pong += payload;
          ::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
          continue;
        }
        // A message may be split over several frames, with a ping allowed between them. The parts
        // therefore gather in message, outside the loop, until a frame has the final bit.
        if (opcode == 0x0 || opcode == 0x1 || opcode == 0x2) {
          message += payload;
          if (fin) {
            *text = std::move(message);
            return true;
          }
        }
        // One read can bring several frames, so the inbox is looked at again before polling; the
        // socket may have nothing further to deliver.
        continue;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) {
      error_ = "no answer from the browser in time";
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      error_ = "the browser closed the connection";
      return false;
    }
    inbox_.append(buf, static_cast<size_t>(n));
  }
}

// Both Command and WaitEvent pass events through here, so status_ and url_ are up to date
// whichever of them read the response. Only responses of type Document count, not images or
// scripts.
void Browser::Keep(const vq::Json& event) {
  const std::string method = event.value("method", "");
  if (method == "Network.responseReceived") {
    const vq::Json& p = event["params"];
    if (p.value("type", "") == "Document" && p.contains("response")) {
      status_ = p["response"].value("status", 0);
      url_ = p["response"].value("url", "");
    }
  }
  // The queue is held to 2000 events by dropping the oldest, so a busy page cannot make it grow
  // without end.
  events_.push_back(event);
  while (events_.size() > 2000) events_.pop_front();
}

// Sends one command and reads until the answer with its id arrives. Events met on the way are
// kept; an answer with another id, such as a late one to a command that timed out, is dropped. An
// answer without a result becomes an empty object, so that callers can take null as failure.
vq::Json Browser::Command(const std::string& method, const vq::Json& params, int timeout_ms) {
  if (fd_ < 0) return vq::Json();
  const int id = next_id_++;
  if (!SendText(vq::Json{{"id", id}, {"method", method}, {"params", params}}.dump())) {
    error_ = "cannot send " + method;
    return vq::Json();
  }
  // One deadline covers all messages read here, so a steady stream of events does not prolong the
  // wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  while (ReadMessage(&text, MsLeft(deadline))) {
    vq::Json m = vq::Json::parse(text, nullptr, false);
    if (!m.is_object()) continue;
    if (m.contains("id") && m["id"] == id) {
      if (m.contains("error")) {
        error_ = method + ": " + m["error"].dump();
        return vq::Json();
      }
      return m.value("result", vq::Json::object());
    }
    if (m.contains("method")) Keep(m);
  }
  // ReadMessage has put the cause in error_; the command's name is set before it.
  error_ = method + ": " + error_;
  return vq::Json();
}

// The event may have come in while a command was waiting for its answer, so the kept ones are
// searched first. A match is removed together with everything before it, so the same event does
// not satisfy two waits.
bool Browser::WaitEvent(const std::string& method, int timeout_ms) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->value("method", "") == method) {
      events_.erase(events_.begin(), it + 1);
      return true;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  while (ReadMessage(&text, MsLeft(deadline))) {
    vq::Json m = vq::Json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("method")) continue;
    if (m["method"] == method) {
      // Kept for its effect on status_ and url_, then dropped with the older events.
      Keep(m);
      events_.clear();
      return true;
    }
    Keep(m);
  }
  error_ = "waited in vain for " + method;
  return false;
}

// Forgets old events before the command goes out, or the load event of an earlier page could end
// the wait too soon. The timeout applies to the command and to the load event separately, so a
// call can take up to twice timeout_ms.
bool Browser::Navigate(const std::string& url, int timeout_ms) {
  events_.clear();
  vq::Json r = Command("Page.navigate", {{"url", url}}, timeout_ms);
  if (r.is_null()) return false;
  // A page that cannot be reached still gets a normal command answer; the failure stands only in
  // errorText.
  if (!r.value("errorText", "").empty()) {
    error_ = "cannot load " + url + ": " + r["errorText"].get<std::string>();
    return false;
  }
  return WaitEvent("Page.loadEventFired", timeout_ms);
}

// A JavaScript exception also arrives inside a successful answer and is turned into null plus
// error_ here. An expression whose value is undefined or null gives null as well, so null alone
// does not prove an exception.
vq::Json Browser::Eval(const std::string& expression, int timeout_ms) {
  vq::Json r = Command("Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, timeout_ms);
  if (r.is_null()) return r;
  if (r.contains("exceptionDetails")) {
    const vq::Json& d = r["exceptionDetails"];
    error_ = d.contains("exception") ? d["exception"].value("description", d.value("text", "exception"))
                                     : d.value("text", "exception");
    return vq::Json();
  }
  return r.contains("result") ? r["result"].value("value", vq::Json()) : vq::Json();
}

// The selector goes in as a quoted literal, so quotes within it do not break the script. A failed
// evaluation gives an empty text, just like a missing element.
std::string Browser::Text(const std::string& selector) {
  vq::Json v = Eval("(() => { const e = document.querySelector(" + Js(selector) +
                    "); return e ? e.textContent.trim() : ''; })()");
  return v.is_string() ? v.get<std::string>() : "";
}

bool Browser::Exists(const std::string& selector) {
  // A failed evaluation yields null, which is not equal to true, so it reads as "not there".
  return Eval("document.querySelector(" + Js(selector) + ") !== null") == true;
}

bool Browser::Type(const std::string& selector, const std::string& text) {
  // The check of activeElement catches elements that do not accept focus, such as a disabled
  // field; the input commands below act on whatever has the focus.
  vq::Json focused = Eval("(() => { const e = document.querySelector(" + Js(selector) +
                          "); if (!e) return false; e.focus(); e.select(); return document.activeElement === e; })()");
  if (focused != true) {
    if (error_.empty()) error_ = "no field " + selector;
    return false;
  }
  // Typing into a selection replaces it; an empty text deletes it.
  if (text.empty()) return !Command("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "Delete"},
                                                               {"code", "Delete"}, {"windowsVirtualKeyCode", 46}})
                               .is_null() &&
                           !Command("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", "Delete"},
                                                               {"code", "Delete"}, {"windowsVirtualKeyCode", 46}})
                               .is_null();
  return !Command("Input.insertText", {{"text", text}}).is_null();
}

bool Browser::Click(const std::string& selector, bool navigates, int timeout_ms) {
  // Scrolls first and measures afterwards, because mouse events take coordinates within the
  // visible window. A box at left 100, top 200, 50 wide and 20 high is clicked at 125, 210.
  vq::Json at = Eval("(() => { const e = document.querySelector(" + Js(selector) +
                     "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                     " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  if (!at.is_array()) {
    error_ = "nothing to click at " + selector;
    return false;
  }
  const double x = at[0].get<double>(), y = at[1].get<double>();
  // Cleared before the mouse events and not after them: the new page's load event may already
  // arrive while the release is being answered, and has to be found by WaitEvent.
  events_.clear();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    vq::Json p = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string(type) != "mouseMoved") {
      p["button"] = "left";
      p["clickCount"] = 1;
    }
    if (Command("Input.dispatchMouseEvent", p).is_null()) return false;
  }
  return !navigates || WaitEvent("Page.loadEventFired", timeout_ms);
}

// For the full page the viewport is made as tall as the document, but not lower than the window:
// with a height of 900, a page of 2400 is taken at 2400 and one of 500 at 900. If the height
// cannot be read, the window's is used.
bool Browser::Screenshot(const std::string& png_path, bool full_page) {
  if (full_page) {
    vq::Json h = Eval("Math.ceil(document.documentElement.scrollHeight)");
    int height = h.is_number() ? std::max(height_, h.get<int>()) : height_;
    if (Command("Emulation.setDeviceMetricsOverride",
                {{"width", width_}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}})
            .is_null())
      return false;
  }
  vq::Json shot = Command("Page.captureScreenshot", {{"format", "png"}}, 30000);
  // Undone before the picture is checked, so a failed capture does not leave the page at the
  // enlarged size.
  if (full_page) Command("Emulation.clearDeviceMetricsOverride");
  if (!shot.is_object() || !shot.contains("data")) return false;
  std::string png = Unbase64(shot["data"].get<std::string>());
  // A PNG signature alone is 8 bytes, so anything shorter, including the empty result of a failed
  // decode, is not written.
  if (png.size() < 8) return false;
  WriteFile(png_path, png);
  return true;
}

}  // namespace vqtest
