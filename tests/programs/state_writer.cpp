// Child process for the state-file crash test.
//
//   state_writer <folder> texts          writes ledger_a.json and ledger_b.json:
//                                        the exact state-file texts of A and B
//   state_writer <folder> serve atomic   a small fork server whose workers call
//                                        SaveState with A, B, A, ... until killed
//   state_writer <folder> serve inplace  the same, but each worker writes the texts
//                                        in place (open with truncation, write,
//                                        close; no rename): the control that a
//                                        crash must be able to break
//
// The server works in <folder> (so the state file is <folder>/data/vq_state.json)
// and builds both ledgers once, so each kill costs a fork instead of a program
// start. Its conversation with the test, one line each way:
//   server: "ready <us>"   after six timed saves (the average, in microseconds)
//   test:   "g"            server forks a worker, which answers "<pid>" once running
//   test:   "w"            (after killing the worker) server reaps it, answers "d"
// End of input ends the server. Workers start with A and B in turn.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/bot.h"
#include "store/files.h"
#include "store/ledger.h"

namespace {

// Fills the ledger of variant 0 (A) or 1 (B): a few kilobytes, so a save's time
// goes mostly to the disk (the window a crash must not break) rather than to
// building the text, and different figures so the two texts differ all through.
void MakeLedger(vq::Bot& bot, int variant) {
  const int bets = variant == 0 ? 24 : 30;
  for (int i = 0; i < bets; ++i) {
    vq::Bet b;
    b.engine = i % 3 == 0 ? "CRYPTO" : (i % 3 == 1 ? "FAVORITES" : "CLOSER");
    b.mode = i % 2 ? "live" : "paper";
    b.title = "Market " + std::to_string(i) + (variant ? " — B" : " — A");
    b.pick = i % 2 ? "Up" : "Down";
    b.result = i % 4 == 0 ? "" : (i % 4 == 1 ? "WIN" : "LOSS");
    b.long_side = (i + variant) % 2 == 0;
    b.price = 0.5 + (i % 49) / 100.0;
    b.filled = 1 + i % 17 + variant;
    b.cost = 3.25 + i % 50 + variant;
    b.fee = 0.05;
    b.pnl = b.result.empty() ? 0 : (b.result == "WIN" ? 1.75 : -b.cost);
    b.ts = 1700000000.0 + i * 37 + variant;
    b.end = i % 3 == 0 ? 1700000900.0 + i : 0;
    bot.bets["slug-" + std::to_string(i)] = b;
  }
  vq::Parlay p;
  p.id = variant ? "combo-b" : "combo-a";
  p.legs.push_back({"nba-a", "Team A", true, 0.81, -1});
  p.legs.push_back({"nba-b", "Team B", false, 0.77, variant});
  p.price = 0.62;
  p.filled = 8;
  p.cost = 4.96;
  p.ts = 1700000500;
  bot.parlays[p.id] = p;
  bot.day = "2024-03-07";
  bot.day_live = variant ? -4.5 : 2.0;
  bot.day_paper = variant ? 11.0 : -1.25;
  bot.paper_cash = variant ? 612.34 : 487.5;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The unsafe way: the old content is gone the moment the file is opened.
void WriteInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (size_t off = 0; off < text.size(); off += 4096)
    WriteAll(fd, text.data() + off, std::min<size_t>(4096, text.size() - off));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: state_writer <folder> texts | serve atomic|inplace\n");
    return 2;
  }
  const std::string mode = argv[2];
  if (::chdir(argv[1]) != 0) {
    std::perror("chdir");
    return 2;
  }

  vq::KeyStore keys;
  vq::Settings settings;
  auto a = std::make_unique<vq::Bot>(keys, settings);
  auto b = std::make_unique<vq::Bot>(keys, settings);
  MakeLedger(*a, 0);
  MakeLedger(*b, 1);
  vq::Bot* ledgers[2] = {a.get(), b.get()};

  if (mode == "texts") {
    bool ok = vq::WriteFileAtomic("ledger_a.json", vq::StateText(*a)) &&
              vq::WriteFileAtomic("ledger_b.json", vq::StateText(*b));
    return ok ? 0 : 1;
  }
  if (argc != 4 || mode != "serve") return 2;
  const std::string how = argv[3];
  if (how != "atomic" && how != "inplace") return 2;
  const std::string texts[2] = {vq::StateText(*a), vq::StateText(*b)};
  const std::string state_path = vq::StatePath();

  // One save of ledger n % 2, the way the mode under test writes it.
  auto save = [&](unsigned long n) {
    if (how == "atomic") {
      vq::Bot& bot = *ledgers[n % 2];
      std::lock_guard<std::mutex> g(bot.state_lock);
      vq::SaveState(bot);
    } else {
      WriteInPlace(state_path, texts[n % 2]);
    }
  };

  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned long n = 0; n < 6; ++n) save(n);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0).count() / 6;
  std::string msg = "ready " + std::to_string(us) + "\n";
  WriteAll(1, msg.data(), msg.size());

  pid_t worker = -1;
  unsigned long workers = 0;
  for (;;) {
    char cmd;
    ssize_t r = ::read(0, &cmd, 1);
    if (r <= 0) break;
    if (cmd == 'g') {
      worker = ::fork();
      if (worker == 0) {
        // The worker announces itself once it runs at full speed: a fork first
        // pays for copying the pages it touches (a lot of them in sanitizer
        // builds), and kills before that would test nothing. Building both texts
        // once touches what a save touches, without writing anything.
        vq::StateText(*ledgers[0]);
        vq::StateText(*ledgers[1]);
        msg = std::to_string(::getpid()) + "\n";
        WriteAll(1, msg.data(), msg.size());
        for (unsigned long n = workers;; ++n) save(n);  // until SIGKILL
      }
      ++workers;
      if (worker < 0) WriteAll(1, "-1\n", 3);
    } else if (cmd == 'w') {
      if (worker > 0) ::waitpid(worker, nullptr, 0);
      worker = -1;
      WriteAll(1, "d\n", 2);
    }
  }
  if (worker > 0) {
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
  return 0;
}
