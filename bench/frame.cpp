// The window's costs on the UI thread, with a full dashboard: a DrawFrame
// (median and 99th percentile of CPU time per frame), TakeSnapshot with a long
// ledger (the time the UI holds state_lock), and the equity reload of a year
// of points (first load, a reload after one appended line, and a whole-file
// read for comparison). Prints its figures; asserts nothing.
//
//   bench_frame [frames]     (default 2000)
//
// Runs in a fresh folder under /tmp, so the data folder lands there.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/bot.h"
#include "store/files.h"
#include "support/ui_harness.h"
#include "ui/equity_chart.h"
#include "ui/frame.h"
#include "ui/snapshot.h"

namespace {

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

vq::Bet SomeBet(int i, const std::string& mode, const std::string& result) {
  vq::Bet b;
  b.engine = i % 3 == 0 ? "CRYPTO" : (i % 3 == 1 ? "FAVORITES" : "CLOSER");
  b.mode = mode;
  b.title = "Los Angeles Lakers vs. Boston Celtics " + std::to_string(i);
  b.pick = "Lakers";
  b.result = result;
  b.price = 0.85;
  b.filled = 10 + i % 5;
  b.cost = 9.0 + (i % 100) / 100.0;
  b.pnl = result == "WIN" ? 1.2 : (result == "LOSS" ? -9.0 : 0);
  return b;
}

// The dashboard at its busiest: 40 games, 8 crypto rows, 60 open bets,
// 120 log lines, 2000 chart points.
void FillDashboard(vq::Bot& bot) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  for (int i = 0; i < 40; ++i)
    bot.games.push_back(vq::GameRow{"nba-game-" + std::to_string(i), i % 2 ? "NBA" : "NFL",
                                    "Los Angeles Lakers vs. Boston Celtics", "Q3", "Los Angeles Lakers",
                                    0.5 + (i % 50) / 100.0, 30});
  for (int i = 0; i < 8; ++i)
    bot.crypto_rows.push_back(vq::CryptoRow{i % 2 ? "BTC" : "XRP", i < 4 ? "15m" : "1h", i % 3 ? "" : "UP",
                                            4.5 + i, 0.93, 0.08});
  for (int i = 0; i < 60; ++i) bot.bets["nba-game-" + std::to_string(i)] = SomeBet(i, "paper", "");
  for (int i = 0; i < 300; ++i) bot.bets["old-" + std::to_string(i)] = SomeBet(i, "paper", i % 4 ? "WIN" : "LOSS");
  for (int i = 0; i < 120; ++i)
    bot.log_tail.push_back("12-15 10:00:00 PAPER FAVORITES BOUGHT Los Angeles Lakers vs. Boston Celtics [Lakers] 11 @ "
                           "84c cost $9.38 " +
                           std::to_string(i));
  std::ofstream eq(vq::DataDir() + "/vq_equity_paper.csv");
  for (int i = 0; i < 2000; ++i) eq << 1765731234 + 120 * i << ',' << 500 + 30 * std::sin(i / 50.0) << '\n';
}

void Report(const char* what, const std::vector<double>& ms) {
  std::printf("%-58s median %8.3f ms   p99 %8.3f ms   max %8.3f ms   (n=%zu)\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.99), Percentile(ms, 1.0), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vq-bench-frame-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);

  vq::KeyStore ks;
  vq::Settings settings;
  settings.accepted = true;
  auto bot = std::make_unique<vq::Bot>(ks, settings);
  vq::ActiveBot.store(bot.get());
  FillDashboard(*bot);

  // DrawFrame: CPU time of whole frames (new frame, root panel, pages, render).
  {
    vqtest::UiHarness ui;
    for (int i = 0; i < 30; ++i) ui.Render(vq::DrawFrame);
    std::vector<double> cpu;
    for (int i = 0; i < frames; ++i) {
      const double t0 = ThreadCpuMs();
      ui.Render(vq::DrawFrame);
      cpu.push_back(ThreadCpuMs() - t0);
    }
    std::printf("dashboard: %zu games, %zu crypto rows, %zu open bets, %zu log lines, %zu chart points\n",
                vq::shown_snapshot.games.size(), vq::shown_snapshot.crypto_rows.size(),
                vq::shown_snapshot.open_bets.size(), vq::shown_snapshot.log_tail.size(), vq::equity_points.size());
    Report("DrawFrame, CPU per frame", cpu);
  }

  // TakeSnapshot with 10,000 bets: the UI's hold of state_lock is the copy.
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    for (int i = 0; i < 10000; ++i)
      bot->bets["ledger-" + std::to_string(i)] = SomeBet(i, i % 5 ? "paper" : "live", i % 7 ? "WIN" : "");
  }
  std::vector<double> snap;
  for (int i = 0; i < 200; ++i) {
    const double t0 = WallMs();
    vq::ViewSnapshot s = vq::TakeSnapshot(*bot);
    snap.push_back(WallMs() - t0);
  }
  Report("TakeSnapshot, 10,060 bets (state_lock held)", snap);

  // A year of equity points: one every 120 s.
  const std::string path = vq::DataDir() + "/vq_equity_paper.csv";
  {
    std::ofstream eq(path);
    for (int i = 0; i < 262800; ++i) eq << 1734000000 + 120 * i << ',' << 500 + 30 * std::sin(i / 500.0) << '\n';
  }
  std::printf("equity file: 262,800 lines, %.1f MB\n", fs::file_size(path) / 1e6);
  std::vector<double> first, again, whole;
  for (int i = 0; i < 20; ++i) {
    vq::ResetEquityHistory();
    double t0 = WallMs();
    vq::LoadEquityHistory();
    first.push_back(WallMs() - t0);
    {
      std::ofstream eq(path, std::ios::app);
      eq << 1800000000 + i << ",512.5\n";
    }
    t0 = WallMs();
    vq::LoadEquityHistory();
    again.push_back(WallMs() - t0);
    // What reading and parsing the whole file every 30 s would cost.
    t0 = WallMs();
    std::istringstream in(vq::ReadWholeFile(path));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      double t, v;
      n += vq::ParseEquityLine(line, &t, &v);
    }
    whole.push_back(WallMs() - t0);
    if (n < 262800) std::printf("unexpected: %zu points\n", n);
  }
  Report("LoadEquityHistory, first load (newest 2000 lines)", first);
  Report("LoadEquityHistory, reload after one appended line", again);
  Report("whole-file read and parse, for comparison", whole);

  vq::ActiveBot.store(nullptr);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
