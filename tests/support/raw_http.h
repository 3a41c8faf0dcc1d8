// Raw HTTP/1.1 connections to a loopback server, plain or TLS, for requests a
// library client will not send: any framing, encoding, header set or pace,
// and answers read byte for byte.
#pragma once

#include <cstddef>
#include <map>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vqtest {

struct RawAnswer {
  int status = 0;                              // 0: no complete answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool truncated = false;                      // the body was longer than asked for
};

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Connects to 127.0.0.1:port, with TLS when `tls` (the certificate is not
  // checked: the tests make their own). False on failure.
  bool Connect(int port, bool tls = false, int timeout_ms = 3000);
  // The local address the next Connect sends from (another 127.x.y.z plays
  // another client); empty: the system's choice.
  std::string source;
  // Asks for a small receive buffer before connecting (a slow reader whose
  // socket fills quickly); 0: the system's size.
  int receive_buffer = 0;
  // Sends all of `bytes` within `timeout_ms`; false when the peer is gone or
  // stopped reading.
  bool Send(const std::string& bytes, int timeout_ms = 3000);
  // Reads the next answer within `timeout_ms` (1xx answers are skipped unless
  // `interim`); a body beyond `body_cap` bytes is cut off (truncated).
  RawAnswer Read(int timeout_ms, size_t body_cap = 64u << 20, bool interim = false);
  // True when the server closed the connection within `timeout_ms` (what
  // arrives meanwhile is read and dropped).
  bool WaitClosed(int timeout_ms);
  // Bytes received so far and not yet taken by Read.
  const std::string& pending() const { return buf_; }
  void Close();
  bool open() const { return fd_ >= 0; }

 private:
  // Receives more bytes into buf_ before `deadline_ms` (steady clock, ms);
  // false on timeout, close or error.
  bool Fill(long long deadline_ms);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool eof_ = false;
  std::string buf_;
};

// One request on a fresh connection: sends `request` and reads the answer.
RawAnswer RawExchange(int port, const std::string& request, int timeout_ms = 5000, bool tls = false);

// Milliseconds of the steady clock.
long long SteadyMs();

}  // namespace vqtest
