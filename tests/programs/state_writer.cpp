// Child process for the state-file crash test.
//
//   state_writer <folder> texts    writes ledger_a.json and ledger_b.json (the
//                                  exact state-file texts of ledgers A and B)
//   state_writer <folder> atomic   SaveState of A, then B, then A ... forever
//   state_writer <folder> inplace  the same texts written in place (open with
//                                  truncation, write, close; no rename): the
//                                  control that a crash must be able to break
//
// In the two writing modes the program works in <folder> (so the state file is
// <folder>/data/vq_state.json) and runs until it is killed. It writes "r" to
// standard output when its ledgers are built and the loop begins, and "s" after
// every completed save, so the test can time its kills and measure a save. It
// starts with A or B by the parity of its process id, so both appear.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/bot.h"
#include "store/files.h"
#include "store/ledger.h"

namespace {

// Fills the ledger of variant 0 (A) or 1 (B): enough bets that a save is written
// in several pieces, and different figures so the two texts differ all through.
void MakeLedger(vq::Bot& bot, int variant) {
  const int bets = variant == 0 ? 80 : 100;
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: state_writer <folder> texts|atomic|inplace\n");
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
  if (mode != "atomic" && mode != "inplace") return 2;

  std::string texts[2];
  if (mode == "inplace") {
    texts[0] = vq::StateText(*a);
    texts[1] = vq::StateText(*b);
  }
  const std::string state_path = vq::StatePath();
  WriteAll(1, "r", 1);
  for (unsigned long n = static_cast<unsigned long>(::getpid()) & 1;; ++n) {
    vq::Bot& bot = *ledgers[n % 2];
    if (mode == "atomic") {
      std::lock_guard<std::mutex> g(bot.state_lock);
      vq::SaveState(bot);
    } else {
      WriteInPlace(state_path, texts[n % 2]);
    }
    WriteAll(1, "s", 1);
  }
}
