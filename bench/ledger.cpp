// SaveState and LoadState on large ledgers, next to the floor: writing and
// fsyncing the same bytes raw. Prints its figures; asserts nothing.
//
//   bench_ledger [repeats]     (default 5; the median of the repeats is shown)
//   bench_ledger --write DIR N LOG_BYTES
//                              writes DIR/data/vq_state.json with N bets and an
//                              activity log of about LOG_BYTES (start-up bench)
//
// Runs in a fresh folder under /tmp, so the data folder lands there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "store/files.h"
#include "store/ledger.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A ledger of `n` single bets shaped like real ones (mixed engines, modes,
// results, titles of market length) plus a handful of parlays.
void Fill(vq::Bot& bot, int n) {
  for (int i = 0; i < n; ++i) {
    vq::Bet b;
    b.engine = i % 3 == 0 ? "CRYPTO" : (i % 3 == 1 ? "FAVORITES" : "CLOSER");
    b.mode = i % 5 == 0 ? "live" : "paper";
    b.title = i % 3 == 0 ? "Bitcoin Up or Down - March 7, 9:15PM-9:30PM ET"
                         : "Los Angeles Lakers vs. Boston Celtics";
    b.pick = i % 2 ? "Up" : "Lakers";
    b.result = i % 7 == 0 ? "" : (i % 2 ? "WIN" : "LOSS");
    b.long_side = i % 2 == 0;
    b.price = 0.80 + (i % 19) / 100.0;
    b.filled = 1 + i % 23;
    b.cost = std::round(b.price * b.filled * 100) / 100;
    b.fee = std::round(b.cost * 0.01 * 100) / 100;
    b.pnl = b.result == "WIN" ? std::round((b.filled - b.cost) * 100) / 100
                              : (b.result == "LOSS" ? -b.cost : 0);
    b.ts = 1709000000.0 + i * 61.25;
    b.end = i % 3 == 0 ? b.ts + 900 : 0;
    char slug[64];
    std::snprintf(slug, sizeof slug, "market-%07d-%s", i, i % 3 == 0 ? "btc-updown" : "nba-lal-bos");
    bot.bets[slug] = b;
  }
  for (int i = 0; i < 20; ++i) {
    vq::Parlay p;
    p.id = "combo-" + std::to_string(i);
    p.legs = {{"nba-a-" + std::to_string(i), "Team A", true, 0.81, 1},
              {"nba-b-" + std::to_string(i), "Team B", false, 0.77, 0}};
    p.price = 0.62;
    p.filled = 8;
    p.cost = 4.96;
    p.ts = 1709000500 + i;
    bot.parlays[p.id] = p;
  }
  bot.day = "2024-03-07";
  bot.paper_cash = 487.5;
}

// Write and fsync `text` to `path` in place, then fsync the folder: the least
// any durable save of these bytes costs.
void RawWrite(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  int dfd = ::open("data", O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// A program folder's data as a long-running user's would be: a large ledger
// and a long activity log.
int WriteData(const std::string& dir, int n, long log_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/data", ec);
  if (ec || ::chdir(dir.c_str()) != 0) {
    std::perror("data folder");
    return 1;
  }
  vq::KeyStore keys;
  vq::Settings settings;
  auto bot = std::make_unique<vq::Bot>(keys, settings);
  Fill(*bot, n);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    vq::SaveState(*bot);
  }
  std::string log;
  for (long i = 0; static_cast<long>(log.size()) < log_bytes; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "03-%02ld %02ld:%02ld:%02ld BOUGHT [FAVORITES] market-%07ld-nba-lal-bos Lakers 11 @ 88c "
                  "cost $9.68\n",
                  1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60, i);
    log += line;
  }
  FILE* f = std::fopen("data/vq_log.txt", "wb");
  if (!f || std::fwrite(log.data(), 1, log.size(), f) != log.size() || std::fclose(f) != 0) {
    std::perror("activity log");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--write")
    return WriteData(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/vqbench-XXXXXX";
  if (!mkdtemp(tmpl) || ::chdir(tmpl) != 0) {
    std::perror("bench folder");
    return 1;
  }

  std::printf("%-8s %12s %9s %9s %9s %9s %10s %9s %9s %9s\n", "bets", "file bytes", "cold ms", "text ms",
              "save ms", "raw ms", "save/raw", "lock ms", "load ms", "bytes/bet");
  for (int n : {1000, 10000, 100000}) {
    vq::KeyStore keys;
    vq::Settings settings;
    auto bot = std::make_unique<vq::Bot>(keys, settings);
    Fill(*bot, n);

    std::vector<double> text_ms, save_ms, raw_ms, lock_ms, load_ms, ratio;
    size_t bytes = 0;
    const double cold_ms = [&] {
      auto t0 = Clock::now();
      vq::StateText(*bot);  // the first save after start writes every bet's text
      return Ms(Clock::now() - t0);
    }();
    for (int r = 0; r < repeats; ++r) {
      // What a trading save follows: one bet settled and one bought.
      auto settled = std::next(bot->bets.begin(), r * 7 % n);
      settled->second.result = "WIN";
      settled->second.pnl = std::round((settled->second.filled - settled->second.cost) * 100) / 100;
      vq::Bet bought = bot->bets.begin()->second;
      bought.result.clear();
      bought.ts += 1e6 + r;
      bot->bets["market-new-" + std::to_string(r)] = bought;

      auto t0 = Clock::now();
      std::string text = vq::StateText(*bot);
      auto t1 = Clock::now();

      // A save as the trading paths make it. Another thread asks for
      // state_lock the moment the save has it, as the window's snapshot
      // would: the time until it gets it is how long the save holds the lock.
      std::atomic<bool> asking{false};
      Clock::time_point locked_at, granted_at;
      std::thread other([&] {
        while (!asking.load()) std::this_thread::yield();
        std::lock_guard<std::mutex> g(bot->state_lock);
        granted_at = Clock::now();
      });
      auto t2 = Clock::now();
      {
        std::unique_lock<std::mutex> g(bot->state_lock);
        locked_at = Clock::now();
        asking = true;
        vq::SaveStateAndUnlock(*bot, g);
      }
      auto t3 = Clock::now();
      other.join();

      RawWrite("data/raw.json", text);
      auto t4 = Clock::now();
      auto fresh = std::make_unique<vq::Bot>(keys, settings);
      auto t5 = Clock::now();
      {
        std::lock_guard<std::mutex> g(fresh->state_lock);
        vq::LoadState(*fresh);
      }
      auto t6 = Clock::now();
      if (fresh->bets.size() != bot->bets.size()) std::printf("  (reload lost bets!)\n");
      bytes = text.size();
      text_ms.push_back(Ms(t1 - t0));
      save_ms.push_back(Ms(t3 - t2));
      lock_ms.push_back(Ms(granted_at - locked_at));
      raw_ms.push_back(Ms(t4 - t3));
      ratio.push_back(Ms(t3 - t2) / Ms(t4 - t3));
      load_ms.push_back(Ms(t6 - t5));
    }
    std::printf("%-8d %12zu %9.1f %9.1f %9.1f %9.1f %10.2f %9.2f %9.1f %9.0f\n", n, bytes, cold_ms, Median(text_ms),
                Median(save_ms), Median(raw_ms), Median(ratio), Median(lock_ms), Median(load_ms),
                static_cast<double>(bytes) / n);
  }
  std::printf("save = SaveStateAndUnlock as a purchase makes it (text under state_lock, then write, "
              "fsync, rename, fsync folder); raw = write + fsync of the same bytes in place + fsync "
              "folder; lock = state_lock held by the save, as another thread waiting for it sees it; "
              "text = StateText alone after one bet settled and one bought; cold = the first StateText "
              "after start, which writes every bet; medians of %d\n",
              repeats);

  std::error_code ec;
  std::filesystem::current_path("/tmp", ec);
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
