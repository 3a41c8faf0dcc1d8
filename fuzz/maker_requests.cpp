// The maker's service's request parsers, through its real routes on a loopback
// listener: the rules download and the fill reports (JSON bodies), and the
// version, download and terms requests (query texts).
//
// Input: one byte choosing the route, then the body or the query text.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "harness.h"
#include "service.h"
#include "vendor_crypto.h"

namespace {

// The query as the input has it, with the bytes a request line cannot carry
// percent-encoded ('&' and '=' stay, so the input shapes the parameters).
std::string Query(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '&' || c == '=' || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Running {
  vq::vendor::Service service;
  httplib::Server server;
  std::unique_ptr<httplib::Client> client;
  std::thread thread;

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
    service.rules.path = std::string(VELQUOR_VENDOR_SOURCE_DIR) + "/rules/sandbox_rules.json";
    if (!vq::vendor::LoadRules(service.rules, error) ||
        !vq::vendor::OpenFillStore(service.fills, service.data_dir + "/fills.sqlite3", error)) {
      std::fprintf(stderr, "maker service: %s\n", error.c_str());
      std::abort();
    }
    server.set_tcp_nodelay(true);
    vq::vendor::InstallRoutes(server, service);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    thread = std::thread([this] { server.listen_after_bind(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_decompress(false);  // asks for no compressed answers
    client->set_read_timeout(10, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running();  // never destroyed: the listener runs to the end
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  httplib::Client& c = *running->client;
  switch (data[0] % 5) {
    case 0: c.Post("/v1/presets", rest, "application/json"); break;
    case 1: c.Post("/v1/live_fill", rest, "application/json"); break;
    case 2: c.Get(("/v1/version?" + Query(rest)).c_str()); break;
    case 3: c.Get(("/v1/download?" + Query(rest)).c_str()); break;
    case 4: c.Get(("/terms?" + Query(rest)).c_str()); break;
  }
  return 0;
}
