/*
 * Gives tests a temporary working folder, small file helpers and an HTTP server that records its
 * requests. LoopbackServer fills a record in two steps, headers before routing and body after it,
 * on the server's threads; mu_ guards both steps and the accessors. Handlers belong on `server`
 * before Start, which runs it on a thread that Stop joins.
 */
#include "support/test_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vqtest {

TempDir::TempDir() {
  // A new folder with a random name in the system's temporary folder (/tmp on
  // Linux); create_directory reports a name that is already taken.
  std::random_device rd;
  std::mt19937_64 rng((static_cast<unsigned long long>(rd()) << 32) ^ rd() ^
                      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    char name[32];
    // 48 random bits give 12 hex digits, so the name takes 20 of the 32 bytes with its end mark.
    std::snprintf(name, sizeof name, "vqtest-%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffull));
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) path_ = (base / name).generic_string();
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
  old_cwd_ = fs::current_path().string();
  // The working folder belongs to the whole process, so nested TempDirs must end in reverse order
  // to restore it correctly.
  fs::current_path(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leaves the folder before removing it, since Windows refuses to delete a current directory. The
  // error_code forms keep the destructor from throwing.
  fs::current_path(old_cwd_, ec);
  fs::remove_all(path_, ec);
}

LoopbackServer::LoopbackServer() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.headers = req.headers;
    std::lock_guard<std::mutex> g(mu_);
    // Stores an index, not a pointer, because recorded_ may move its elements as it grows.
    pending_body_[&req] = recorded_.size();
    recorded_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // cpp-httplib reads the request body after the pre-routing handler, so the
  // body is filled in here, before the response is written (and so before the
  // client sees the answer).
  server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_body_.find(&req);
    if (it == pending_body_.end()) return;
    recorded_[it->second].body = req.body;
    // A later request may live at the same address, so the entry must not outlast this one.
    pending_body_.erase(it);
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  // Binding before the thread starts means the port is known when Start returns.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server.listen_after_bind(); });
  // Waits up to about a second (500 times 2 ms) for the server to run, so that a Stop right after
  // Start has something to stop.
  for (int i = 0; i < 500 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::Stop() {
  // Not joinable before Start or after an earlier Stop, so the destructor can call this in either
  // case.
  if (thread_.joinable()) {
    server.stop();
    thread_.join();
  }
}

std::vector<Recorded> LoopbackServer::requests() {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy, which stays valid while requests arrive; one still being handled may show an
  // empty body.
  return recorded_;
}

size_t LoopbackServer::request_count() {
  std::lock_guard<std::mutex> g(mu_);
  return recorded_.size();
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::path p(path);
  // A bare file name has no parent, and create_directories would fail on an empty path.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return fs::exists(path); }

std::string BuiltProgram(const std::string& name) {
  return std::string(VELQUOR_BINARY_DIR) + "/" + name;
}

}  // namespace vqtest
