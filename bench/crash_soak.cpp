// Soak mode of the crash harness: the trading program in live mode against
// velquor-sandbox, killed and restarted for as long as asked, with the fault
// storm on (orders slowed at the exchange, answers held after fills). Prints
// its figures as it goes and at the end; asserts nothing.
//
//   bench_crash_soak [--minutes M] [--seed N] [--no-intents] [--report-every K] [--life S] [--windowless]
//
// Defaults: 10 minutes, seed 1, the intent record on, a line every 10 kills,
// random kills up to 4 s after a start (2.5 s windowless; --life: longer lives
// show memory and descriptors of a program that has been trading for a while).
// Every line: time, kills (after a fill), starts, the program's resident
// memory and open descriptors just before the last kill, and the checks of
// that moment (filled orders, lost fills, double buys, other faults, shares
// still pending on an open intent). The program is the velquor executable
// with its window on a private X server (the services on the fixed loopback
// ports of a sandbox build: nothing else may use them meanwhile), or with
// --windowless crash_bot, the same core without the window. Run from the
// build folder (it starts the programs from there).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/crash_harness.h"
#include "support/test_util.h"

int main(int argc, char** argv) {
  double minutes = 10;
  int every = 10;
  bool real = true;
  vqtest::CrashOptions o;
  o.kills = 0;
  double life = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) minutes = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) o.seed = static_cast<unsigned>(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--report-every") && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--life") && i + 1 < argc) life = std::max(0.3, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--no-intents")) o.intents = false;
    else if (!std::strcmp(argv[i], "--windowless")) real = false;
    else {
      std::fprintf(stderr, "usage: bench_crash_soak [--minutes M] [--seed N] [--no-intents] [--report-every K] "
                           "[--life S] [--windowless]\n");
      return 2;
    }
  }
  o.max_seconds = minutes * 60;

  vqtest::TempDir tmp;
  vqtest::CrashHarness h;
  // The real program's start-up takes a part of each life.
  o.random_max_s = life > 0 ? life : (real ? 4 : 2.5);
  if (real) o.random_min_s = std::min(0.3, o.random_max_s);
  if (!h.Setup(tmp.path(), real)) {
    std::fprintf(stderr, "could not start velquor-sandbox and velquor-vendor (run from the build folder)\n");
    return 1;
  }
  std::printf("soak: %s, %.1f minutes, seed %u, intent record %s\n", real ? "velquor" : "crash_bot", minutes,
              o.seed, o.intents ? "on" : "off");
  std::printf("%8s %6s %5s %6s %8s %4s %7s %5s %7s %6s %7s\n", "seconds", "kills", "held", "starts", "rss_kB",
              "fds", "filled", "lost", "double", "other", "pending");
  auto line = [](const vqtest::CrashFigures& f, const vqtest::CrashFigures& now) {
    const vqtest::CrashSample s = f.samples.empty() ? vqtest::CrashSample{} : f.samples.back();
    std::printf("%8.1f %6d %5d %6d %8ld %4d %7d %5d %7d %6d %7d\n", s.at_s, f.kills, f.held_kills, f.starts,
                s.rss_kb, s.fds, now.filled_orders, now.lost_fills, now.double_buys, now.other_faults,
                now.pending);
    std::fflush(stdout);
  };
  const vqtest::CrashFigures f = h.Run(o, [&](const vqtest::CrashFigures& f) {
    if (f.kills % every != 0) return;
    vqtest::CrashFigures now;
    h.Check(now, true);
    line(f, now);
  });
  std::printf("final (after a clean stop):\n");
  line(f, f);
  long rss_min = 0, rss_max = 0;
  int fd_min = 0, fd_max = 0;
  for (const vqtest::CrashSample& s : f.samples) {
    rss_min = rss_min == 0 ? s.rss_kb : std::min(rss_min, s.rss_kb);
    rss_max = std::max(rss_max, s.rss_kb);
    fd_min = fd_min == 0 ? s.fds : std::min(fd_min, s.fds);
    fd_max = std::max(fd_max, s.fds);
  }
  std::printf("kills %d (%d after a fill), purchases %d, lost fills %d, double buys %d, wrong costs %d, "
              "wrong profits %d, other faults %d, runs failed on their own %d\n",
              f.kills, f.held_kills, f.filled_orders, f.lost_fills, f.double_buys, f.wrong_costs, f.wrong_profits,
              f.other_faults, f.run_failures);
  std::printf("resident memory %ld..%ld kB, open descriptors %d..%d\n", rss_min, rss_max, fd_min, fd_max);
  for (const std::string& p : f.problems) std::printf("  %s\n", p.c_str());
  h.Teardown();
  return 0;
}
