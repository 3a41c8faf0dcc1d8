#include "harness.h"

#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace fuzz {

namespace {
std::string g_folder;
void RemoveFolder() {
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(g_folder, ec);
}
}  // namespace

void UseTemporaryDataFolder() {
  // The program flushes every file it writes to disk; in memory that costs
  // nothing, so the fuzzer runs many times faster there.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string dir = (base / "velquor-fuzz-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_folder = dir;
  std::filesystem::current_path(dir);
  std::filesystem::create_directories("data");
  std::atexit(RemoveFolder);
}

void ClearDataFolder() {
  std::error_code ec;
  std::filesystem::remove_all("data", ec);
  std::filesystem::create_directories("data", ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

namespace {

struct Answer {
  int status = 200;
  std::string body;
};

std::mutex g_lock;
std::map<std::string, Answer> g_answers;

void Respond(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> g(g_lock);
  const Answer* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, answer] : g_answers) {
    if (req.path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() >= best_len)) {
      best = &answer;
      best_len = prefix.size();
    }
  }
  if (!best) {
    res.status = 404;
    res.set_content("{}", "application/json");
    return;
  }
  res.status = best->status;
  // The client offers every encoding, and a JSON answer would be compressed for
  // it (brotli, most of each run's time). The readers look at the bytes only,
  // so a type the server never compresses does.
  res.set_content(best->body, "application/octet-stream");
}

struct Loopback {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  Loopback() {
    curl_global_init(CURL_GLOBAL_ALL);
    // Answers go out at once: with Nagle's algorithm every request would wait
    // for a delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.Get(".*", Respond);
    server.Post(".*", Respond);
    server.Put(".*", Respond);
    server.Delete(".*", Respond);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "fuzz harness: cannot listen on loopback\n");
      std::abort();
    }
    // Bound and listening already: connections wait in the backlog until the
    // thread accepts them.
    thread = std::thread([this] { server.listen_after_bind(); });
  }
};

}  // namespace

std::string LoopbackUrl() {
  // Never destroyed: the fuzzer ends the process with the server running.
  static Loopback* loopback = new Loopback();
  return "http://127.0.0.1:" + std::to_string(loopback->port);
}

void SetAnswer(const std::string& path_prefix, int status, const std::string& body) {
  std::lock_guard<std::mutex> g(g_lock);
  g_answers[path_prefix] = Answer{status, body};
}

void ClearAnswers() {
  std::lock_guard<std::mutex> g(g_lock);
  g_answers.clear();
}

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts) {
  std::vector<std::string> out(parts);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < parts) {
      ++k;
      continue;
    }
    out[k].push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace fuzz
