// The service's connection handling in front of its routes.
//
// One thread waits on every connection and collects each request whole
// (request line, header lines and body) within fixed limits of size and time
// before any worker sees it. A slow, silent or flooding client therefore costs
// a small buffer and a deadline, never a worker. The workers run the routes on
// the collected bytes (cpp-httplib parses them exactly as it would from the
// socket) and hand the answer back to that thread, which sends it. Answers
// streamed from a file (the release download) are sent by workers of their
// own, straight to the socket, so however slowly they are read they cannot
// hold up the other routes.
//
// Refusals made here, before a route runs, are JSON like the routes' own:
//   400 malformed request line, header line or chunked body; framing that
//       could be read two ways (both lengths, two lengths, a bare CR or LF)
//   408 the request was not complete within its deadline
//   411 a POST without Content-Length or chunked framing
//   413 a chunked body that grows past what its route takes
//   416 a Range header longer than any single range needs
//   431 request head over its size or header-line limit
//   501 a transfer coding other than chunked
//   503 every worker busy and the queue full
// A declared length over what the route takes reaches the route without its
// body, which refuses it (413, or 404 for a path without a body route), and
// the connection ends with that answer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

namespace vq::vendor {

struct FrontLimits {
  size_t max_connections = 2048;       // open at once; the longest-waiting unfinished one makes room
  size_t head_bytes = 16 * 1024;       // request line and header lines together
  size_t header_lines = 64;
  int idle_ms = 5000;                  // wait for the first byte of a request
  int request_ms = 10000;              // from a request's first byte to its last
  int write_ms = 10000;                // an answer held in memory is sent within this
  int stall_ms = 10000;                // a streamed answer must make progress this often
  int stream_ms = 300000;              // and is sent whole within this
  size_t requests_per_connection = 100;
  size_t workers = 4;                  // run the routes
  size_t queue = 1024;                 // complete requests waiting for a worker
  size_t stream_workers = 4;           // send streamed answers
  size_t stream_queue = 64;
  size_t answer_bytes = 1024 * 1024;   // largest answer held in memory
};

// What the front needs to know of a route before its body arrives.
struct FrontRoutes {
  // Largest body (decoded from chunks) the request may carry; 0: no body.
  std::function<size_t(const std::string& method, const std::string& path)> body_cap;
  // True when the answer is streamed by the stream workers.
  std::function<bool(const std::string& method, const std::string& path)> streamed;
};

// An httplib::Server whose routes are reached through the front. Register the
// routes as on any httplib::Server, then Bind and Run. The routes see every
// request with `ranges` empty (a route that serves ranges reads the Range
// header itself) and without "Expect" (the front answers 100-continue).
class FrontServer : public httplib::Server {
 public:
  FrontServer(const FrontLimits& limits, FrontRoutes routes);
  ~FrontServer() override;
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  // Listens on host:port (port 0: any free port). Returns the port, or -1.
  int Bind(const std::string& host, int port);
  // True when the bound address is a loopback address.
  bool BoundToLoopback() const;
  // Serves until Stop; false when the listener failed.
  bool Run();
  // Ends Run: no new requests; those being answered are finished. Any thread.
  void Stop();

  struct Impl;

 private:
  // The protected request parser of the base class, for the workers.
  bool Serve(httplib::Stream& strm, bool close_connection, bool& connection_closed,
             const std::function<void(httplib::Request&)>& setup);

  std::unique_ptr<Impl> impl_;
};

// The reason text of an HTTP status the front or the routes answer with.
const char* StatusText(int status);

}  // namespace vq::vendor
