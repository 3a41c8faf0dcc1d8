// Debian's chromium, headless, driven over its DevTools protocol (JSON
// messages on a WebSocket) for tests and pictures of web pages: load a page,
// read its DOM, type into a field, click with the mouse, take a screenshot.
//
// The WebSocket client is a small one over a plain loopback socket: text
// frames out (masked, as a client must send them), text frames in, pings
// answered. Linux only.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>

#include "base/common.h"

namespace vqtest {

class Browser {
 public:
  // Starts chromium with a fresh profile in `profile_dir` (created), a
  // window of width x height, and attaches to its first page.
  Browser(const std::string& profile_dir, int width = 1280, int height = 900);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return fd_ >= 0; }
  // What went wrong last (start, a command, an exception in the page).
  const std::string& error() const { return error_; }

  // Loads `url` and waits for its load event.
  bool Navigate(const std::string& url, int timeout_ms = 20000);
  // The value of a JavaScript expression in the page (awaited when it is a
  // promise); null when it threw (error() says what).
  vq::Json Eval(const std::string& expression, int timeout_ms = 10000);
  // textContent of the first element matching a CSS selector, trimmed; empty when none.
  std::string Text(const std::string& selector);
  bool Exists(const std::string& selector);
  // Focuses a field, selects what it holds and types `text` over it.
  bool Type(const std::string& selector, const std::string& text);
  // A left click at the middle of the element. With `navigates`, waits for
  // the page it loads.
  bool Click(const std::string& selector, bool navigates = true, int timeout_ms = 20000);
  // Waits for the next page's load event (a page that navigates by itself).
  bool WaitForLoad(int timeout_ms = 20000) { return WaitEvent("Page.loadEventFired", timeout_ms); }
  // PNG of the page as shown (or, with `full_page`, its whole height).
  bool Screenshot(const std::string& png_path, bool full_page = false);
  // One DevTools command; its "result" member, or null on an error answer.
  vq::Json Command(const std::string& method, const vq::Json& params = vq::Json::object(),
                   int timeout_ms = 10000);

  // HTTP status of the last page loaded (0 before the first).
  int status() const { return status_; }
  // Address of the last page loaded.
  const std::string& url() const { return url_; }

 private:
  bool Connect(int port, const std::string& path);
  bool SendText(const std::string& text);
  // The next whole message within the time left; false on timeout or close.
  bool ReadMessage(std::string* text, int timeout_ms);
  // Handles an event (page status, load) and keeps it.
  void Keep(const vq::Json& event);
  bool WaitEvent(const std::string& method, int timeout_ms);

  pid_t pid_ = -1;
  int fd_ = -1;
  int width_ = 0, height_ = 0;
  int next_id_ = 1;
  int status_ = 0;
  std::string url_;
  std::string error_;
  std::string inbox_;             // bytes read, not yet a whole frame
  std::deque<vq::Json> events_;   // events not yet waited for
};

}  // namespace vqtest
