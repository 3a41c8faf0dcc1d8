// Shared test helpers: a temporary working folder and a scripted loopback
// HTTP server that records every request it receives.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vqtest {

// Creates a fresh folder under /tmp, makes it the working directory for the
// life of the object (so `data/` lands inside it), and removes it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// What the server received for one request.
struct Recorded {
  std::string method;
  std::string path;          // without the query
  std::string target;        // path with the query, as sent
  std::string body;          // exact body bytes
  httplib::Headers headers;
};

// An httplib::Server on 127.0.0.1 with an ephemeral port, served from its own
// thread. Register handlers on `server` before Start(); every request is
// recorded before the handler runs.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  void Start();
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests();
  size_t request_count();

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> recorded_;
  std::map<const httplib::Request*, size_t> pending_body_;  // requests whose body is not read yet
};

// Writes `text` to `path` (binary), creating parent folders.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Path of a built program in the build folder (e.g. "velquor").
std::string BuiltProgram(const std::string& name);

}  // namespace vqtest
