/*
 * Plays the exchange's side of a connection, with OpenSSL doing the encoding, hashing and Ed25519
 * work. A request to SignedApiServer passes through CheckSignedRequest, which looks up the public
 * key, checks the time stamp and verifies the signature; only then does the scripted handler run,
 * and a refusal is noted for the test to read. RawServer works below HTTP, with one thread that
 * takes connections in turn and records their bytes. In both servers a mutex guards the lists that
 * the test thread reads while requests arrive.
 */
#include "support/exchange_server.h"

#include "support/raw_socket.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vqtest {

std::string Hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a plain char of 0x80 or more could be negative and index before the
  // table. 0xAF gives k[10] and k[15], so "af".
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex");
  };
  std::string out;
  // Digits are taken in pairs, and a last unpaired digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

std::string B64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. A 64-byte signature needs 4 * 22 + 1 = 89 here and is cut to 88 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnB64(const std::string& text) {
  // Also keeps the look at the last two characters below within the text.
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: 88 characters decode to 66
  // bytes, and two '=' bring that down to 64.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(d), n));
}

std::string DevMakerSign(const std::string& message) {
  // Line ends after the base64 text are stripped next, since UnB64 returns nothing when the length
  // is not a multiple of four.
  std::string seed_b64 = ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/maker/devkeys/maker_seed.b64");
  while (!seed_b64.empty() && (seed_b64.back() == '\n' || seed_b64.back() == '\r')) seed_b64.pop_back();
  const std::string seed = UnB64(seed_b64);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named, and the message must be signed in a
  // single call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return B64(std::string(reinterpret_cast<char*>(sig), len));
}

std::string Ed25519PublicKey(const std::string& seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!k) return {};
  unsigned char pub[32];
  size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(k, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(k);
  return ok ? std::string(reinterpret_cast<char*>(pub), 32) : std::string();
}

bool Ed25519Verify(const std::string& public_key, const std::string& message,
                   const std::string& signature) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size());
  if (!k) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The steps are chained so that a failure in one skips the rest and counts as not verified. Both
  // free calls below accept null, so they run on every path from here.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

TestKey MakeTestKey(const std::string& key_id, unsigned char first) {
  TestKey k;
  k.key_id = key_id;
  // With `first` = 41 the seed is the bytes 41 to 72.
  for (int i = 0; i < 32; ++i) k.seed.push_back(static_cast<char>(first + i));
  k.public_key = Ed25519PublicKey(k.seed);
  return k;
}

std::string CheckSignedRequest(const httplib::Request& req,
                               const std::map<std::string, std::string>& public_keys) {
  std::string key_id = req.get_header_value("X-PM-Access-Key");
  std::string ts = req.get_header_value("X-PM-Timestamp");
  std::string sig_b64 = req.get_header_value("X-PM-Signature");
  auto key = public_keys.find(key_id);
  if (key == public_keys.end()) return "unknown key id";
  // At most 18 digits always fit a long long, so std::stoll below can neither overflow nor meet a
  // character it cannot read.
  if (ts.empty() || ts.size() > 18 || ts[0] == '0' ||
      ts.find_first_not_of("0123456789") != std::string::npos)
    return "malformed timestamp";
  long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Positive when the request is older than the server's clock, negative when it is ahead; exactly
  // 30000 ms either way still passes.
  long long skew = now_ms - std::stoll(ts);
  if (skew > 30000 || skew < -30000) return "timestamp outside 30 s";
  if (sig_b64.size() != 88) return "signature is not 88 base64 characters";
  std::string sig = UnB64(sig_b64);
  if (sig.size() != 64) return "signature does not decode to 64 bytes";
  // The path exactly as it came over the wire (still percent-encoded), query cut.
  std::string path = req.target.substr(0, req.target.find('?'));
  // The three parts are joined without separators, so "123", "GET" and "/v1/x" are verified as
  // "123GET/v1/x".
  if (!Ed25519Verify(key->second, ts + req.method + path, sig)) return "bad signature";
  return {};
}

void SignedApiServer::AddKey(const TestKey& key) {
  std::lock_guard<std::mutex> g(mu_);
  keys_[key.key_id] = key.public_key;
}

void SignedApiServer::Route(
    const std::string& method, const std::string& pattern,
    std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  // The handler is captured by copy and may outlive the Route call, but `this` must live as long
  // as the server. The lock covers the check and the list and is released before the handler runs,
  // so a handler may call rejections().
  auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    {
      std::lock_guard<std::mutex> g(mu_);
      why = CheckSignedRequest(req, keys_);
      if (!why.empty()) rejections_.push_back(req.method + " " + req.target + ": " + why);
    }
    if (!why.empty()) {
      res.status = 401;
      res.set_content("{\"code\":\"UNAUTHENTICATED\"}", "application/json");
      return;
    }
    handler(req, res);
  };
  if (method == "GET") http.server.Get(pattern, wrapped);
  else if (method == "POST") http.server.Post(pattern, wrapped);
  else if (method == "PUT") http.server.Put(pattern, wrapped);
  else if (method == "DELETE") http.server.Delete(pattern, wrapped);
  else throw std::runtime_error("unsupported method " + method);
}

std::vector<std::string> SignedApiServer::rejections() {
  std::lock_guard<std::mutex> g(mu_);
  return rejections_;
}

RawServer::RawServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  // The socket listens before the thread starts, so port() and url() are usable as soon as the
  // constructor returns.
  listen_fd_ = rawsock::Listen(port_);
  if (listen_fd_ == rawsock::kNone) throw std::runtime_error("bind/listen failed");
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // The order matters: the flag ends the loop in Serve, the join waits for it, and only then is
  // the listening socket closed, so the thread never uses a closed one.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  rawsock::Close(listen_fd_);
}

std::vector<std::string> RawServer::received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void RawServer::Serve() {
  std::vector<rawsock::Socket> held;  // connections left open (never answered)
  while (!stop_.load()) {
    rawsock::Socket fd = rawsock::Accept(listen_fd_, 20);
    if (fd == rawsock::kNone) continue;
    // Read the head and whatever body followed it within a short grace period.
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until && !stop_.load()) {
      char buf[4096];
      int n = rawsock::Receive(fd, buf, sizeof buf, 20);
      // Nothing arrived during this wait. If the blank line after the headers is already in, the
      // request is taken as complete; otherwise reading goes on until the grace period ends.
      // Testing only in a quiet moment lets a body that follows closely be collected too.
      if (n == 0) {
        if (got.find("\r\n\r\n") != std::string::npos) break;
        continue;
      }
      // On an error or closed connection, whatever came so far is still recorded, even if it is
      // empty.
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(got);
    }
    if (mode_ == Mode::kNeverAnswer) {
      // Closing the socket would tell the client that the peer has gone; holding it open makes the
      // client wait.
      held.push_back(fd);
      continue;
    }
    if (mode_ == Mode::kReply) rawsock::SendAll(fd, reply_.data(), reply_.size());
    rawsock::Close(fd);
  }
  for (rawsock::Socket fd : held) rawsock::Close(fd);
}

std::string GzipStored(const std::string& data) {
  // Lookup table for the CRC-32 that gzip uses, one entry per byte value, with the bits in
  // reflected order.
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  // A stored block gives its length in 16 bits, so 65535 bytes is the most one block can hold.
  if (data.size() > 0xFFFF) throw std::runtime_error("GzipStored: one block only");
  auto le16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  // The length is passed explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.push_back('\x01');  // final block, stored
  le16(out, static_cast<uint32_t>(data.size()));
  // The length is repeated with its bits inverted, as the format demands: 5 bytes give 0x0005 and
  // then 0xFFFA.
  le16(out, static_cast<uint32_t>(~data.size() & 0xFFFF));
  out += data;
  // The trailer is the CRC and then the uncompressed size, each 32 bits with the low half first.
  le16(out, crc & 0xFFFF);
  le16(out, crc >> 16);
  le16(out, static_cast<uint32_t>(data.size() & 0xFFFF));
  le16(out, static_cast<uint32_t>(data.size() >> 16));
  return out;
}

std::vector<std::string> HeaderLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t end = head.find("\r\n\r\n");
  std::string h = head.substr(0, end);
  size_t pos = h.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = h.find("\r\n", pos + 2);
    // Each pass takes the text between two line ends, and the last line runs to the end of `h`.
    // "GET / HTTP/1.1", "A: 1", "B: 2" gives "A: 1" and "B: 2", as the search starts at the end of
    // the request line.
    lines.push_back(h.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
    pos = next;
  }
  return lines;
}

}  // namespace vqtest
