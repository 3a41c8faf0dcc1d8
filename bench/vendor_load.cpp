// The maker's service under load and under attack, on loopback. Starts the
// built velquor-vendor with its own folders and a signed release, then runs
// 200 well-behaved clients of each route (/v1/version, /v1/presets,
// /v1/live_fill, /v1/download, /terms; keep-alive connections, a pause of
// 0.25 to 0.75 s between requests, 1.5 to 2.5 s between downloads) first
// alone, then beside attackers: trickling and silent connections, endless
// chunked, unsized and gzip-encoded bodies, header floods, lists of
// overlapping ranges, downloads read at 1 KiB/s and fill reports with wrong
// members. Stops by itself (under a minute) and prints the latency
// percentiles of /v1/version and of fill reports with and without the
// attackers, the service's peak memory and what it stored, against the
// goals: 99th percentile under 1 s while attacked, memory under 100 MB,
// nothing wrong stored.
//
//   bench_vendor_load [--clients N] [--calm S] [--attack S]
//
// Defaults: 200 clients per route, 15 s calm, 25 s attacked. Run from the
// build folder (it starts velquor-vendor from there); a release build gives
// the service's own figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_util.h"
#include "support/test_util.h"
#include "support/vendor_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_port = 0;
std::atomic<int> g_phase{0};  // 0 calm, 1 attacked, 2 over
const std::string kQuery = std::string("?p=velquor&m=") + vqtest::kTestMachine;

// A blocking loopback connection with a 10 s receive and send time-out.
struct Conn {
  int fd = -1;
  std::string buf;
  ~Conn() { Close(); }
  bool Open() {
    Close();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  // Closes with a reset: no TIME_WAIT left behind on the machine's ports.
  void Close() {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    fd = -1;
    buf.clear();
  }
  bool Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool More() {
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // One answer: its status (0 when none), the body kept up to 64 KiB.
  int Answer(std::string* body = nullptr, bool* close_after = nullptr) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return 0;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    size_t length = 0, cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
    if (close_after) *close_after = head.find("Connection: close") != std::string::npos;
    if (body) body->clear();
    while (length > 0) {
      if (buf.empty() && !More()) return 0;
      size_t take = std::min(length, buf.size());
      if (body && body->size() < 65536) body->append(buf, 0, std::min(take, 65536 - body->size()));
      buf.erase(0, take);
      length -= take;
    }
    return status;
  }
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}
std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Latencies in ms per route and phase, and failed requests.
struct Stats {
  std::mutex lock;
  std::map<std::string, std::vector<double>> ms[2];
  std::map<std::string, int> errors[2];
  std::map<int, int> attack_answers;
  long attack_requests = 0;
  std::vector<std::string> stored_ids;  // ids the service answered "stored": true for
};
Stats g_stats;

void Record(const std::string& route, int phase, double ms, bool ok) {
  std::lock_guard<std::mutex> g(g_stats.lock);
  if (ok)
    g_stats.ms[phase][route].push_back(ms);
  else
    ++g_stats.errors[phase][route];
}

void Sleep(std::mt19937& rng, int lo_ms, int hi_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng)));
}

void WellBehaved(const std::string& route, int index) {
  std::mt19937 rng(static_cast<unsigned>(index * 7919 + route.size()));
  Conn c;
  int n = 0;
  const bool download = route == "/v1/download";
  while (g_phase.load() < 2) {
    Sleep(rng, download ? 1500 : 250, download ? 2500 : 750);
    const int phase = g_phase.load();
    if (phase > 1) break;
    std::string request, id;
    if (route == "/v1/live_fill") {
      id = "load-" + std::to_string(index) + "-" + std::to_string(n);
      nlohmann::json body = nlohmann::json::parse(vqtest::FillReport(id));
      request = Post(route, body.dump());
      id += "|1718000000123";
    } else if (route == "/v1/presets") {
      request = Post(route, std::string("{\"machine\":\"") + vqtest::kTestMachine + "\",\"product\":\"velquor\"}");
    } else {
      request = Get(route + (route == "/terms" ? "" : kQuery));
    }
    ++n;
    auto start = Clock::now();
    bool fresh = false;
    if (c.fd < 0) {
      if (!c.Open()) {
        Record(route, phase, 0, false);
        continue;
      }
      fresh = true;
    }
    std::string body;
    bool close_after = false;
    int status = c.Send(request) ? c.Answer(&body, &close_after) : 0;
    if (status == 0 && !fresh && c.Open()) {  // the service ended a kept connection: once more
      start = Clock::now();
      status = c.Send(request) ? c.Answer(&body, &close_after) : 0;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Record(route, phase, ms, status == 200);
    if (route == "/v1/live_fill" && status == 200 && body.find("\"stored\":true") != std::string::npos) {
      std::lock_guard<std::mutex> g(g_stats.lock);
      g_stats.stored_ids.push_back(id);
    }
    if (status == 0 || close_after) c.Close();
  }
}

void CountAttack(int status) {
  std::lock_guard<std::mutex> g(g_stats.lock);
  ++g_stats.attack_requests;
  ++g_stats.attack_answers[status];
}

// One attacker: makes its request, counts the answer, and again after a pause.
void Attacker(int kind, int index) {
  std::mt19937 rng(static_cast<unsigned>(1000 + index));
  const std::string filler(65536, ' ');
  while (g_phase.load() == 1) {
    Conn c;
    if (!c.Open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    int status = 0;
    switch (kind) {
      case 0: {  // an endless chunked body
        c.Send("POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", filler.size());
        for (int i = 0; i < 64 && c.Send(size + filler + "\r\n"); ++i) {
        }
        status = c.Answer();
        break;
      }
      case 1:  // a body without a length
        c.Send("POST /v1/live_fill HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int i = 0; i < 64 && c.Send(filler); ++i) {
        }
        status = c.Answer();
        break;
      case 2: {  // a gzip body (what it expands to does not matter: it is never opened)
        std::string gz(2000, '\x1f');
        c.Send("POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(gz.size()) + "\r\n\r\n" + gz);
        status = c.Answer();
        break;
      }
      case 3:  // a flood of header lines
        c.Send("GET /v1/version HTTP/1.1\r\n");
        for (int i = 0; i < 256 && c.Send("X-Flood: " + std::string(4000, 'x') + "\r\n"); ++i) {
        }
        status = c.Answer();
        break;
      case 4: {  // 300 overlapping ranges
        std::string ranges = "bytes=0-1048575";
        for (int i = 0; i < 299; ++i) ranges += ",0-1048575";
        c.Send(Get("/v1/download" + kQuery, "Range: " + ranges + "\r\n"));
        status = c.Answer();
        break;
      }
      case 5: {  // fill reports with wrong members
        nlohmann::json body = nlohmann::json::parse(vqtest::FillReport("attack-" + std::to_string(index)));
        const int which = std::uniform_int_distribution<int>(0, 3)(rng);
        if (which == 0) body["build"] = uint64_t{18446744073709551615u};
        if (which == 1) body["count"] = -16.0;
        if (which == 2) body["price"] = 7;
        if (which == 3) body["engine"] = "X";
        c.Send(Post("/v1/live_fill", body.dump()));
        status = c.Answer();
        break;
      }
    }
    CountAttack(status);
    c.Close();
    Sleep(rng, 150, 250);
  }
}

// Connections that trickle a header line every 2 s, stay silent, or read a
// download at 1 KiB/s; each is opened again once the service ends it.
void SlowClients(int trickle, int silent, int readers) {
  struct Slow {
    Conn c;
    int kind;
  };
  std::vector<std::unique_ptr<Slow>> all;
  for (int i = 0; i < trickle + silent + readers; ++i) {
    all.push_back(std::make_unique<Slow>());
    all.back()->kind = i < trickle ? 0 : i < trickle + silent ? 1 : 2;
  }
  auto tick = Clock::now();
  while (g_phase.load() == 1) {
    for (auto& s : all) {
      if (s->c.fd < 0) {
        if (!s->c.Open()) continue;
        if (s->kind == 0) s->c.Send("GET /v1/version" + kQuery + " HTTP/1.1\r\n");
        if (s->kind == 2) s->c.Send(Get("/v1/download" + kQuery));
        CountAttack(-1);
        continue;
      }
      pollfd p{s->c.fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char tmp[1024];
        ssize_t n = recv(s->c.fd, tmp, s->kind == 2 ? 100 : sizeof tmp, 0);
        if (n <= 0) s->c.Close();  // ended by the service
      }
      if (s->kind == 0 && Clock::now() - tick > std::chrono::seconds(2) && !s->c.Send("X-Slow: 1\r\n")) s->c.Close();
    }
    if (Clock::now() - tick > std::chrono::seconds(2)) tick = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

long StatusKib(pid_t pid, const char* key) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
  std::fclose(f);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200;
  double calm_s = 15, attack_s = 25;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--calm") && i + 1 < argc) calm_s = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--attack") && i + 1 < argc) attack_s = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_vendor_load [--clients N] [--calm S] [--attack S]\n");
      return 2;
    }
  }
  calm_s = std::min(calm_s, 25.0);
  attack_s = std::min(attack_s, 30.0);  // with set-up and wind-down: under a minute
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &lim);

  vqtest::TempDir tmp;
  vqtest::VendorRun vendor;
  const std::string release = vqtest::FakeWindowsProgram(1 << 20, 4);
  vqtest::WriteFile(tmp / "velquor.exe", release);
  int code = -1;
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "keygen", "--keys", tmp / "maker"}, {}, &code);
  vqtest::RunCapture({vqtest::BuiltProgram("velquor-vendor"), "sign-build", "11", tmp / "velquor.exe", "--keys",
                      tmp / "maker", "--data", tmp / "vendor/data"},
                     {}, &code);
  // Every client of the bench reports from loopback with one machine: the
  // fill limits are lifted, so the figures measure the service itself.
  if (code != 0 || !vendor.Start(tmp / "vendor", {"--fill-address-rate", "1000000000", "--fill-machine-rate",
                                                  "1000000000", "--fill-machine-day", "1000000000"})) {
    std::fprintf(stderr, "could not sign a release and start velquor-vendor (run from the build folder)\n");
    return 1;
  }
  g_port = vendor.port();
  std::printf("maker's service load test: %d clients per route, %.0f s calm, %.0f s attacked, release of 1 MiB\n",
              clients, calm_s, attack_s);
  std::fflush(stdout);

  const char* routes[] = {"/v1/version", "/v1/presets", "/v1/live_fill", "/v1/download", "/terms"};
  std::vector<std::thread> threads;
  for (const char* r : routes)
    for (int i = 0; i < clients; ++i) threads.emplace_back(WellBehaved, std::string(r), i);

  long peak_calm = 0, peak_attack = 0;
  auto watch = [&](double seconds, long& peak) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      peak = std::max(peak, StatusKib(vendor.pid(), "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  watch(calm_s, peak_calm);

  g_phase = 1;
  std::vector<std::thread> attackers;
  int index = 0;
  for (int kind = 0; kind < 6; ++kind)
    for (int i = 0; i < 8; ++i) attackers.emplace_back(Attacker, kind, index++);
  attackers.emplace_back(SlowClients, 100, 200, 20);
  watch(attack_s, peak_attack);

  g_phase = 2;
  for (auto& t : attackers) t.join();
  for (auto& t : threads) t.join();
  const long hwm = StatusKib(vendor.pid(), "VmHWM:");
  vendor.Stop();

  // What was stored: every row a well-formed report of a well-behaved client.
  size_t rows = 0, wrong = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2((vendor.data() + "/fills.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT build, id, body FROM fills", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const std::string body = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
      const bool ok = sqlite3_column_int64(st, 0) == 10 && id.rfind("load-", 0) == 0 && !j.is_discarded() &&
                      j.value("count", 0.0) > 0 && j.value("price", -1.0) >= 0 && j.value("price", 2.0) <= 1;
      if (!ok) ++wrong;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  std::printf("\n%-14s %-9s %9s %9s %9s %7s\n", "route", "phase", "requests", "p50 ms", "p99 ms", "failed");
  double worst_attacked_p99 = 0;
  for (const char* r : routes) {
    for (int phase = 0; phase < 2; ++phase) {
      const auto& v = g_stats.ms[phase][r];
      const double p99 = Percentile(v, 0.99);
      if (phase == 1 && (std::string(r) == "/v1/version" || std::string(r) == "/v1/live_fill"))
        worst_attacked_p99 = std::max(worst_attacked_p99, p99);
      std::printf("%-14s %-9s %9zu %9.1f %9.1f %7d\n", r, phase ? "attacked" : "calm", v.size(), Percentile(v, 0.5),
                  p99, g_stats.errors[phase][r]);
    }
  }
  std::printf("\nattackers: %ld requests and connections; answers:", g_stats.attack_requests);
  for (auto& [status, n] : g_stats.attack_answers)
    if (status > 0) std::printf(" %d x%d", status, n);
  std::printf(" (closed without an answer or still open at the end: %d)\n",
              g_stats.attack_answers[0] + g_stats.attack_answers[-1]);
  std::printf("service memory: peak resident %.1f MB (calm %.1f MB, attacked %.1f MB)\n", hwm / 1024.0,
              peak_calm / 1024.0, peak_attack / 1024.0);
  std::printf("fill reports stored: %zu (answered stored: %zu), wrong rows: %zu\n", rows, g_stats.stored_ids.size(),
              wrong);
  const bool latency_ok = worst_attacked_p99 < 1000;
  const bool memory_ok = hwm >= 0 && hwm < 100 * 1024;
  const bool stored_ok = wrong == 0 && rows == g_stats.stored_ids.size();
  std::printf("\ngoal: p99 of /v1/version and fill reports under attack < 1000 ms: %.1f ms, %s\n", worst_attacked_p99,
              latency_ok ? "met" : "NOT met");
  std::printf("goal: service memory < 100 MB: %.1f MB, %s\n", hwm / 1024.0, memory_ok ? "met" : "NOT met");
  std::printf("goal: nothing wrong stored: %s\n", stored_ok ? "met" : "NOT met");
  return 0;
}
