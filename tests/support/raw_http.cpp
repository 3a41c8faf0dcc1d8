/*
 * Speaks HTTP/1.1 over a non-blocking loopback socket, with OpenSSL on top when asked. Connect
 * opens the socket, Send writes the caller's bytes unchanged, and Read alternates between
 * ParseAnswer on buf_ and Fill, which appends what arrives. Timeouts become one steady-clock
 * deadline per call, so retries do not extend them. Bytes after a complete answer stay in buf_ for
 * the next Read.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vqtest {

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Stops at 0 because poll takes a negative timeout as an endless wait.
int Left(long long deadline_ms) {
  long long left = deadline_ms - SteadyMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool WaitFor(int fd, short events, long long deadline_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, Left(deadline_ms));
    // An error or hang-up also counts as ready: the caller's next socket or TLS call then reports
    // it.
    if (n > 0) return true;
    // After a signal the loop polls again with the time that is left, not the full timeout.
    if (n == 0 || errno != EINTR) return false;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // is closed here.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  eof_ = false;
  buf_.clear();
}

// Drops an earlier connection and its unread bytes first, so one object can connect again;
// `source` and `receive_buffer` keep their values.
bool RawConn::Connect(int port, bool tls, int timeout_ms) {
  Close();
  const long long deadline = SteadyMs() + timeout_ms;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connect, because the TCP handshake settles the window scaling from the buffer size.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means that the attempt has ended, not that it worked; SO_ERROR tells which.
    if (errno != EINPROGRESS || !WaitFor(fd_, POLLOUT, deadline) ||
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      Close();
      return false;
    }
  }
  if (!tls) return true;
  // A TLS write to a closed peer must fail, not end the test with SIGPIPE.
  static const bool kNoSigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)kNoSigpipe;
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    Close();
    return false;
  }
  SSL_set_tlsext_host_name(ssl_, "localhost");
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    // OpenSSL names the direction it waits for, which may differ from that of the call: a
    // handshake both reads and writes. 0 stands for a real error.
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev || !WaitFor(fd_, ev, deadline)) {
      // The OpenSSL error queue belongs to the thread, and an entry left there could make a later
      // SSL_get_error misjudge another connection.
      ERR_clear_error();
      Close();
      return false;
    }
  }
}

bool RawConn::Send(const std::string& bytes, int timeout_ms) {
  if (fd_ < 0) return false;
  const long long deadline = SteadyMs() + timeout_ms;
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 1 MiB per call, so the length fits the int that SSL_write takes.
    const size_t want = std::min<size_t>(bytes.size() - done, 1 << 20);
    if (ssl_) {
      int r = SSL_write(ssl_, bytes.data() + done, static_cast<int>(want));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev || !WaitFor(fd_, ev, deadline)) {
        ERR_clear_error();
        return false;
      }
      // `done` has not moved, so the retry passes the same pointer and length, as SSL_write
      // requires.
      continue;
    }
    ssize_t n = send(fd_, bytes.data() + done, want, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd_, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Returns after the first successful read, of up to 64 KiB, and leaves it to the caller to judge
// whether that is enough.
bool RawConn::Fill(long long deadline_ms) {
  if (fd_ < 0 || eof_) return false;
  char tmp[65536];
  for (;;) {
    if (ssl_) {
      int r = SSL_read(ssl_, tmp, sizeof tmp);
      if (r > 0) {
        buf_.append(tmp, static_cast<size_t>(r));
        return true;
      }
      int e = SSL_get_error(ssl_, r);
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev) {
        ERR_clear_error();
        eof_ = true;
        return false;
      }
      // A TLS wait that runs out leaves eof_ unset, so a later call can go on reading.
      if (!WaitFor(fd_, ev, deadline_ms)) return false;
      continue;
    }
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd_, POLLIN, deadline_ms)) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) eof_ = true;
    return false;
  }
}

namespace {

// Parses one whole answer at the start of `buf`. Returns the bytes it takes,
// 0 while it is incomplete (a body delimited by the close counts as complete
// once `closed`).
size_t ParseAnswer(const std::string& buf, bool closed, size_t body_cap, RawAnswer& a) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  a = RawAnswer();
  // Keeps the CRLF of the last header line, so the search for a line end below succeeds for that
  // line too.
  const std::string head = buf.substr(0, end + 2);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long, with the status at offset 9. npos marks a malformed
  // answer, as opposed to 0 for an incomplete one.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::string::npos;
  a.status = std::atoi(status_line.c_str() + 9);
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a blank value the search gives npos, and the erase empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    // A repeated header keeps its last value.
    a.headers[Lower(line.substr(0, colon))] = value;
  }
  size_t pos = end + 4;
  // Interim answers have no body, so they end with their headers.
  if (a.status >= 100 && a.status < 200) return pos;
  auto te = a.headers.find("transfer-encoding");
  auto cl = a.headers.find("content-length");
  // Tested before the length, so chunked framing wins when both headers are present.
  if (te != a.headers.end() && Lower(te->second) == "chunked") {
    for (;;) {
      size_t le = buf.find("\r\n", pos);
      if (le == std::string::npos) return 0;
      // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26.
      size_t n = std::strtoul(buf.c_str() + pos, nullptr, 16);
      if (n == 0) return buf.size() >= le + 4 ? le + 4 : 0;
      // The chunk that would pass the cap is left out whole: with a cap of 10, two chunks of 6
      // give a body of 6 bytes, while a Content-Length of 12 gives 10.
      if (a.body.size() + n > body_cap) {
        a.truncated = true;
        return buf.size();
      }
      if (buf.size() < le + 2 + n + 2) return 0;
      a.body += buf.substr(le + 2, n);
      // For "4\r\nabcd\r\n0\r\n\r\n", counted from the body's start: le is 1, the data begins at 3
      // and pos becomes 9; then le is 10 and the body ends at 14.
      pos = le + 2 + n + 2;
    }
  }
  if (cl != a.headers.end()) {
    const size_t n = std::strtoull(cl->second.c_str(), nullptr, 10);
    const size_t want = std::min(n, body_cap);
    if (buf.size() - pos < want) return 0;
    a.body = buf.substr(pos, want);
    a.truncated = n > body_cap;
    // A cut-off body takes the whole buffer, and its remainder may still arrive, so the connection
    // should not be read for another answer.
    return a.truncated ? buf.size() : pos + want;
  }
  if (buf.size() - pos > body_cap) {
    a.body = buf.substr(pos, body_cap);
    a.truncated = true;
    return buf.size();
  }
  if (!closed) return 0;
  a.body = buf.substr(pos);
  return buf.size();
}

}  // namespace

// Parses before receiving, so an answer already in buf_ returns without waiting. A timeout gives
// status 0 but keeps the partial bytes for a later call.
RawAnswer RawConn::Read(int timeout_ms, size_t body_cap, bool interim) {
  const long long deadline = SteadyMs() + timeout_ms;
  for (;;) {
    RawAnswer a;
    size_t used = ParseAnswer(buf_, eof_, body_cap, a);
    if (used == std::string::npos) return {};
    if (used > 0) {
      buf_.erase(0, used);
      if (a.status >= 100 && a.status < 200 && !interim) continue;
      return a;
    }
    // When the peer has closed, one more parse decides: a body ended by the close is complete and
    // the next round returns it, while a partial answer gives status 0.
    if (!Fill(deadline) && (!eof_ || ParseAnswer(buf_, true, body_cap, a) == 0)) return {};
  }
}

// A receive error counts as closed too. A connection that is not open gives false.
bool RawConn::WaitClosed(int timeout_ms) {
  const long long deadline = SteadyMs() + timeout_ms;
  while (Fill(deadline)) buf_.clear();
  return eof_;
}

// Connect keeps its own 3000 ms, and Send and Read may use `timeout_ms` one after the other: up to
// 13 s with the default 5000.
RawAnswer RawExchange(int port, const std::string& request, int timeout_ms, bool tls) {
  RawConn c;
  if (!c.Connect(port, tls) || !c.Send(request, timeout_ms)) return {};
  return c.Read(timeout_ms);
}

}  // namespace vqtest
