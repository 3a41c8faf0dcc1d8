// [SECTION] Connections and answers
// [SECTION] Reading a request head
// [SECTION] Chunked bodies
// [SECTION] Worker pools and the request stream
// [SECTION] The connection thread
// [SECTION] FrontServer
#include "front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service.h"

namespace vq::vendor {

using Clock = std::chrono::steady_clock;

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Connections and answers
//-----------------------------------------------------------------------------

// Where a chunked body has been scanned to.
struct ChunkScan {
  enum State { kSize, kData, kDataEnd, kLastLine, kDone } state = kSize;
  size_t pos = 0;        // offset into the body scanned so far
  uint64_t left = 0;     // data bytes still to come in the current chunk
  uint64_t decoded = 0;  // data bytes so far
};

struct Conn {
  int fd = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  enum State { kReading, kWorking, kWriting, kDraining } state = kReading;
  std::string in;         // received bytes from the current request on
  std::string out;        // bytes to send
  size_t out_sent = 0;
  bool close_after = false;
  bool begun = false;     // a byte of the current request has arrived
  Clock::time_point since;     // start of the current wait (for making room)
  Clock::time_point deadline;  // of the current wait
  size_t requests = 0;
  size_t drained = 0;

  // The current request, as far as it has been read.
  size_t head_scan = 0;   // the search for the blank line goes on from here
  size_t head_len = 0;    // 0 until the head is complete
  std::string method, path;
  bool chunked = false;
  uint64_t length = 0;    // Content-Length
  size_t cap = 0;
  bool expect_continue = false;
  // A body the route does not take: the head alone goes to the route, which
  // refuses it (404 or 413), and the connection ends with the answer.
  bool head_only = false;
  ChunkScan chunk;
  size_t request_len = 0; // head and body, once complete
  bool streamed = false;

  void NextRequest() {
    in.erase(0, request_len);
    head_scan = head_len = request_len = 0;
    method.clear();
    path.clear();
    chunked = expect_continue = streamed = head_only = false;
    length = 0;
    cap = 0;
    chunk = ChunkScan();
  }
};

int MsUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  return ms < 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
}

std::string CannedAnswer(int status, const std::string& message) {
  std::string body = nlohmann::json{{"error", message}}.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string PeerText(const sockaddr_storage& ss, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  return text;
}

//-----------------------------------------------------------------------------
// [SECTION] Reading a request head
//-----------------------------------------------------------------------------

struct Refusal {
  int status = 0;
  std::string message;
};

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Reads the head c.in[0, c.head_len) the way cpp-httplib will (its request
// line split, its path decoding, its header values URL-decoded) and decides
// how the body is framed. Anything the two readings could disagree on (a bare
// CR or LF, a header name with blanks, two lengths) is refused, so the body
// the front collects is exactly the body the route reads.
bool ReadHead(Conn& c, const FrontLimits& limits, const FrontRoutes& routes, Refusal& r) {
  const std::string head = c.in.substr(0, c.head_len - 2);  // every line ends with CRLF
  for (size_t i = 0; i < head.size(); ++i) {
    const char ch = head[i];
    if (ch == '\0' || (ch == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) ||
        (ch == '\n' && (i == 0 || head[i - 1] != '\r'))) {
      r = {400, "the request head holds a bare CR, LF or NUL"};
      return false;
    }
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  if (lines.size() - 1 > limits.header_lines) {
    r = {431, "more than " + std::to_string(limits.header_lines) + " header lines"};
    return false;
  }

  std::vector<std::string> parts;
  httplib::detail::split(lines[0].data(), lines[0].data() + lines[0].size(), ' ',
                         [&](const char* b, const char* e) { parts.emplace_back(b, e); });
  if (parts.size() != 3 || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
    r = {400, "malformed request line"};
    return false;
  }
  c.method = parts[0];
  // Only a path from the root: any other target ("?/v1/download", "*", an
  // absolute address) could be routed differently by the routes' own reading
  // than by the path decided on here.
  if (parts[1].empty() || parts[1][0] != '/') {
    r = {400, "the request target must start with \"/\""};
    return false;
  }
  std::string target = parts[1];
  target = target.substr(0, target.find('#'));
  c.path = httplib::detail::decode_url(target.substr(0, target.find('?')), false);

  bool have_length = false, have_coding = false;
  std::string coding;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
      r = {400, "malformed header line"};
      return false;
    }
    std::string name = line.substr(0, colon);
    for (unsigned char ch : name)
      if (!IsTokenChar(ch)) {
        r = {400, "malformed header name"};
        return false;
      }
    std::string value = httplib::detail::decode_url(Trim(line.substr(colon + 1)), false);
    if (EqualsNoCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        r = {400, "malformed Content-Length"};
        return false;
      }
      uint64_t n = std::stoull(value);
      if (have_length && n != c.length) {
        r = {400, "two different Content-Length headers"};
        return false;
      }
      have_length = true;
      c.length = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (have_coding) {
        r = {400, "more than one Transfer-Encoding header"};
        return false;
      }
      have_coding = true;
      coding = value;
    } else if (EqualsNoCase(name, "Expect")) {
      c.expect_continue = value == "100-continue";
    } else if (EqualsNoCase(name, "Range") && value.size() > 100) {
      r = {416, "only one byte range is served"};
      return false;
    }
  }

  c.cap = routes.body_cap ? routes.body_cap(c.method, c.path) : 0;
  c.streamed = routes.streamed && routes.streamed(c.method, c.path);
  if (have_coding) {
    if (have_length) {
      r = {400, "both Content-Length and Transfer-Encoding"};
      return false;
    }
    if (!EqualsNoCase(coding, "chunked")) {
      r = {501, "only the chunked transfer coding is accepted"};
      return false;
    }
    c.chunked = true;
    if (c.cap == 0) c.head_only = true;
  } else if (have_length) {
    if (c.length > c.cap) c.head_only = true;
  } else if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
    // cpp-httplib would read such a body until the connection closes.
    r = {411, "a body needs Content-Length or chunked framing"};
    return false;
  }
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Chunked bodies
//-----------------------------------------------------------------------------

enum class ScanResult { kMore, kDone, kMalformed, kTooLarge };

// Scans the chunked body in `body` (all bytes received after the head) from
// where it stopped. Accepted: hexadecimal sizes with optional extensions, data
// followed by CRLF, and a last chunk followed by an empty line (no trailers,
// which cpp-httplib does not read).
ScanResult ScanChunks(const char* body, size_t size, size_t cap, ChunkScan& s) {
  const size_t raw_cap = 8 * cap + 1024;  // the smallest chunks cost 6 bytes per data byte
  for (;;) {
    if (s.pos > raw_cap) return ScanResult::kTooLarge;
    switch (s.state) {
      case ChunkScan::kSize: {
        const char* start = body + s.pos;
        const char* end = static_cast<const char*>(memmem(start, size - s.pos, "\r\n", 2));
        if (!end) return size - s.pos > 64 ? ScanResult::kMalformed : ScanResult::kMore;
        size_t digits = 0;
        uint64_t n = 0;
        while (start + digits < end && std::isxdigit(static_cast<unsigned char>(start[digits]))) {
          if (digits == 8) return ScanResult::kTooLarge;
          const char h = start[digits];
          n = n * 16 + static_cast<uint64_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          ++digits;
        }
        if (digits == 0) return ScanResult::kMalformed;
        for (const char* p = start + digits; p < end; ++p) {
          unsigned char ch = static_cast<unsigned char>(*p);
          if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return ScanResult::kMalformed;
        }
        if (start + digits < end && start[digits] != ';' && start[digits] != ' ' && start[digits] != '\t')
          return ScanResult::kMalformed;
        s.pos = static_cast<size_t>(end - body) + 2;
        if (n == 0) {
          s.state = ChunkScan::kLastLine;
        } else {
          if (s.decoded + n > cap) return ScanResult::kTooLarge;
          s.left = n;
          s.state = ChunkScan::kData;
        }
        break;
      }
      case ChunkScan::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(s.left, size - s.pos));
        s.pos += take;
        s.left -= take;
        s.decoded += take;
        if (s.left > 0) return ScanResult::kMore;
        s.state = ChunkScan::kDataEnd;
        break;
      }
      case ChunkScan::kDataEnd:
      case ChunkScan::kLastLine:
        if (size - s.pos < 2) return ScanResult::kMore;
        if (body[s.pos] != '\r' || body[s.pos + 1] != '\n') return ScanResult::kMalformed;
        s.pos += 2;
        if (s.state == ChunkScan::kLastLine) {
          s.state = ChunkScan::kDone;
          return ScanResult::kDone;
        }
        s.state = ChunkScan::kSize;
        break;
      case ChunkScan::kDone:
        return ScanResult::kDone;
    }
  }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Worker pools and the request stream
//-----------------------------------------------------------------------------

struct FrontServer::Impl {
  FrontServer& owner;
  FrontLimits limits;
  FrontRoutes routes;
  int listen_fd = -1;
  int wake_read = -1, wake_write = -1;
  std::atomic<bool> stopping{false};

  struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Conn*> queue;
    size_t cap = 0;
    bool stop = false;
    std::vector<std::thread> threads;
  };
  Pool workers, streamers;

  std::mutex returned_lock;
  std::vector<Conn*> returned;  // answered by a worker, back to the connection thread

  std::list<std::unique_ptr<Conn>> conns;  // the connection thread's; a worker borrows one at a time
  Clock::time_point accept_paused_until;

  Impl(FrontServer& o, const FrontLimits& l, FrontRoutes r) : owner(o), limits(l), routes(std::move(r)) {}

  void Wake() {
    char b = 1;
    ssize_t n = write(wake_write, &b, 1);
    (void)n;  // a full pipe already wakes the thread
  }

  // The bytes of one collected request, and the way back for its answer:
  // into memory for the connection thread to send, or, for streamed answers,
  // straight to the socket within the stall and whole-answer deadlines.
  class RequestStream : public httplib::Stream {
   public:
    RequestStream(Impl& impl, Conn& c, bool direct)
        : impl_(impl), c_(c), direct_(direct),
          deadline_(Clock::now() + std::chrono::milliseconds(impl.limits.stream_ms)) {}
    bool is_readable() const override { return pos_ < c_.request_len; }
    bool is_writable() const override { return !failed_; }
    ssize_t read(char* ptr, size_t size) override {
      size_t n = std::min(size, c_.request_len - pos_);
      std::memcpy(ptr, c_.in.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      if (failed_) return -1;
      if (!direct_) {
        if (c_.out.size() + size > impl_.limits.answer_bytes) {
          failed_ = true;
          return -1;
        }
        c_.out.append(ptr, size);
        return static_cast<ssize_t>(size);
      }
      if (!c_.out.empty()) {
        std::string pending = c_.out.substr(c_.out_sent);
        c_.out.clear();
        c_.out_sent = 0;
        if (!Send(pending.data(), pending.size())) return -1;
      }
      return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = c_.remote_ip;
      port = c_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = c_.local_ip;
      port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

   private:
    bool Send(const char* p, size_t n) {
      auto stall_end = Clock::now() + std::chrono::milliseconds(impl_.limits.stall_ms);
      while (n > 0) {
        if (impl_.stopping.load()) return Fail();
        ssize_t k = send(c_.fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
          p += k;
          n -= static_cast<size_t>(k);
          stall_end = Clock::now() + std::chrono::milliseconds(impl_.limits.stall_ms);
          continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          auto now = Clock::now();
          int wait = std::min(MsUntil(stall_end, now), MsUntil(deadline_, now));
          if (wait <= 0) return Fail();
          pollfd pfd{c_.fd, POLLOUT, 0};
          poll(&pfd, 1, std::min(wait, 200));  // looks at `stopping` every 200 ms
          continue;
        }
        return Fail();
      }
      return true;
    }
    bool Fail() {
      failed_ = true;
      return false;
    }

    Impl& impl_;
    Conn& c_;
    bool direct_;
    size_t pos_ = 0;
    bool failed_ = false;
    Clock::time_point deadline_;
  };

  void Work(Pool& pool, bool direct) {
    for (;;) {
      Conn* c = nullptr;
      {
        std::unique_lock<std::mutex> g(pool.lock);
        pool.ready.wait(g, [&] { return pool.stop || !pool.queue.empty(); });
        if (pool.stop) return;  // queued connections are closed by the connection thread
        c = pool.queue.front();
        pool.queue.pop_front();
      }
      Answer(*c, direct);
      {
        std::lock_guard<std::mutex> g(returned_lock);
        returned.push_back(c);
      }
      Wake();
    }
  }

  void Answer(Conn& c, bool direct) {
    RequestStream strm(*this, c, direct);
    bool close = c.close_after || c.requests + 1 >= limits.requests_per_connection || stopping.load();
    bool closed = false;
    bool ok = false;
    try {
      ok = owner.Serve(strm, close, closed, [](httplib::Request& req) {
        req.headers.erase("Expect");  // the body is here already
        req.ranges.clear();           // routes that serve ranges read the header themselves
      });
    } catch (const std::exception& e) {
      LogLine(std::string("front: ") + e.what());
    }
    ++c.requests;
    if (!ok || close || closed) c.close_after = true;
  }

  bool Enqueue(Pool& pool, Conn* c) {
    {
      std::lock_guard<std::mutex> g(pool.lock);
      if (pool.queue.size() >= pool.cap) return false;
      pool.queue.push_back(c);
    }
    pool.ready.notify_one();
    return true;
  }

  void StartPool(Pool& pool, size_t threads, size_t cap, bool direct) {
    pool.cap = cap;
    for (size_t i = 0; i < threads; ++i) pool.threads.emplace_back([this, &pool, direct] { Work(pool, direct); });
  }

  void StopPool(Pool& pool) {
    {
      std::lock_guard<std::mutex> g(pool.lock);
      pool.stop = true;
    }
    pool.ready.notify_all();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
  }

  //---------------------------------------------------------------------------
  // [SECTION] The connection thread
  //---------------------------------------------------------------------------

  // Answers a request here, without a route, and closes the connection after.
  void Refuse(Conn& c, const Refusal& r) {
    LogLine((c.method.empty() ? std::string("-") : LogField(c.method)) + " " +
            (c.path.empty() ? "-" : LogField(c.path)) + " " + std::to_string(r.status) + " (" + LogField(r.message) +
            ")");
    c.out = CannedAnswer(r.status, r.message);
    c.out_sent = 0;
    c.close_after = true;
    StartWriting(c);
  }

  void StartWriting(Conn& c) {
    c.state = Conn::kWriting;
    c.since = Clock::now();
    c.deadline = c.since + std::chrono::milliseconds(limits.write_ms);
  }

  void StartWaiting(Conn& c) {
    c.state = Conn::kReading;
    c.since = Clock::now();
    c.begun = !c.in.empty();
    c.deadline = c.since + std::chrono::milliseconds(c.begun ? limits.request_ms : limits.idle_ms);
  }

  // After new bytes: hands a complete request to a worker, refuses one that
  // breaks a limit, or waits for more.
  void Collect(Conn& c) {
    if (c.in.empty()) return;
    if (!c.begun) {
      c.begun = true;
      c.deadline = Clock::now() + std::chrono::milliseconds(limits.request_ms);
    }
    if (c.head_len == 0) {
      size_t from = c.head_scan >= 3 ? c.head_scan - 3 : 0;
      size_t end = c.in.find("\r\n\r\n", from);
      if (end == std::string::npos || end + 4 > limits.head_bytes) {
        if (c.in.size() > limits.head_bytes || end != std::string::npos) {
          Refuse(c, {431, "the request head is larger than " + std::to_string(limits.head_bytes) + " bytes"});
        } else {
          c.head_scan = c.in.size();
        }
        return;
      }
      c.head_len = end + 4;
      Refusal r;
      if (!ReadHead(c, limits, routes, r)) return Refuse(c, r);
    }
    if (c.head_only) {
      c.request_len = c.head_len;
      c.close_after = true;
    } else if (c.chunked) {
      switch (ScanChunks(c.in.data() + c.head_len, c.in.size() - c.head_len, c.cap, c.chunk)) {
        case ScanResult::kMore: return ContinueIfAsked(c);
        case ScanResult::kMalformed: return Refuse(c, {400, "malformed chunked body"});
        case ScanResult::kTooLarge:
          return Refuse(c, {413, "the body is larger than " + std::to_string(c.cap) + " bytes"});
        case ScanResult::kDone: c.request_len = c.head_len + c.chunk.pos; break;
      }
    } else {
      if (c.in.size() - c.head_len < c.length) return ContinueIfAsked(c);
      c.request_len = c.head_len + static_cast<size_t>(c.length);
    }
    Dispatch(c);
  }

  // A client that waits for "100 Continue" before its body gets it once the
  // head has been accepted.
  void ContinueIfAsked(Conn& c) {
    if (!c.expect_continue) return;
    c.expect_continue = false;
    c.out += "HTTP/1.1 100 Continue\r\n\r\n";
  }

  void Dispatch(Conn& c) {
    c.state = Conn::kWorking;
    if (!Enqueue(c.streamed ? streamers : workers, &c)) {
      c.state = Conn::kReading;
      Refuse(c, {503, "the service is busy; try again later"});
    }
  }

  // Back from a worker: send the answer, then wait for the next request.
  void Returned(Conn& c) {
    c.NextRequest();
    if (c.out_sent < c.out.size()) return StartWriting(c);
    c.out.clear();
    c.out_sent = 0;
    if (c.close_after) return StartDraining(c);
    StartWaiting(c);
    Collect(c);
  }

  // The answer is out: a connection to be closed first stops sending, then
  // reads what the client still sends for a moment, so that closing with
  // unread bytes does not reset the connection before the answer arrived.
  void StartDraining(Conn& c) {
    shutdown(c.fd, SHUT_WR);
    c.state = Conn::kDraining;
    c.since = Clock::now();
    c.deadline = c.since + std::chrono::milliseconds(2000);
  }

  void Close(std::list<std::unique_ptr<Conn>>::iterator it) {
    close((*it)->fd);
    conns.erase(it);
  }

  // Reads what is there; false when the connection is over.
  bool ReadSome(Conn& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.state == Conn::kDraining) {
          c.drained += static_cast<size_t>(n);
          if (c.drained > (1u << 20)) return false;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        Collect(c);
        // Stop reading once a request is complete or refused; the rest waits.
        if (c.state != Conn::kReading) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // closed by the client, or failed
    }
  }

  // Sends what it can; false when the connection is over.
  bool WriteSome(Conn& c) {
    while (c.out_sent < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    c.out.clear();
    c.out_sent = 0;
    if (c.state == Conn::kWriting) {
      if (c.close_after) {
        StartDraining(c);
      } else {
        StartWaiting(c);
        Collect(c);
      }
    }
    return true;
  }

  // Makes room for a new connection: the one that has waited longest for a
  // request still unfinished (silent or slow clients go first).
  bool MakeRoom() {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      Conn& c = **it;
      if (c.state == Conn::kWorking || c.state == Conn::kWriting) continue;
      if (oldest == conns.end() || c.since < (*oldest)->since) oldest = it;
    }
    if (oldest == conns.end()) return false;
    Close(oldest);
    return true;
  }

  void Accept() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && MakeRoom()) continue;
        if (errno == EMFILE || errno == ENFILE)  // nothing to close: wait rather than spin
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      if (conns.size() >= limits.max_connections && !MakeRoom()) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->remote_ip = PeerText(peer, c->remote_port);
      sockaddr_storage local{};
      len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        c->local_ip = PeerText(local, c->local_port);
      StartWaiting(*c);
      conns.push_back(std::move(c));
    }
  }

  bool Loop() {
    std::vector<pollfd> fds;
    std::vector<std::list<std::unique_ptr<Conn>>::iterator> owners;
    while (!stopping.load()) {
      fds.clear();
      owners.clear();
      fds.push_back({wake_read, POLLIN, 0});
      auto now = Clock::now();
      fds.push_back({listen_fd, static_cast<short>(now >= accept_paused_until ? POLLIN : 0), 0});
      int timeout = 1000;
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        Conn& c = **it;
        if (c.state == Conn::kWorking) continue;
        short events = c.state == Conn::kWriting ? POLLOUT : POLLIN;
        if (c.state == Conn::kReading && c.out_sent < c.out.size()) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        owners.push_back(it);
        timeout = std::min(timeout, MsUntil(c.deadline, now) + 1);
      }
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        LogLine(std::string("front: poll failed: ") + std::strerror(errno));
        return false;
      }
      if (fds[0].revents) {
        char buf[256];
        while (read(wake_read, buf, sizeof buf) > 0) {
        }
      }
      std::vector<Conn*> back;
      {
        std::lock_guard<std::mutex> g(returned_lock);
        back.swap(returned);
      }
      for (Conn* c : back) Returned(*c);

      for (size_t i = 0; i < owners.size(); ++i) {
        auto it = owners[i];
        Conn& c = **it;
        short rev = fds[i + 2].revents;
        if (!rev || c.state == Conn::kWorking) continue;
        bool alive = true;
        if (rev & (POLLERR | POLLNVAL)) alive = false;
        if (alive && (rev & POLLOUT)) alive = WriteSome(c);
        // Once a worker has the connection its bytes are the worker's.
        if (alive && (rev & (POLLIN | POLLHUP)) &&
            (c.state == Conn::kReading || c.state == Conn::kDraining))
          alive = ReadSome(c);
        if (alive && c.state == Conn::kReading && c.out_sent < c.out.size()) alive = WriteSome(c);
        if (!alive && c.state != Conn::kWorking) Close(it);
      }

      now = Clock::now();
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        Conn& c = **it;
        if (c.state != Conn::kWorking && now >= c.deadline) {
          if (c.state == Conn::kReading && c.begun) {
            Refuse(c, {408, "the request was not complete within " +
                                std::to_string(limits.request_ms / 1000) + " s"});
            if (!WriteSome(c)) Close(it);
          } else {
            Close(it);  // idle, too slow to take its answer, or done draining
          }
        }
        it = next;
      }

      if ((fds[1].revents & POLLIN) && now >= accept_paused_until) Accept();
    }
    return true;
  }
};

//-----------------------------------------------------------------------------
// [SECTION] FrontServer
//-----------------------------------------------------------------------------

FrontServer::FrontServer(const FrontLimits& limits, FrontRoutes routes)
    : impl_(std::make_unique<Impl>(*this, limits, std::move(routes))) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
    impl_->wake_read = p[0];
    impl_->wake_write = p[1];
  }
  // The Keep-Alive header of the answers states the front's limits.
  set_keep_alive_timeout(limits.idle_ms / 1000);
  set_keep_alive_max_count(limits.requests_per_connection);
}

FrontServer::~FrontServer() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_read >= 0) ::close(impl_->wake_read);
  if (impl_->wake_write >= 0) ::close(impl_->wake_write);
}

bool FrontServer::Serve(httplib::Stream& strm, bool close_connection, bool& connection_closed,
                        const std::function<void(httplib::Request&)>& setup) {
  return process_request(strm, close_connection, connection_closed, setup);
}

int FrontServer::Bind(const std::string& host, int port) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int bound = -1;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) PeerText(ss, bound);
  impl_->listen_fd = fd;
  return bound;
}

bool FrontServer::BoundToLoopback() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (impl_->listen_fd < 0 || ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool FrontServer::Run() {
  Impl& m = *impl_;
  if (m.listen_fd < 0 || m.wake_read < 0) return false;
  svr_sock_ = m.listen_fd;  // while it is valid, cpp-httplib's content writers go on
  m.StartPool(m.workers, std::max<size_t>(1, m.limits.workers), m.limits.queue, false);
  m.StartPool(m.streamers, std::max<size_t>(1, m.limits.stream_workers), m.limits.stream_queue, true);
  bool ok = m.Loop();
  svr_sock_ = INVALID_SOCKET;
  m.stopping.store(true);
  m.StopPool(m.workers);
  m.StopPool(m.streamers);
  for (auto& c : m.conns) ::close(c->fd);
  m.conns.clear();
  m.returned.clear();
  ::close(m.listen_fd);
  m.listen_fd = -1;
  return ok;
}

void FrontServer::Stop() {
  impl_->stopping.store(true);
  impl_->Wake();
}

}  // namespace vq::vendor
