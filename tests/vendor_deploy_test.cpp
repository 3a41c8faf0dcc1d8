// The deployment of the maker's service: Debian's nginx with the site file of
// deploy/nginx (its ports, folders and certificate swapped for the test's
// own, nothing else) in front of a real velquor-vendor on loopback, both on
// ephemeral ports with their own folders. Through nginx, over TLS: the
// routes answer, the release file is sent by nginx (ranges included), and the
// limits hold (bodies in every framing and encoding, heads, slow and silent
// clients, slow downloads).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/process_util.h"
#include "support/raw_http.h"
#include "support/test_util.h"
#include "support/vendor_fixture.h"

using vqtest::RawAnswer;
using vqtest::RawConn;
using vqtest::SteadyMs;

namespace {

// The query string shared by the version and download requests. Both routes take the product as
// `p` and the machine as `m`; a malformed machine such as XYZ gets a 400 from the download route
// further down.
const std::string kQuery = std::string("?p=velquor&m=") + vqtest::kTestMachine;

// A self-signed certificate for localhost (EC P-256), as PEM files.
bool WriteCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // Either allocation may have failed. The steps below run only while `ok` holds, and the two
  // frees at the end accept null, so there is a single way out.
  bool ok = key && x;
  if (ok) {
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day ahead, so a handshake right after the signing is well
    // inside the period.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed. Signing comes last
    // because the signature covers the fields set before it; X509_sign returns the signature's
    // length, or 0 on failure, hence the `> 0`.
    X509_set_issuer_name(x, name);
    ok = X509_set_pubkey(x, key) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose must not be given a null pointer, and either file may have failed to open.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// Binds port 0 on loopback so that the kernel picks a free port, then reads the choice back with
// getsockname; -1 if either call fails. The socket is closed before returning, so the port is free
// but not reserved: another process can take it before nginx binds it, which is why SetUp tries
// more than once.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// `text` with `from` replaced by `to`; counts the replacements in `hits`.
std::string Swap(std::string text, const std::string& from, const std::string& to, int& hits) {
  // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: an empty pattern matches everywhere and the loop would never
  // end. `hits` is added to, not reset, so the caller starts it at zero.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++hits;
  }
  return text;
}

// One chunk of HTTP/1.1 chunked coding: the size in hex, then the data, each closed by CRLF. 65536
// bytes go out as "10000", CRLF, the data, CRLF. Empty data would give the chunk that ends a body.
std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Owns the nginx master process. The destructor asks for a graceful stop with SIGQUIT and turns to
// SIGKILL if that takes over 10 s. The `pid > 0` test matters: kill with -1 would signal every
// process the test may signal, so `pid` must be -1 whenever no nginx is running.
struct Nginx {
  pid_t pid = -1;
  std::string prefix;
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGQUIT);
      if (!vqtest::WaitExit(pid, 10000, nullptr)) {
        kill(pid, SIGKILL);
        vqtest::WaitExit(pid, 5000, nullptr);
      }
    }
  }
  std::string ErrorLog() const { return vqtest::ReadFile(prefix + "/error.log"); }
};

// googletest builds a new fixture for each test, so each one gets its own nginx, service, keys and
// ports, and no rate-limit state carries over. Members are destroyed in reverse order: nginx goes
// before the folder that holds its configuration and logs.
struct DeployTest : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::VendorRun vendor;
  Nginx nginx;
  int port = 0;   // nginx's TLS port
  int plain = 0;  // nginx's port of plain HTTP (the redirect to TLS)
  std::string release;

  void SetUp() override {
    ASSERT_TRUE(vqtest::FileExists("/usr/sbin/nginx")) << "Debian's nginx is missing: run scripts/bootstrap";
    // nginx's workers run as nobody when the test runs as root: they pass
    // through the folders to the release file, as www-data does in production.
    chmod(tmp.path().c_str(), 0711);
    const std::string dir = tmp / "vendor";
    // 0711 lets other users pass through a folder without listing it, which is enough to open a
    // file whose full path is known.
    mkdir(dir.c_str(), 0711);
    mkdir((dir + "/data").c_str(), 0711);

    release = vqtest::FakeWindowsProgram(3 << 20, 9);
    vqtest::WriteFile(tmp / "velquor.exe", release);
    // Starts at -1 so that a command that never reports an exit code does not look like a success.
    int code = -1;
    vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "keygen", "--keys", tmp / "maker"}, {}, &code);
    ASSERT_EQ(code, 0);
    // The order counts: signing needs the keys just made, and the signed build goes into the data
    // folder before the service starts on it. The 11 comes back later as `"build":11` in the
    // version answer and in the name release-11.bin.
    vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", "11", tmp / "velquor.exe", "--keys",
                        tmp / "maker", "--data", dir + "/data"},
                       {}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(vendor.Start(dir, {"--release-redirect", "/_releases/", "--allow-development-keys"})) << vendor.Log();

    nginx.prefix = tmp / "nginx";
    ASSERT_EQ(mkdir(nginx.prefix.c_str(), 0711), 0);
    mkdir((nginx.prefix + "/tmp").c_str(), 0711);
    ASSERT_TRUE(WriteCertificate(nginx.prefix + "/fullchain.pem", nginx.prefix + "/privkey.pem"));

    // The repository's site file, with the test's ports and folders.
    const std::string site_in = vqtest::ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/deploy/nginx/velquor-vendor.conf");
    ASSERT_FALSE(site_in.empty());
    // Ports from FreePort can be lost before nginx binds them, so each attempt picks new ones and
    // rewrites the site from the untouched `site_in`, because the port numbers are part of its
    // text.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = FreePort();
      plain = FreePort();
      int hits[7] = {};
      std::string site = Swap(site_in, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;", hits[0]);
      // The IPv6 listeners are dropped: FreePort only checked the port on IPv4 loopback.
      site = Swap(site, "listen [::]:443 ssl;", "", hits[1]);
      site = Swap(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(plain) + ";", hits[2]);
      site = Swap(site, "listen [::]:80;", "", hits[3]);
      site = Swap(site, "server 127.0.0.1:27010;", "server 127.0.0.1:" + std::to_string(vendor.port()) + ";", hits[4]);
      site = Swap(site, "/var/lib/velquor-vendor/", vendor.data() + "/", hits[5]);
      site = Swap(site, "/etc/velquor-vendor/tls/", nginx.prefix + "/", hits[6]);
      site = Swap(site, "/var/log/nginx/", nginx.prefix + "/", hits[6]);
      // A pattern that is no longer in the site file leaves its counter at 0. Without this check
      // nginx would run with the production value still in place, for instance listening on port
      // 443.
      for (int h : hits) ASSERT_GE(h, 1) << "the site file changed: update the test's swaps";
      vqtest::WriteFile(nginx.prefix + "/site.conf", site);
      const std::string p = nginx.prefix;
      // The smallest main configuration around the site file. The pid file, logs and temporary
      // folders all move under the prefix, so this nginx does not share them with an installed
      // one.
      vqtest::WriteFile(p + "/nginx.conf",
                        "worker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " + p + "/error.log warn;\n"
                        "events { worker_connections 1024; }\n"
                        "http {\n  client_body_temp_path " + p + "/tmp/body;\n  proxy_temp_path " + p +
                        "/tmp/proxy;\n  fastcgi_temp_path " + p + "/tmp/fastcgi;\n  uwsgi_temp_path " + p +
                        "/tmp/uwsgi;\n  scgi_temp_path " + p + "/tmp/scgi;\n  access_log " + p +
                        "/access.log;\n  include " + p + "/site.conf;\n}\n");
      vqtest::SpawnOptions opt;
      opt.stderr_path = p + "/stderr.txt";
      int test_code = -1;
      // `-t` only checks the configuration. A mistake in it fails here at once with nginx's own
      // message, instead of using up the three attempts as if a port had been taken.
      std::string out = vqtest::RunCapture({"/usr/sbin/nginx", "-t", "-p", p, "-e", p + "/error.log", "-c", p + "/nginx.conf"},
                                           opt, &test_code);
      ASSERT_EQ(test_code, 0) << vqtest::ReadFile(p + "/stderr.txt");
      // With `daemon off` the master stays the process that was spawned, so `pid` is the one to
      // watch and signal. `-e` names the error log used before the configuration has been read.
      nginx.pid = vqtest::Spawn({"/usr/sbin/nginx", "-p", p, "-e", p + "/error.log", "-c", p + "/nginx.conf", "-g",
                                 "daemon off;"},
                                opt);
      ASSERT_GT(nginx.pid, 0);
      for (int i = 0; i < 100; ++i) {
        RawConn c;
        // A completed TLS connection is the sign that nginx is ready, and the only way SetUp
        // succeeds.
        if (c.Connect(port, true, 500)) return;
        if (vqtest::WaitExit(nginx.pid, 0, nullptr)) break;  // its port was taken meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Reached when nginx has exited or when it runs but never accepted a connection. In the
      // second case it must be killed before the next attempt replaces `pid`, or nobody would stop
      // it.
      if (nginx.pid > 0 && !vqtest::WaitExit(nginx.pid, 0, nullptr)) {
        kill(nginx.pid, SIGKILL);
        vqtest::WaitExit(nginx.pid, 5000, nullptr);
      }
      nginx.pid = -1;
    }
    FAIL() << "nginx did not start: " << nginx.ErrorLog();
  }
  // The service is stopped while nginx still runs, since nginx ends only in its destructor. An
  // exit code other than 0 fails the test even if every request went well.
  void TearDown() override { EXPECT_EQ(vendor.Stop(), 0) << vendor.Log(); }

  RawAnswer Tls(const std::string& request, int timeout_ms = 8000) {
    return vqtest::RawExchange(port, request, timeout_ms, true);
  }
  // Sends `head` then pieces until an answer comes or `max_bytes` went out.
  RawAnswer Flood(const std::string& head, const std::function<std::string()>& next, size_t max_bytes, size_t& sent) {
    // Before each piece it looks for an answer without waiting, so `sent` shows how soon the
    // server refused. An empty piece means the body is over; a failed send may mean the server has
    // closed. In both cases, and at the byte limit, an answer may still be on its way, so it reads
    // for up to 3 s more.
    RawConn c;
    sent = 0;
    if (!c.Connect(port, true) || !c.Send(head)) return {};
    sent = head.size();
    while (sent < max_bytes) {
      RawAnswer a = c.Read(0, 1 << 20);
      if (a.status) return a;
      std::string piece = next();
      if (piece.empty() || !c.Send(piece, 2000)) break;
      sent += piece.size();
    }
    return c.Read(3000, 1 << 20);
  }
  long long VersionMs() {
    long long start = SteadyMs();
    RawAnswer a = Tls("GET /v1/version" + kQuery + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 5000);
    // A failed request counts as 99999 ms, so it breaks the caller's limit on the worst time
    // instead of passing for a fast answer.
    return a.status == 200 ? SteadyMs() - start : 99999;
  }
};

// `extra` goes in as it is, so it must hold whole header lines, each ending in CRLF.
std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// All steps share one deployment. Exactly one valid report is posted, near the start, and the
// later counts of stored reports rely on that: a refused or unfinished body that got through would
// raise the count above 1.
TEST_F(DeployTest, NginxInFrontServesTheRoutesAndKeepsTheLimits) {
  // The routes, and the release file sent by nginx.
  RawAnswer v = Tls("GET /v1/version" + kQuery + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(v.status, 200);
  EXPECT_NE(v.body.find("\"build\":11"), std::string::npos) << v.body;
  const std::string report = vqtest::FillReport("nba-bos-lal");
  EXPECT_EQ(Tls(Post("/v1/live_fill", report)).status, 200);
  RawAnswer presets = Tls(Post("/v1/presets", std::string("{\"machine\":\"") + vqtest::kTestMachine +
                                                  "\",\"product\":\"velquor\"}"));
  EXPECT_EQ(presets.status, 200);
  EXPECT_NE(presets.body.find("\"box\""), std::string::npos);
  RawAnswer file = Tls("GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(file.status, 200) << nginx.ErrorLog();
  // EXPECT_TRUE with the size keeps a mismatch from printing megabytes of binary, as EXPECT_EQ
  // would.
  EXPECT_TRUE(file.body == release) << file.body.size() << " bytes";
  RawAnswer range = Tls("GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: localhost\r\nRange: bytes=100-199\r\n\r\n");
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100.
  EXPECT_TRUE(range.body == release.substr(100, 100));
  // 300 ranges that each cover 3 MiB: honoured one by one they would make an answer of about 900
  // MiB. Whichever status nginx chooses, the body may not exceed one copy of the file. The header
  // itself is about 3 KB.
  std::string many = "bytes=0-3145727";
  for (int i = 0; i < 299; ++i) many += ",0-3145727";
  RawAnswer overlapping = Tls("GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: localhost\r\nRange: " + many + "\r\n\r\n");
  EXPECT_TRUE(overlapping.status == 200 || overlapping.status == 416 || overlapping.status == 431) << overlapping.status;
  EXPECT_LE(overlapping.body.size(), release.size());
  EXPECT_FALSE(overlapping.truncated);
  EXPECT_EQ(Tls("GET /_releases/release-11.bin HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 404)
      << "the release folder is reachable through the service's answer only";
  EXPECT_EQ(Tls("GET /v1/download?p=velquor&m=XYZ HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 400);

  // Bodies in every framing and encoding.
  const std::string huge = vqtest::FillReport("nba-huge", std::string(10 << 20, 'a'));
  const std::string filler(65536, ' ');
  struct Case {
    const char* name;
    std::string head;
    std::function<std::string()> next;
    std::vector<int> statuses;
  };
  // Shared by the producers below: a position in `huge` for the first case, a "sent already" flag
  // for the encoded one. The loop resets it before each case.
  size_t off = 0;
  // A producer that returns "" ends its body; the others never do, so only an answer, a failed
  // send or the byte limit stops them. Each line of the header flood is 4011 bytes, below 8 KiB,
  // and the blank line never comes, so the refusal has to come from the size of a head that is
  // still unfinished.
  std::vector<Case> cases = {
      {"chunked fill report of 10 MiB",
       "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       [&]() -> std::string {
         if (off >= huge.size()) return "";
         std::string piece = huge.substr(off, 65536);
         off += piece.size();
         return Chunk(piece);
       },
       {413}},
      {"endless chunked body", "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       [&] { return Chunk(filler); }, {413}},
      {"body without a length", "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\n\r\n", [&] { return filler; },
       {400, 411}},
      {"sized body over 8 KiB", "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9000\r\n\r\n",
       [&] { return std::string(9000, ' '); }, {413}},
      {"encoded fill report",
       "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(report.size()) + "\r\n\r\n",
       [&]() -> std::string {
         std::string r = off == 0 ? report : "";
         off = 1;
         return r;
       },
       {415}},
      {"header flood", "GET /v1/version HTTP/1.1\r\nHost: localhost\r\n",
       [&] { return "X-Flood: " + std::string(4000, 'x') + "\r\n"; }, {431}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    off = 0;
    size_t sent = 0;
    RawAnswer a = Flood(c.head, c.next, 32u << 20, sent);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), a.status), c.statuses.end())
        << "answer " << a.status << " after " << sent << " bytes: " << a.body;
    // The flood could go on to 32 MiB, but the refusal must come before 4 MiB. The chunked report
    // of 10 MiB therefore has to be stopped while it is arriving, not once it is complete.
    EXPECT_LT(sent, 4u << 20);
    EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
  }
  std::vector<std::string> fills = vendor.Fills();
  ASSERT_EQ(fills.size(), 1u) << "only the real report is stored";
  EXPECT_EQ(fills[0], report);

  // Slow, silent and downloading clients: the routes keep answering.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(idle.back()->Connect(port, i % 2 == 0));  // half of them never finish TLS either
  }
  std::vector<std::unique_ptr<RawConn>> trickle;
  for (int i = 0; i < 16; ++i) {
    trickle.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(trickle.back()->Connect(port, true));
    // No blank line follows, so the head stays incomplete; the loop below adds one header per
    // round to keep these clients slow rather than silent.
    ASSERT_TRUE(trickle.back()->Send("GET /v1/version" + kQuery + " HTTP/1.1\r\n"));
  }
  // A body that stops part-way: the pause between two reads ends it.
  RawConn stalled;
  ASSERT_TRUE(stalled.Connect(port, true));
  // Announces 100 bytes and sends 9, then nothing more.
  ASSERT_TRUE(stalled.Send("POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n{\"build\":"));
  const long long stalled_at = SteadyMs();
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(idle.back()->Connect(port, true));
    // These ask for the release file and never read the answer.
    ASSERT_TRUE(idle.back()->Send("GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  long long worst = 0;
  const long long start = SteadyMs();
  // The 4 s of measuring are shorter than the 10 s nginx allows a head, so that limit does not
  // clear the slow clients away first.
  while (SteadyMs() - start < 4000) {
    for (auto& t : trickle) t->Send("X-Slow: 1\r\n");
    worst = std::max(worst, VersionMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_LT(worst, 2000) << "/v1/version waited behind slow clients";
  // nginx ends a request head that is not complete within 10 s, and a body
  // after a pause of 10 s, without an answer; the service saw neither.
  EXPECT_TRUE(trickle[0]->WaitClosed(12000));
  EXPECT_TRUE(stalled.WaitClosed(6000));
  EXPECT_GE(SteadyMs() - stalled_at, 9000);
  EXPECT_EQ(vendor.Fills().size(), 1u);
}

// nginx's own refusals are JSON with the status their body names, whatever
// arrives: requests that are not HTTP, methods a route does not take, heads
// over the buffers. The redirect from plain HTTP names this site, never the
// Host a client sent.
TEST_F(DeployTest, NginxRefusalsAreJsonWithTheirOwnStatus) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string allow;  // the Allow header of a 405
  };
  // Holds the blank line too, so it must come last in a request head.
  const std::string close = "Connection: close\r\n\r\n";
  const std::string bad = "{\"error\":\"bad request\"}";
  const std::string not_allowed = "{\"error\":\"method not allowed\"}";
  const std::string too_large = "{\"error\":\"the request head is too large\"}";
  const Case cases[] = {
      {"a word", "GARBAGE\r\n\r\n", 400, bad, ""},
      {"two words", "hello there\r\n\r\n", 400, bad, ""},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), 400, bad, ""},
      {"a method alone", "GET\r\n\r\n", 400, bad, ""},
      {"a target without /", "GET ?/v1/download HTTP/1.1\r\nHost: localhost\r\n" + close, 400, bad, ""},
      {"DELETE of a read", "DELETE /v1/version HTTP/1.1\r\nHost: localhost\r\n" + close, 405, not_allowed,
       "GET, HEAD"},
      {"GET of a report", "GET /v1/live_fill HTTP/1.1\r\nHost: localhost\r\n" + close, 405, not_allowed, "POST"},
      {"PUT of the rules", "PUT /v1/presets?x=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" + close, 405,
       not_allowed, "POST"},
      {"one header over 8 KiB",
       "GET /v1/version HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9000, 'x') + "\r\n" + close, 431,
       too_large, ""},
      {"a target over 8 KiB", "GET /" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: localhost\r\n" + close, 431,
       too_large, ""},
      {"an unknown version", "GET /v1/version HTTP/9.9\r\nHost: localhost\r\n" + close, 505,
       "{\"error\":\"HTTP version not supported\"}", ""},
      {"an unknown transfer coding",
       "POST /v1/live_fill HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n" + close, 501,
       "{\"error\":\"that transfer coding is not supported\"}", ""},
      {"an error page asked for", "GET /_errors/400 HTTP/1.1\r\nHost: localhost\r\n" + close, 404,
       "{\"error\":\"not found\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a = Tls(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    // Where `allow` is empty, this also checks that the answer names no allowed methods.
    EXPECT_EQ(a.headers["allow"], c.allow);
  }
  EXPECT_EQ(nginx.ErrorLog().find("named location"), std::string::npos) << nginx.ErrorLog();

  // Plain HTTP is sent to this site's own name, whatever the Host says.
  const std::string redirects[] = {
      "GET /v1/version?p=velquor HTTP/1.1\r\nHost: evil.example\r\n" + close,
      "GET /v1/version?p=velquor HTTP/1.1\r\nHost: vendor.example.com\r\n" + close,
      "GET /v1/version?p=velquor HTTP/1.0\r\n\r\n",
  };
  for (const std::string& r : redirects) {
    SCOPED_TRACE(r);
    RawAnswer a = vqtest::RawExchange(plain, r);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.headers["location"], "https://vendor.example.com/v1/version?p=velquor");
  }
}

// A flood of valid fill reports from one address stops at nginx: 60 at once,
// then one a second; the refusals are JSON with Retry-After.
TEST_F(DeployTest, NginxLimitsTheRateOfFillReports) {
  int ok = 0, refused = 0;
  RawAnswer last;
  for (int i = 0; i < 75; ++i) {
    char machine[33];
    // A different machine for each report, 32 hex digits padded with zeros (the tenth ends in
    // "0a"), so the reports share only their address. The replacement below needs the test machine
    // to be in the report and 32 characters long; if it is not found, `replace` throws.
    std::snprintf(machine, sizeof machine, "%032x", i + 1);
    std::string report = vqtest::FillReport("nba-" + std::to_string(i));
    report.replace(report.find(vqtest::kTestMachine), 32, machine);
    RawAnswer a = Tls(Post("/v1/live_fill", report));
    if (a.status == 200) ++ok;
    if (a.status == 429) {
      ++refused;
      last = a;
    }
  }
  EXPECT_GE(ok, 60);
  // The upper bound leaves room for about ten seconds of sending. With 75 reports it also means
  // that at least five are refused, so `last` holds a real refusal.
  EXPECT_LE(ok, 70) << "about one a second after the first 60";
  // No report may end in a third way, such as a failed connection or an error from the service.
  EXPECT_EQ(ok + refused, 75);
  EXPECT_EQ(last.body, "{\"error\":\"too many reports from this address; send them again later\"}");
  EXPECT_EQ(last.headers["retry-after"], "60");
  EXPECT_EQ(last.headers["content-type"], "application/json");
  // The service stored exactly the accepted reports: none of the refused ones reached its store,
  // and no accepted one was lost.
  EXPECT_EQ(vendor.Fills().size(), static_cast<size_t>(ok));
}
