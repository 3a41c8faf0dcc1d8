/*
 * Serves HTTP/1 requests from one thread that runs the io_context and owns the connections, with a
 * thread pool for the route handlers. A Session reads a head, matches it to a route, reads the
 * body within that route's cap and posts the request to the pool; the worker posts the answer
 * back, and the connection thread writes it from memory or with sendfile. Each Session has one
 * timer, and its state tells late callbacks whether they still apply. Register routes and loggers
 * first, then call Bind, then Run, which blocks until Stop was called and the last connection has
 * ended.
 */
#include "http_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "service.h"

namespace vq::vendor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

//-----------------------------------------------------------------------------
// [SECTION] Requests and answers
//-----------------------------------------------------------------------------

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
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes without a text of their own take the one of their class: 302 gives "OK", 418 "Bad
    // Request", 502 "Internal Server Error".
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". With plus_is_space, "a%2Bb+c"
// gives "a+b c". An escape that is cut short or not hexadecimal, such as "%4" at the end or "%zz",
// is copied as it stands.
std::string DecodePercent(const std::string& text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first match wins when a name occurs twice. The pointer leads into the list itself and holds
// only until that list changes.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name,
                        bool any_case) {
  for (const auto& [k, v] : list)
    if (any_case ? SameNoCase(k, name) : k == name) return &v;
  return nullptr;
}

}  // namespace

// An absent header and an empty one both give an empty string; HasHeader tells them apart.
std::string HttpRequest::Header(const std::string& name) const {
  const std::string* v = Find(headers, name, true);
  return v ? *v : std::string();
}
bool HttpRequest::HasHeader(const std::string& name) const { return Find(headers, name, true) != nullptr; }
// Unlike header names, parameter names must match in case.
std::string HttpRequest::Param(const std::string& name) const {
  const std::string* v = Find(params, name, false);
  return v ? *v : std::string();
}
bool HttpRequest::HasParam(const std::string& name) const { return Find(params, name, false) != nullptr; }

// Replaces the value of a header already set, whatever the case of its name, so an answer carries
// the name once. The spelling used first is kept.
void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (SameNoCase(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

// Clearing from_file makes the last call win when a handler calls both SetFile and SetContent.
void HttpResponse::SetContent(std::string text, const std::string& type) {
  body = std::move(text);
  content_type = type;
  from_file = false;
}

// Only notes which bytes to send. The file is opened in StartFile on the connection thread, after
// the handler has returned, so it must still exist then.
void HttpResponse::SetFile(const std::string& path, uint64_t offset, uint64_t length, const std::string& type) {
  body.clear();
  content_type = type;
  from_file = true;
  file_path = path;
  file_offset = offset;
  file_length = length;
}

namespace {

// dump() does the quoting and escaping. It throws on text that is not valid UTF-8, so keep the
// messages to such text.
std::string ErrorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

// The status line and header lines of an answer whose body is `length` bytes.
std::string AnswerHead(const HttpResponse& res, uint64_t length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + StatusText(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  if (!res.content_type.empty()) head += "Content-Type: " + res.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  // HTTP/1.1 keeps a connection open unless told otherwise, so only the closing case needs a line.
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

struct RouteEntry {
  std::string method, path;
  HttpHandler handler;
  size_t cap = 0;
};

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Server and connections
//-----------------------------------------------------------------------------

struct Session;

struct HttpServer::Impl {
  HttpLimits limits;
  // Declared before the acceptor, which is built on it. The 1 tells asio that a single thread runs
  // it; sessions and downloads have no lock and rely on that.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<RouteEntry> routes;
  // Called by the workers and, for a request without a route, by the connection thread, so calls
  // can overlap and the function must allow for that.
  std::function<void(const HttpRequest&, const HttpResponse&)> logger;
  // Called on a worker thread when a handler throws; two workers may call it at once.
  std::function<void(const HttpRequest&, const std::string&)> error_logger;
  bool loopback = false;
  std::atomic<size_t> queued{0};  // requests given to the workers, not yet answered
  // The connection thread's own.
  std::list<Session*> sessions;
  // An address has an entry only while it has a download running, so the map does not grow with
  // every client seen.
  std::map<std::string, size_t> downloads;  // file answers being sent, by client address
  bool stopping = false;

  explicit Impl(const HttpLimits& l) : limits(l) {}

  // Method and path must match exactly. Of two entries for the same pair, the one registered first
  // is used.
  const RouteEntry* FindRoute(const std::string& method, const std::string& path) const {
    for (const RouteEntry& r : routes)
      if (r.method == method && r.path == path) return &r;
    return nullptr;
  }
  void Accept();
  bool MakeRoom();
};

struct Session : std::enable_shared_from_this<Session> {
  // A request goes from kIdle through kReading and kWorking to kWriting or kFile, then back to
  // kIdle or on to kDraining and kClosed. A refusal enters kWriting from any step before the
  // answer. Callbacks compare the state first, because an operation may complete after the
  // connection has moved on.
  enum State { kIdle, kReading, kWorking, kWriting, kFile, kDraining, kClosed };

  HttpServer::Impl& s;
  tcp::socket sock;
  // Kept from one request to the next, since a read may bring in the start of the following
  // request too.
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  asio::steady_timer timer;
  unsigned timer_turn = 0;  // a timer's expiry counts only for the turn it was set in
  State state = kIdle;
  // Start of the present wait, set anew on entering kIdle and kReading; MakeRoom compares it
  // between connections.
  Clock::time_point since;
  bool timed_out = false;
  size_t served = 0;
  std::string remote;
  std::string method, path;  // of the request being read, for the log
  const RouteEntry* route = nullptr;  // of the request being read; null: none
  size_t cap = 0;
  bool close_after = false;
  std::string out;
  std::list<Session*>::iterator self;
  // A file answer being sent.
  int file_fd = -1;
  off_t file_pos = 0;
  // For a GET, file_left plus file_sent is the length announced. file_taken lags behind file_sent
  // by what the kernel still holds for the client.
  uint64_t file_left = 0, file_sent = 0, file_taken = 0;
  Clock::time_point file_start, last_progress;
  // True while this connection holds a place in downloads, so that EndFile gives it back exactly
  // once.
  bool counted = false;
  // Draining after a refusal.
  char drain[16384];
  size_t drained = 0;

  Session(HttpServer::Impl& server, tcp::socket socket)
      : s(server), sock(std::move(socket)), timer(server.ioc) {}

  // Separate from the constructor because WaitRequest calls shared_from_this, which needs the
  // owning shared_ptr to exist. The list entry comes first, since WaitRequest may call Close at
  // once, and Close erases through self.
  void Start() {
    error_code ec;
    const tcp::endpoint peer = sock.remote_endpoint(ec);
    if (!ec) remote = peer.address().to_string();
    s.sessions.push_back(this);
    self = std::prev(s.sessions.end());
    WaitRequest();
  }

  // Arms the connection's one timer; `expired` runs only if it is not re-armed
  // or cancelled first.
  template <typename F>
  void Arm(int ms, F expired) {
    // Cancelling does not recall a completion that is already queued, and such a one arrives
    // without an error. Its old turn number no longer matches, so it is dropped. The handler's
    // shared_ptr keeps the session alive, which is why the callbacks passed in may capture a bare
    // this.
    const unsigned turn = ++timer_turn;
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([me = shared_from_this(), turn, expired](const error_code& ec) mutable {
      if (ec || turn != me->timer_turn || me->state == kClosed) return;
      expired();
    });
  }
  void Disarm() {
    ++timer_turn;
    timer.cancel();
  }

  //---------------------------------------------------------------------------
  // Reading a request
  //---------------------------------------------------------------------------

  void WaitRequest() {
    if (s.stopping) return Close();
    method.clear();
    path.clear();
    route = nullptr;
    cap = 0;
    timed_out = false;
    // A parser serves one message only, so each request gets a new one.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(s.limits.head_bytes));
    // Lengths are checked against the route once the head is read. (No limit
    // at all, boost::none, is read by this Beast as a limit of nothing.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    state = kIdle;
    since = Clock::now();
    // Bytes of a pipelined request may already be in buf. The socket need not become readable
    // again for them, so waiting on it could end in the idle timeout.
    if (buf.size() > 0) return BeginRequest();
    // A silent connection is closed unanswered once its idle time is up.
    Arm(s.limits.idle_ms, [this] { Close(); });
    // Waits without reading, so an idle connection needs no read in progress. A client that closes
    // also makes the socket readable; the header read then reports the end of the stream.
    sock.async_wait(tcp::socket::wait_read, [me = shared_from_this()](const error_code& ec) {
      if (me->state != kIdle) return;
      if (ec) return me->Close();
      me->BeginRequest();
    });
  }

  void BeginRequest() {
    state = kReading;
    since = Clock::now();
    // One deadline covers head and body together, as the timer is not armed again between them.
    // The flag is set before the cancel so that ReadFailed can tell a timeout from any other
    // aborted read.
    Arm(s.limits.request_ms, [this] {
      timed_out = true;
      error_code ec;
      sock.cancel(ec);
    });
    http::async_read_header(sock, buf, *parser, [me = shared_from_this()](const error_code& ec, size_t) {
      me->OnHead(ec);
    });
  }

  // A read that ended without a request: true when it was the client going
  // away (nothing to answer).
  static bool Gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
  }

  void ReadFailed(const error_code& ec) {
    if (state == kClosed) return;
    // Must come before the check for operation_aborted: a timed-out read ends with that same code,
    // and the client would get a silent close instead of the 408.
    if (timed_out)
      return Refuse(408, "the request was not complete within " + std::to_string(s.limits.request_ms / 1000) + " s");
    if (ec == asio::error::operation_aborted || Gone(ec)) return Close();
    if (ec == http::error::header_limit)
      return Refuse(431, "the request head is larger than " + std::to_string(s.limits.head_bytes) + " bytes");
    if (ec == http::error::body_limit) return Refuse(413, "the body is larger than " + std::to_string(cap) + " bytes");
    if (ec == http::error::bad_transfer_encoding) return Refuse(400, "both Content-Length and Transfer-Encoding");
    if (ec == http::error::bad_content_length) return Refuse(400, "malformed or conflicting Content-Length");
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
      return Refuse(400, "malformed chunked body");
    // The client closed in the middle of a message, so nobody is left to answer.
    if (ec == http::error::partial_message) return Close();
    Refuse(400, "malformed request (" + ec.message() + ")");
  }

  void OnHead(const error_code& ec) {
    // The deadline can pass when the read has already succeeded and its handler is queued. Then ec
    // is clear and timed_out alone leads to the 408.
    if (ec || timed_out) return ReadFailed(ec);
    auto& msg = parser->get();
    // Method and path are stored before the first refusal that depends on the head, so that the
    // log line written by Refuse can name them.
    method = std::string(msg.method_string());
    const std::string target(msg.target());
    path = target.substr(0, target.find_first_of("?#"));
    if (msg.version() != 10 && msg.version() != 11) return Refuse(400, "malformed request line");
    size_t lines = 0;
    bool encoded = false;
    for (const auto& field : msg) {
      ++lines;
      if (field.name() == http::field::content_encoding && !SameNoCase(std::string(field.value()), "identity"))
        encoded = true;
      if (field.name() == http::field::transfer_encoding && !SameNoCase(std::string(field.value()), "chunked"))
        return Refuse(501, "only the chunked transfer coding is accepted");
    }
    if (lines > s.limits.header_lines)
      return Refuse(431, "more than " + std::to_string(s.limits.header_lines) + " header lines");
    // Only a path from the root: any other target ("?/v1/download", "*", an
    // absolute address) could be routed one way here and read another way
    // by a route.
    if (target.empty() || target[0] != '/') return Refuse(400, "the request target must start with \"/\"");
    // Decoded only after the query was cut off, so "%3F" becomes a question mark within the path:
    // "/a%3Fb?x=1" gives "/a?b". A plus sign stays a plus.
    path = DecodePercent(path, false);
    if (encoded) return Refuse(415, "encoded request bodies are not accepted");

    // HEAD runs the GET route; the body is left out when the answer is sent.
    const std::string routed = method == "HEAD" ? std::string("GET") : method;
    route = s.FindRoute(routed, path);
    cap = route ? route->cap : 0;
    const bool chunked = parser->chunked();
    const auto length = parser->content_length();
    // A POST without a route that takes a body is refused before its body is read. Other methods
    // without a route go on to Dispatch, which answers 404, provided they announce no body.
    if (cap == 0 && method == "POST") return Refuse(404, "not found");
    if (cap == 0 && (chunked || (length && *length > 0))) return Refuse(413, "this request takes no body");
    if (cap > 0 && !chunked && !length) return Refuse(411, "a body needs Content-Length or chunked framing");
    // With a cap of 1000, a Content-Length of 1000 passes and 1001 is refused without reading the
    // body.
    if (length && *length > cap) return Refuse(413, "the body is larger than " + std::to_string(cap) + " bytes");
    // A chunked body has no length to check beforehand. The parser counts it against this limit
    // and fails with body_limit, which ReadFailed turns into a 413.
    parser->body_limit(cap);
    if (parser->is_done()) return Dispatch();

    auto read_body = [me = shared_from_this()] {
      http::async_read(me->sock, me->buf, *me->parser, [me](const error_code& ec, size_t) {
        if (ec || me->timed_out) return me->ReadFailed(ec);
        me->Dispatch();
      });
    };
    // A client waiting for "100 Continue" gets it once the head is accepted.
    if (SameNoCase(std::string(msg[http::field::expect]), "100-continue")) {
      // The handler holds the line because asio::buffer does not copy it. Reading starts only once
      // the line is sent.
      auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock, asio::buffer(*line), [me = shared_from_this(), line, read_body](const error_code& ec,
                                                                                              size_t) {
        if (ec) return me->Close();
        read_body();
      });
      return;
    }
    read_body();
  }

  //---------------------------------------------------------------------------
  // Running a route
  //---------------------------------------------------------------------------

  void Dispatch() {
    // The request is complete, so its deadline must not run on while a worker is busy with it.
    Disarm();
    state = kWorking;
    auto& msg = parser->get();
    auto req = std::make_shared<HttpRequest>();
    req->method = method;
    req->target = std::string(msg.target());
    req->path = path;
    req->remote_addr = remote;
    for (const auto& field : msg) req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const size_t q = req->target.find('?');
    // Pairs are split before they are decoded, so "%26" and "%3D" can stand inside a name or
    // value. "x=1&&y" gives x with "1" and y with an empty value; the empty pair is skipped.
    if (q != std::string::npos) {
      std::string query = req->target.substr(q + 1);
      query = query.substr(0, query.find('#'));
      for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
          const size_t eq = pair.find('=');
          req->params.emplace_back(DecodePercent(pair.substr(0, eq), true),
                                   eq == std::string::npos ? std::string() : DecodePercent(pair.substr(eq + 1), true));
        }
        start = end + 1;
      }
    }
    req->body = std::move(msg.body());
    const bool head_only = method == "HEAD";
    // With a limit of 3, the third request is the last and its answer carries "Connection: close".
    // Read this before the parser is reset, since msg belongs to the parser.
    close_after = !msg.keep_alive() || ++served >= s.limits.requests_per_connection;
    parser.reset();

    // The route was found once, from the head.
    const RouteEntry* found = route;
    if (!found) {
      HttpResponse res;
      res.status = 404;
      res.SetContent(ErrorBody("not found"), "application/json");
      if (s.logger) s.logger(*req, res);
      return Answer(res, head_only);
    }
    // The count covers requests that are running as well as waiting. With 4 workers and a queue of
    // 10, fourteen are admitted and the fifteenth gets a 503.
    if (s.queued.load() >= s.limits.workers + s.limits.queue) return Refuse(503, "the service is busy; try again later");
    ++s.queued;
    // The work guard keeps ioc.run() from returning while the worker is busy. After Stop there may
    // be no other work left, and the answer posted back would never be sent. The worker uses only
    // the request, the answer and the loggers; the socket stays with the connection thread.
    asio::post(*s.pool, [me = shared_from_this(), req, route = found, head_only, guard = asio::make_work_guard(s.ioc)] {
      auto res = std::make_shared<HttpResponse>();
      try {
        route->handler(*req, *res);
      } catch (const std::exception& e) {
        if (me->s.error_logger) me->s.error_logger(*req, e.what());
        *res = HttpResponse();
        res->status = 500;
        res->SetContent(ErrorBody("internal error"), "application/json");
      }
      if (me->s.logger) me->s.logger(*req, *res);
      asio::post(me->s.ioc, [me, res, head_only] {
        // Given back before the state is looked at, so that a closed connection frees its place
        // too.
        --me->s.queued;
        if (me->state == kClosed) return;
        me->Answer(*res, head_only);
      });
    });
  }

  //---------------------------------------------------------------------------
  // Answers
  //---------------------------------------------------------------------------

  void Answer(const HttpResponse& res, bool head_only) {
    if (res.from_file) return StartFile(res, head_only);
    // During a stop the answer announces the close, matching what Next does after it.
    out = AnswerHead(res, res.body.size(), close_after || s.stopping);
    if (!head_only) out += res.body;
    Write();
  }

  // Sends `out`, then waits for the next request (or drains and closes).
  void Write() {
    state = kWriting;
    Arm(s.limits.write_ms, [this] { Close(); });
    // The buffer refers to out without copying it, so out must not change until this handler runs.
    asio::async_write(sock, asio::buffer(out), [me = shared_from_this()](const error_code& ec, size_t) {
      if (me->state == kClosed) return;
      if (ec) return me->Close();
      me->out.clear();
      me->Next();
    });
  }

  void Next() {
    Disarm();
    if (close_after || s.stopping) return Drain();
    WaitRequest();
  }

  // Answers here, without a route, and ends the connection after.
  void Refuse(int status, const std::string& message) {
    LogLine((method.empty() ? std::string("-") : LogField(method)) + " " + (path.empty() ? "-" : LogField(path)) +
            " " + std::to_string(status) + " (" + LogField(message) + ")");
    HttpResponse res;
    res.status = status;
    res.SetContent(ErrorBody(message), "application/json");
    if (status == 429) res.SetHeader("Retry-After", "30");
    // The rest of a refused request may be unread, so the next request could not be found in the
    // stream.
    close_after = true;
    // This invalidates the msg reference in OnHead, so callers there must return straight after
    // Refuse.
    parser.reset();
    out = AnswerHead(res, res.body.size(), true) + res.body;
    Write();
  }

  // The answer is out: a connection to be closed stops sending, then reads
  // what the client still sends for a moment, so that closing with unread
  // bytes does not reset the connection before the answer arrived.
  void Drain() {
    state = kDraining;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    Arm(2000, [this] { Close(); });
    DrainSome();
  }
  // Ends at the client's close, at an error, after more than 1 MiB, or when the two-second timer
  // closes the connection.
  void DrainSome() {
    sock.async_read_some(asio::buffer(drain), [me = shared_from_this()](const error_code& ec, size_t n) {
      if (me->state != kDraining) return;
      me->drained += n;
      if (ec || me->drained > (1u << 20)) return me->Close();
      me->DrainSome();
    });
  }

  //---------------------------------------------------------------------------
  // File answers
  //---------------------------------------------------------------------------

  void StartFile(const HttpResponse& res, bool head_only) {
    // The lookup creates an entry of zero for a new address, hence the erase on each way out that
    // does not count the download.
    size_t& running = s.downloads[remote];
    if (running >= s.limits.downloads_per_address) {
      if (running == 0) s.downloads.erase(remote);
      return Refuse(429, "too many downloads from this address at once; try again later");
    }
    const int fd = ::open(res.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Checked before the head goes out, because a Content-Length once sent cannot be taken back.
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < res.file_offset + res.file_length) {
      if (fd >= 0) ::close(fd);
      if (running == 0) s.downloads.erase(remote);
      LogLine("download: cannot open " + LogField(res.file_path));
      return Refuse(404, "the release file is missing");
    }
    ++running;
    counted = true;
    file_fd = fd;
    file_pos = static_cast<off_t>(res.file_offset);
    // A HEAD request gets the full Content-Length from the head below but no file bytes; SendFile
    // then finds nothing to do and finishes.
    file_left = head_only ? 0 : res.file_length;
    file_sent = file_taken = 0;
    state = kFile;
    file_start = last_progress = Clock::now();
    out = AnswerHead(res, res.file_length, close_after || s.stopping);
    CheckProgress();
    asio::async_write(sock, asio::buffer(out), [me = shared_from_this()](const error_code& ec, size_t) {
      if (me->state != kFile) return;
      if (ec) return me->Close();
      me->SendFile();
    });
  }

  // Sends what the socket takes now, then waits until it takes more. A fast
  // reader gets a few MiB a turn, so the other connections are served too.
  void SendFile() {
    if (state != kFile) return;
    error_code ec;
    sock.native_non_blocking(true, ec);
    uint64_t this_turn = 0;
    while (file_left > 0) {
      // A single call sends at most 1 MiB, so four full calls reach the 4 MiB. Posting puts the
      // rest behind the handlers already waiting.
      if (this_turn >= (4u << 20)) {
        asio::post(s.ioc, [me = shared_from_this()] { me->SendFile(); });
        return;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(file_left, 1u << 20));
      // sendfile advances file_pos by what it sent, so a partial send needs no seek before the
      // next call.
      const ssize_t n = ::sendfile(sock.native_handle(), file_fd, &file_pos, want);
      if (n > 0) {
        file_left -= static_cast<uint64_t>(n);
        file_sent += static_cast<uint64_t>(n);
        this_turn += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock.async_wait(tcp::socket::wait_write, [me = shared_from_this()](const error_code& wait_error) {
          if (me->state != kFile) return;
          if (wait_error) return me->Close();
          me->SendFile();
        });
        return;
      }
      return Close();  // the client went away, or the file got shorter
    }
    // Closes the file and frees the download place before the next request on this connection is
    // read.
    EndFile();
    Next();
  }

  // Once a second while a file is sent: it must keep moving, and keep up a
  // minimum rate, or the connection is closed.
  void CheckProgress() {
    // Uses the connection's one timer, so a file answer has no write_ms deadline; the checks below
    // take its place. Next and Close disarm it and so end the chain.
    Arm(1000, [this] {
      if (state != kFile) return;
      const auto now = Clock::now();
      // What the client took: the bytes handed to the socket less those still
      // waiting in its send queue (a full queue is no progress).
      int waiting = 0;
      if (::ioctl(sock.native_handle(), SIOCOUTQ, &waiting) != 0 || waiting < 0) waiting = 0;
      // The send queue can also hold bytes of the answer's head. With nothing of the file sent and
      // 200 bytes waiting, the unsigned subtraction would wrap, hence the 0.
      const uint64_t taken_bytes = file_sent > static_cast<uint64_t>(waiting) ? file_sent - waiting : 0;
      if (taken_bytes > file_taken) {
        file_taken = taken_bytes;
        last_progress = now;
      }
      const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress).count();
      const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(now - file_start).count();
      if (still > s.limits.stall_ms) {
        LogLine("download: closed, no progress for " + std::to_string(s.limits.stall_ms / 1000) + " s (" +
                LogField(remote) + ")");
        return Close();
      }
      // An average over the whole download: 3,000,000 bytes taken in 60,000 ms make 50,000 bytes a
      // second. It counts only after the grace time, as the first seconds say little.
      if (taken > s.limits.rate_grace_ms && file_taken * 1000 / static_cast<uint64_t>(taken) < s.limits.min_rate) {
        LogLine("download: closed, slower than " + std::to_string(s.limits.min_rate) + " bytes a second (" +
                LogField(remote) + ")");
        return Close();
      }
      CheckProgress();
    });
  }

  // Runs at the end of a file answer and again from Close; the resets make the second call do
  // nothing.
  void EndFile() {
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
    if (counted) {
      auto it = s.downloads.find(remote);
      if (it != s.downloads.end() && --it->second == 0) s.downloads.erase(it);
      counted = false;
    }
  }

  // The state is set first, so handlers that complete later return early. Only the list entry goes
  // here; the object lives until the last handler holding its shared_ptr is gone.
  void Close() {
    if (state == kClosed) return;
    state = kClosed;
    Disarm();
    EndFile();
    error_code ec;
    sock.close(ec);
    s.sessions.erase(self);
  }
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept(ioc, [this](const error_code& ec, tcp::socket socket) {
    // Stop closes the acceptor. Returning without a new accept lets the io_context run out of
    // work.
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again in a moment rather than spin.
      auto wait = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      wait->async_wait([this, wait](const error_code&) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    // If every connection is being answered or drained, none can make way, and the new one is
    // closed without an answer.
    if (sessions.size() >= limits.max_connections && !MakeRoom()) {
      error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

// The connection that has waited longest for a request still unfinished
// (silent or slow clients) is closed to make room for a new one.
bool HttpServer::Impl::MakeRoom() {
  // Connections with a request being worked on or answered are not candidates. Close erases from
  // sessions, so it is called only after the loop.
  Session* oldest = nullptr;
  for (Session* c : sessions)
    if ((c->state == Session::kIdle || c->state == Session::kReading) && (!oldest || c->since < oldest->since))
      oldest = c;
  if (!oldest) return false;
  oldest->Close();
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] HttpServer
//-----------------------------------------------------------------------------

HttpServer::HttpServer(const HttpLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
HttpServer::~HttpServer() = default;

// Call only before Run: sessions and workers hold pointers into routes, which a growing vector
// would leave dangling. A body_cap of 0 means the route takes no body.
void HttpServer::Route(const std::string& method, const std::string& path, HttpHandler handler, size_t body_cap) {
  impl_->routes.push_back({method, path, std::move(handler), body_cap});
}

void HttpServer::SetLogger(std::function<void(const HttpRequest&, const HttpResponse&)> logger) {
  impl_->logger = std::move(logger);
}

void HttpServer::SetErrorLogger(std::function<void(const HttpRequest&, const std::string&)> logger) {
  impl_->error_logger = std::move(logger);
}

int HttpServer::Bind(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  // Only the first address found is used, even if the host has several.
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return -1;
  const tcp::endpoint at = found.begin()->endpoint();
  tcp::acceptor& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (ec) return -1;
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Overwrites the result of set_option, so a failure to set address reuse does not stop the bind.
  a.bind(at, ec);
  if (!ec) a.listen(1024, ec);
  if (ec) {
    a.close(ec);
    return -1;
  }
  impl_->loopback = at.address().is_loopback();
  // Asks the socket rather than returning the argument, since for port 0 the system has chosen the
  // number.
  return a.local_endpoint(ec).port();
}

bool HttpServer::BoundToLoopback() const { return impl_->loopback; }

bool HttpServer::Run() {
  if (!impl_->acceptor.is_open()) return false;
  impl_->pool = std::make_unique<asio::thread_pool>(impl_->limits.workers);
  impl_->Accept();
  // The calling thread becomes the connection thread here and stays until no work is left.
  impl_->ioc.run();
  impl_->pool->join();
  return true;
}

void HttpServer::Stop() {
  // Posted because sessions and stopping belong to the connection thread, while Stop may be called
  // from another one.
  asio::post(impl_->ioc, [this] {
    Impl& s = *impl_;
    s.stopping = true;
    error_code ec;
    s.acceptor.close(ec);
    // Connections waiting for a request, draining or sending a file end now;
    // answers being made are sent first.
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      // The iterator moves on before Close, which erases the element it pointed to.
      Session* c = *it++;
      if (c->state != Session::kWorking && c->state != Session::kWriting) c->Close();
    }
  });
}

}  // namespace vq::vendor
