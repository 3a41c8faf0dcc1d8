// Test doubles of the exchange for the exchange-client tests:
//  - Ed25519 helpers on OpenSSL (key pairs, verification) and hex/base64;
//  - SignedApiServer: a loopback server that checks every request's
//    X-PM headers the way the exchange does (known Key ID, timestamp within
//    30 s of the server clock, Ed25519 signature over timestamp + method + the
//    path as sent, query left out) before the scripted handler runs;
//  - RawServer: a bare TCP listener for what cpp-httplib cannot script (a peer
//    that never answers, a dropped connection, the request head byte for byte);
//  - GzipStored: a gzip member holding the bytes uncompressed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace vqtest {

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);
// Standard base64 with padding, and its decoding (empty on bad input), done
// here with OpenSSL directly so the tests do not lean on the program's codec.
std::string B64(const std::string& bytes);
std::string UnB64(const std::string& text);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);
// Base64 Ed25519 signature of `message` by the development maker key
// (maker/devkeys), which a sandbox build trusts.
std::string DevMakerSign(const std::string& message);

// Raw 32-byte public key of a 32-byte Ed25519 seed; empty on failure.
std::string Ed25519PublicKey(const std::string& seed);
bool Ed25519Verify(const std::string& public_key, const std::string& message,
                   const std::string& signature);

struct TestKey {
  std::string key_id;
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
};
// A deterministic key pair: seed bytes are `first`, first+1, ... (mod 256).
TestKey MakeTestKey(const std::string& key_id, unsigned char first);

// Why a request fails the exchange's checks; empty when it passes.
std::string CheckSignedRequest(const httplib::Request& req,
                               const std::map<std::string, std::string>& public_keys);

class SignedApiServer {
 public:
  SignedApiServer() = default;
  // Registers a key the server accepts.
  void AddKey(const TestKey& key);
  // Routes `method` + `pattern` (a cpp-httplib pattern) to `handler` behind the
  // signature check; a request that fails it gets 401 and is listed in
  // rejections().
  void Route(const std::string& method, const std::string& pattern,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);
  void Start() { http.Start(); }
  std::string url() const { return http.url(); }
  std::vector<std::string> rejections();

  LoopbackServer http;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> rejections_;
};

// A TCP listener on 127.0.0.1 that reads each request head (and as much body
// as arrived with it) and then, per mode: never answers until stopped, closes
// the connection, or writes `reply` verbatim and closes.
class RawServer {
 public:
  enum class Mode { kNeverAnswer, kDropConnection, kReply };
  explicit RawServer(Mode mode, std::string reply = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything received on each connection, in order of arrival.
  std::vector<std::string> received();

 private:
  void Serve();
  Mode mode_;
  std::string reply_;
  std::intptr_t listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// A gzip member (RFC 1952) with one stored deflate block.
std::string GzipStored(const std::string& data);

// Header lines of a raw request head, in the order sent (request line excluded).
std::vector<std::string> HeaderLines(const std::string& head);

}  // namespace vqtest
