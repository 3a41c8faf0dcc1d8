// The service's HTTP server: Boost.Beast parses every request (framing,
// chunked bodies, head and body limits), Boost.Asio waits on every connection
// in one thread, and the routes run on a small pool of workers.
//
// A connection costs a buffer and a timer while it is read, never a worker: a
// slow, silent or flooding client is cut off by its deadline or its limit. A
// route's answer from a file (the release download) is sent from that thread
// with sendfile as the socket takes it, so a slow reader holds no worker
// either; downloads are limited per client address, must keep moving and must
// keep a minimum average rate.
//
// Refusals made before a route runs are JSON like the routes' own:
//   400 a request line, header line, target or chunked body Beast or the
//       checks here refuse; framing that could be read two ways (both
//       lengths, two lengths, a bare CR or LF)
//   404 no route for the method and path (a POST to a route without a body)
//   408 the request was not complete within its deadline
//   411 a POST without Content-Length or chunked framing
//   413 a body over what its route takes, or any body where none is taken
//   415 an encoded body (Content-Encoding other than identity)
//   429 more downloads at once from one address than allowed
//   431 request head over its size or header-line limit
//   501 a transfer coding other than chunked
//   503 every worker busy and the queue full
// A refused request ends its connection once the answer is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vq::vendor {

struct HttpLimits {
  size_t max_connections = 2048;       // open at once; the longest-waiting unfinished one makes room
  size_t head_bytes = 16 * 1024;       // request line and header lines together
  size_t header_lines = 64;
  int idle_ms = 5000;                  // wait for the first byte of a request
  int request_ms = 10000;              // from a request's first byte to its last
  int write_ms = 10000;                // an answer held in memory is sent within this
  int stall_ms = 10000;                // a file answer must make progress this often
  int rate_grace_ms = 20000;           // after this, a file answer must keep up the rate below
  uint64_t min_rate = 16 * 1024;       // bytes a second, on average since the file answer began
  size_t downloads_per_address = 4;    // file answers at once to one client address
  size_t requests_per_connection = 100;
  size_t workers = 4;                  // run the routes
  size_t queue = 1024;                 // requests waiting for a worker
};

struct HttpRequest {
  std::string method;       // as sent; HEAD is routed as GET
  std::string target;       // as sent
  std::string path;         // the target before "?", %XX decoded
  std::string remote_addr;  // the peer's address
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::vector<std::pair<std::string, std::string>> params;   // the query, decoded
  std::string body;

  // The first value of a header (names in any case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first value of a query key; empty when absent.
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  // An answer from a file: `file_length` bytes of `file_path` from
  // `file_offset` (the route has checked the file and its range).
  bool from_file = false;
  std::string file_path;
  uint64_t file_offset = 0, file_length = 0;

  void SetHeader(const std::string& name, const std::string& value);
  void SetContent(std::string text, const std::string& type);
  void SetFile(const std::string& path, uint64_t offset, uint64_t length, const std::string& type);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  explicit HttpServer(const HttpLimits& limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes match the decoded path exactly. `body_cap` is the largest body
  // the route takes (0: none). Register before Run.
  void Route(const std::string& method, const std::string& path, HttpHandler handler, size_t body_cap = 0);
  // Called on a worker after each routed request is answered.
  void SetLogger(std::function<void(const HttpRequest&, const HttpResponse&)> logger);
  // Called with the reason when a route throws (the answer is then 500).
  void SetErrorLogger(std::function<void(const HttpRequest&, const std::string&)> logger);

  // Listens on host:port (port 0: any free port). Returns the port, or -1.
  int Bind(const std::string& host, int port);
  // True when the bound address is a loopback address.
  bool BoundToLoopback() const;
  // Serves until Stop; false when the listener failed.
  bool Run();
  // Ends Run: no new connections or requests; answers being made are sent.
  // Any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The reason text of an HTTP status the server or the routes answer with.
const char* StatusText(int status);

// %XX decoded; with `plus_is_space` a "+" is a blank (query values).
std::string DecodePercent(const std::string& text, bool plus_is_space);

}  // namespace vq::vendor
