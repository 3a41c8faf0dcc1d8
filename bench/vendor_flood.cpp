// The maker's service held open by a crowd, on loopback: about 2,000 open
// connections (most silent, some trickling a header line a second, some
// reading a release download at 1 KiB a second, each of those from its own
// 127.x address), every one opened again as soon as the service closes it,
// beside 200 ordinary clients (half asking /v1/version, half sending fill
// reports, keep-alive, a pause of 0.25 to 0.75 s) and one 256 MiB download
// read as fast as loopback goes. A calm phase first gives the same figures
// without the crowd. Prints the latency percentiles, the failed requests, the
// download's speed and the service's peak memory against the goals: p99 of
// /v1/version under 50 ms and of fill reports under 100 ms, no ordinary
// request failing, memory under 100 MB, the download at full speed.
//
//   bench_vendor_flood [--vendor PROGRAM] [--calm S] [--attack S] [--crowd N]
//
// Defaults: the velquor-vendor of the build folder, 8 s calm, 20 s
// attacked, a crowd of 2000 (300 of them trickling or reading slowly).
// Run from the build folder; a release build gives the service's figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process_util.h"
#include "support/test_util.h"
#include "support/vendor_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_port = 0;
const std::string kQuery = std::string("?p=velquor&m=") + vqtest::kTestMachine;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// A socket to the service from `source` (an address of 127.0.0.0/8);
// blocking unless told otherwise. -1 on failure.
int Open(const std::string& source, bool nonblocking, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Closed with a reset: no TIME_WAIT piles up on the machine's ports.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(g_port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One answer read whole from a blocking socket: its status, 0 when none.
int ReadAnswer(int fd, std::string& buf, uint64_t* body_bytes = nullptr) {
  char tmp[1 << 20];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  uint64_t length = 0;
  const size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
  if (body_bytes) *body_bytes = length;
  uint64_t left = length;
  const size_t first = std::min<uint64_t>(left, buf.size());
  buf.erase(0, first);
  left -= first;
  while (left > 0) {
    ssize_t n = recv(fd, tmp, std::min<uint64_t>(left, sizeof tmp), 0);
    if (n <= 0) return 0;
    left -= static_cast<uint64_t>(n);
  }
  return status;
}

std::string Address(int block, int i) {
  return "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

//-----------------------------------------------------------------------------
// Ordinary clients
//-----------------------------------------------------------------------------

struct Figures {
  std::mutex lock;
  std::vector<double> version_ms[2], fill_ms[2];
  long failed[2] = {0, 0};
};

std::atomic<int> g_phase{0};  // 0 calm, 1 attacked, 2 over

void Ordinary(int index, bool fills, Figures& f) {
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1);
  const std::string source = Address(fills ? 20 : 21, index);
  int fd = -1;
  std::string buf;
  long sent = 0;
  while (g_phase.load() < 2) {
    const int phase = g_phase.load();
    std::string request;
    if (fills) {
      // A machine of its own per report: the per-machine rate is not what is measured.
      char machine[33];
      std::snprintf(machine, sizeof machine, "%08x%08x%016lx", index, static_cast<unsigned>(random()), ++sent);
      std::string body = vqtest::FillReport("nba-flood-" + std::to_string(index) + "-" + std::to_string(sent));
      body.replace(body.find(vqtest::kTestMachine), 32, machine);
      request = "POST /v1/live_fill HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      request = "GET /v1/version" + kQuery + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    const auto start = Clock::now();
    int status = 0;
    // A kept-alive connection the service closed meanwhile is opened again
    // and the request sent once more, as any client does.
    for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
      if (fd < 0 || attempt > 0) {
        if (fd >= 0) close(fd);
        buf.clear();
        fd = Open(source, false);
        if (fd < 0) continue;
      }
      if (SendAll(fd, request)) status = ReadAnswer(fd, buf);
    }
    const double ms = Ms(start, Clock::now());
    {
      std::lock_guard<std::mutex> g(f.lock);
      if (status != 200) ++f.failed[phase];
      (fills ? f.fill_ms : f.version_ms)[phase].push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 500));
  }
  if (fd >= 0) close(fd);
}

// One download of the release read as fast as it comes: MB/s, 0 on failure.
double Download(const std::string& source) {
  const int fd = Open(source, false);
  if (fd < 0) return 0;
  std::string buf;
  const auto start = Clock::now();
  uint64_t bytes = 0;
  const int status = SendAll(fd, "GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: x\r\n\r\n")
                         ? ReadAnswer(fd, buf, &bytes)
                         : 0;
  const double s = Ms(start, Clock::now()) / 1000;
  close(fd);
  return status == 200 && s > 0 ? bytes / 1e6 / s : 0;
}

//-----------------------------------------------------------------------------
// The crowd
//-----------------------------------------------------------------------------

struct Crowd {
  enum Kind { kSilent, kTrickle, kSlowReader };
  struct Member {
    Kind kind;
    std::string source;
    int fd = -1;
    Clock::time_point next;
  };
  std::vector<Member> members;
  long reopened = 0;
  size_t most_open = 0;

  void Reopen(Member& m) {
    if (m.fd >= 0) {
      close(m.fd);
      ++reopened;
    }
    m.fd = Open(m.source, true, m.kind == kSlowReader ? 4096 : 0);
    m.next = Clock::now() + std::chrono::milliseconds(200);
    if (m.fd < 0) return;
    pollfd p{m.fd, POLLOUT, 0};
    poll(&p, 1, 1000);
    if (m.kind == kTrickle) SendAll(m.fd, "GET /v1/version" + kQuery + " HTTP/1.1\r\n");
    if (m.kind == kSlowReader) SendAll(m.fd, "GET /v1/download" + kQuery + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  void Run() {
    for (Member& m : members) Reopen(m);
    std::vector<pollfd> polls;
    char tmp[1024];
    while (g_phase.load() == 1) {
      polls.clear();
      size_t open = 0;
      for (Member& m : members) {
        polls.push_back({m.fd, static_cast<short>(m.kind == kSlowReader ? 0 : POLLIN), 0});
        if (m.fd >= 0) ++open;
      }
      most_open = std::max(most_open, open);
      poll(polls.data(), polls.size(), 100);
      const auto now = Clock::now();
      for (size_t i = 0; i < members.size(); ++i) {
        Member& m = members[i];
        if (m.fd < 0) {
          if (now >= m.next) Reopen(m);
          continue;
        }
        // Closed by the service (or an answer arrived: read and dropped).
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = recv(m.fd, tmp, sizeof tmp, 0);
          if (n <= 0) {
            Reopen(m);
            continue;
          }
        }
        if (now < m.next) continue;
        m.next = now + std::chrono::seconds(1);
        if (m.kind == kTrickle && !SendAll(m.fd, "X-Slow: 1\r\n")) Reopen(m);
        if (m.kind == kSlowReader) {
          const ssize_t n = recv(m.fd, tmp, sizeof tmp, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) Reopen(m);
        }
      }
    }
    for (Member& m : members)
      if (m.fd >= 0) close(m.fd);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  int calm_s = 8, attack_s = 20, crowd = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--vendor") program = argv[i + 1];
    else if (a == "--calm") calm_s = std::atoi(argv[i + 1]);
    else if (a == "--attack") attack_s = std::atoi(argv[i + 1]);
    else if (a == "--crowd") crowd = std::atoi(argv[i + 1]);
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  vqtest::TempDir tmp;
  vqtest::VendorRun vendor;
  vendor.program = program;
  if (!vendor.Start(tmp / "vendor")) {
    std::fprintf(stderr, "the service did not start:\n%s\n", vendor.Log().c_str());
    return 1;
  }
  g_port = vendor.port();
  // A signed release of 256 MiB.
  vqtest::WriteFile(tmp / "velquor.exe", vqtest::FakeWindowsProgram(256u << 20, 9));
  int code = -1;
  const std::string built = program.empty() ? vqtest::BuiltProgram("velquor-vendor") : program;
  vqtest::RunCapture({built, "keygen", "--keys", tmp / "maker"}, {}, &code);
  vqtest::RunCapture({built, "sign-build", "11", tmp / "velquor.exe", "--keys", tmp / "maker", "--data", vendor.data()},
                     {}, &code, 120000);
  if (code != 0) {
    std::fprintf(stderr, "sign-build failed\n");
    return 1;
  }

  Figures f;
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) clients.emplace_back(Ordinary, i, false, std::ref(f));
  for (int i = 0; i < 100; ++i) clients.emplace_back(Ordinary, i, true, std::ref(f));
  std::this_thread::sleep_for(std::chrono::seconds(calm_s / 2));
  const double calm_mb_s = Download("127.30.0.1");
  std::this_thread::sleep_for(std::chrono::seconds(calm_s - calm_s / 2));

  Crowd c;
  const int slow = crowd * 3 / 40, trickle = crowd * 3 / 40;  // 150 and 150 of 2000
  for (int i = 0; i < crowd; ++i) {
    Crowd::Member m;
    m.kind = i < slow ? Crowd::kSlowReader : i < slow + trickle ? Crowd::kTrickle : Crowd::kSilent;
    m.source = Address(m.kind == Crowd::kSlowReader ? 40 : m.kind == Crowd::kTrickle ? 41 : 42, i);
    c.members.push_back(m);
  }
  g_phase = 1;
  std::thread crowd_thread([&c] { c.Run(); });
  std::this_thread::sleep_for(std::chrono::seconds(attack_s / 2));
  const long rss_attacked = vendor.RssKib();
  const double attacked_mb_s = Download("127.30.0.2");
  std::this_thread::sleep_for(std::chrono::seconds(attack_s - attack_s / 2));
  g_phase = 2;
  crowd_thread.join();
  for (auto& t : clients) t.join();
  const long peak = vendor.PeakRssKib();
  vendor.Stop();

  std::printf("velquor-vendor under a crowd of %d connections (%d silent, %d trickling, %d reading downloads at "
              "1 KiB/s), 200 ordinary clients\n",
              crowd, crowd - slow - trickle, trickle, slow);
  std::printf("%-28s %12s %12s   %s\n", "", "calm", "crowded", "goal (crowded)");
  std::printf("%-28s %9.1f ms %9.1f ms\n", "/v1/version p50", Percentile(f.version_ms[0], 0.5),
              Percentile(f.version_ms[1], 0.5));
  std::printf("%-28s %9.1f ms %9.1f ms   under 50 ms\n", "/v1/version p99", Percentile(f.version_ms[0], 0.99),
              Percentile(f.version_ms[1], 0.99));
  std::printf("%-28s %9.1f ms %9.1f ms\n", "fill report p50", Percentile(f.fill_ms[0], 0.5),
              Percentile(f.fill_ms[1], 0.5));
  std::printf("%-28s %9.1f ms %9.1f ms   under 100 ms\n", "fill report p99", Percentile(f.fill_ms[0], 0.99),
              Percentile(f.fill_ms[1], 0.99));
  std::printf("%-28s %12zu %12zu\n", "ordinary requests",
              f.version_ms[0].size() + f.fill_ms[0].size(), f.version_ms[1].size() + f.fill_ms[1].size());
  std::printf("%-28s %12ld %12ld   none\n", "ordinary requests failed", f.failed[0], f.failed[1]);
  std::printf("%-28s %7.0f MB/s %7.0f MB/s   as calm\n", "256 MiB download", calm_mb_s, attacked_mb_s);
  std::printf("%-28s %12s %12zu\n", "crowd connections open, most", "", c.most_open);
  std::printf("%-28s %12s %12ld\n", "crowd connections reopened", "", c.reopened);
  std::printf("%-28s %12s %9.1f MB   under 100 MB (peak %.1f MB)\n", "service memory while crowded", "",
              rss_attacked / 1024.0, peak / 1024.0);
  return 0;
}
