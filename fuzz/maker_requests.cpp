// The maker's service as it runs (its connection front and its routes) on a
// loopback listener, fed raw bytes over a socket: the fuzzer shapes the
// request line, the framing (Content-Length right or wrong, chunked, none,
// both), the encoding, Expect, Range and other header lines, the body, how the
// bytes are split into writes, and a second request on the same connection.
//
// Input: three bytes choosing route, framing and flags (flag 0x80: the rest
// is sent as it is), then NUL-separated parts: query or path suffix, extra
// header lines, body, Range value.
//
// Checked on every input: the connection ends (the client closes its side
// after sending, so nothing may wait for more), and every byte the service
// answers is a sequence of whole HTTP/1.1 answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "service.h"
#include "vendor_crypto.h"

namespace {

struct Running {
  vq::vendor::Service service;
  std::unique_ptr<vq::vendor::HttpServer> server;
  std::thread thread;
  int port = 0;

  Running() {
    std::ifstream in(std::string(VELQUOR_VENDOR_SOURCE_DIR) + "/devkeys/rules_key.b64");
    std::stringstream key;
    key << in.rdbuf();
    std::string text = key.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string error;
    if (!vq::vendor::Base64Decode(text, service.rules_key)) std::abort();
    service.data_dir = "data/maker";
    std::filesystem::create_directories(service.data_dir);
    // A small release, so downloads and their ranges are served.
    std::string release(5000, 'x');
    std::ofstream(service.data_dir + "/release-11.bin", std::ios::binary) << release;
    std::ofstream(service.data_dir + "/release.json")
        << R"({"build":11,"file":"release-11.bin","notes":"","sha256":")" << vq::vendor::Sha256Hex(release)
        << R"(","sig":"AAAA"})";
    service.rules.path = std::string(VELQUOR_VENDOR_SOURCE_DIR) + "/rules/sandbox_rules.json";
    if (!vq::vendor::LoadRules(service.rules, error) ||
        !vq::vendor::OpenFillStore(service.fills, service.data_dir + "/fills.sqlite3", error)) {
      std::fprintf(stderr, "maker service: %s\n", error.c_str());
      std::abort();
    }
    vq::vendor::HttpLimits limits;
    limits.workers = 2;
    server = std::make_unique<vq::vendor::HttpServer>(limits);
    vq::vendor::InstallRoutes(*server, service);
    server->SetLogger([](const vq::vendor::HttpRequest&, const vq::vendor::HttpResponse&) {});  // quiet runs
    port = server->Bind("127.0.0.1", 0);
    if (port <= 0) std::abort();
    thread = std::thread([this] { server->Run(); });
  }
};

// A connection to the service. A connect that fails (a signal of the fuzzer's
// own timer, a busy moment of the loopback stack beside another target) is
// tried again; one that keeps failing says why and ends the run.
int Connect(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int error = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    error = errno;
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "maker_requests: no connection to the service: %s\n", std::strerror(error));
  std::abort();
}

void SendAll(int fd, const std::string& bytes, size_t pieces) {
  size_t step = pieces > 1 ? bytes.size() / pieces + 1 : bytes.size();
  for (size_t off = 0; off < bytes.size();) {
    size_t n = std::min(step, bytes.size() - off);
    ssize_t sent = send(fd, bytes.data() + off, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the service ended the connection early
    off += static_cast<size_t>(sent);
  }
}

// Everything the service sends until it closes; aborts when it keeps the
// connection open though the client has nothing more to send.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    int ready = left > 0 ? poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's alarm for its -timeout
    if (ready <= 0) {
      std::fprintf(stderr, "the service kept a finished connection open\n");
      std::abort();
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when `bytes` is a sequence of whole answers, each with a status line
// and a Content-Length body (the only framing the service answers with).
// Answers to HEAD carry the length but no body: not for those.
bool WholeAnswers(const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.compare(pos, 9, "HTTP/1.1 ") != 0) return false;
    size_t end = bytes.find("\r\n\r\n", pos);
    if (end == std::string::npos) return false;
    const std::string head = bytes.substr(pos, end - pos);
    const int status = std::atoi(head.c_str() + 9);
    pos = end + 4;
    if (status < 200) continue;  // 100 Continue
    size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string::npos) return false;
    size_t length = std::strtoull(head.c_str() + cl + 18, nullptr, 10);
    if (pos + length > bytes.size()) return false;
    pos += length;
  }
  return true;
}

std::string Chunked(const std::string& body, uint8_t shape) {
  std::string out;
  size_t step = (shape & 31) + 1;
  for (size_t off = 0; off < body.size(); off += step) {
    std::string piece = body.substr(off, step);
    char size[32];
    std::snprintf(size, sizeof size, (shape & 32) ? "%zX;ext=1\r\n" : "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running();  // never destroyed: the listener runs to the end
  if (size < 3) return 0;
  const uint8_t route = data[0], framing = data[1], flags = data[2];
  std::string request;
  if (flags & 0x80) {
    request.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  } else {
    std::vector<std::string> part = fuzz::SplitInput(data + 3, size - 3, 4);
    static const char* kRoutes[][2] = {{"POST", "/v1/presets"}, {"POST", "/v1/live_fill"},
                                       {"GET", "/v1/version"},  {"GET", "/v1/download"},
                                       {"GET", "/terms"},       {"HEAD", "/v1/download"},
                                       {"POST", "/v1/other"},   {"GET", "/v1/live_fill"}};
    const auto& r = kRoutes[route % 8];
    const std::string& body = part[2];
    request = std::string(r[0]) + " " + r[1] + part[0] + ((flags & 0x20) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    request += "Host: 127.0.0.1\r\n";
    if (flags & 0x01) request += "Content-Encoding: gzip\r\n";
    if (flags & 0x02) request += "Expect: 100-continue\r\n";
    if (flags & 0x04) request += "Range: " + part[3] + "\r\n";
    if (flags & 0x40) request += "Connection: close\r\n";
    request += part[1];
    switch (framing % 5) {
      case 0: request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; break;
      case 1:
        request += "Content-Length: " + std::to_string(body.size() + (framing >> 3) - 16) + "\r\n\r\n" + body;
        break;
      case 2: request += "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, framing >> 3); break;
      case 3: request += "\r\n" + body; break;
      case 4:
        request += "Content-Length: " + std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   Chunked(body, framing >> 3);
        break;
    }
    if (flags & 0x10) request += request;  // the same again on the same connection
  }
  int fd = Connect(running->port);
  SendAll(fd, request, (flags & 0x08) ? 7 : 1);
  shutdown(fd, SHUT_WR);
  std::string answer = ReadToClose(fd);
  close(fd);
  const bool checked = !(flags & 0x80) && request.compare(0, 5, "HEAD ") != 0;
  if ((!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0) || (checked && !WholeAnswers(answer))) {
    std::fprintf(stderr, "not a sequence of whole answers:\n%s\n", answer.substr(0, 2000).c_str());
    std::abort();
  }
  return 0;
}
