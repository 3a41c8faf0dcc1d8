// The replay's run: the three loops' iterations on one thread, in the order of
// their virtual wake-up times, with the program's own steps.
//
// When every loop waits, the clock jumps to the earliest wake-up; a loop's
// next wake-up is its pauses after the end of its iteration, as in the
// program. Running the iterations one at a time (never two at once) makes the
// outcome depend only on the recording, the rules and the amounts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <mutex>

#include "app/bot.h"
#include "app/settlement.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "replay/replay.h"
#include "store/equity.h"
#include "store/intents.h"
#include "store/ledger.h"

namespace vq::replay {

namespace {

// How long after its end a market's outcome is expected in the recording.
constexpr double kOutcomeGraceSeconds = 600;

Json g_rules_doc;         // --rules: installed at the first rules step, never refreshed
bool g_plain_rules = false;

// The sports loop's rules step: due as in the program (never installed, or
// kRulesRefreshSeconds since the last install), answered from the recording.
void ReplayRefreshRules(Bot& bot) {
  std::string box, plain;
  if (CurrentFeed().passes) {
    // Rules are installed exactly where the live pass received them.
    if (!NextRulesBox(box) || !OpenRulesBox(box, plain)) return;
    Json doc = Json::parse(plain, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) InstallRules(bot, std::move(doc));
    return;
  }
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    if (bot.rules_loaded && (g_plain_rules || WallNow() - bot.rules_loaded_at < kRulesRefreshSeconds)) return;
  }
  if (g_plain_rules) {
    InstallRules(bot, g_rules_doc);
    return;
  }
  if (!NextRulesBox(box) || !OpenRulesBox(box, plain)) return;
  Json doc = Json::parse(plain, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) InstallRules(bot, std::move(doc));
}

void NoLiveBalance(Bot&) {}

double Equity(Bot& bot) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  return vq::Equity(bot, "paper");
}

// Each engine's realised profit now; a result seen for the first time is
// noted in `settled` at `t`.
std::map<std::string, double> Realised(Bot& bot, double t, std::map<std::string, double>& settled) {
  std::map<std::string, double> out;
  std::lock_guard<std::mutex> g(bot.state_lock);
  for (const auto& [slug, b] : bot.bets)
    if (b.filled > 0 && b.mode == "paper" && !b.result.empty()) {
      out[b.engine] += b.pnl;
      settled.emplace(slug, t);
    }
  return out;
}

}  // namespace

void UsePlainRules(const Json& doc) {
  g_rules_doc = doc;
  g_plain_rules = true;
}

RunResult Run(const Options& options, Bot& bot) {
  RunResult result;
  const auto wall0 = std::chrono::steady_clock::now();
  Steps().refresh_rules = ReplayRefreshRules;
  Steps().refresh_live_balance = NoLiveBalance;

  struct Task {
    long long due_ms;
    // At the same time: crypto, account, then sports. The program starts the
    // three together, and the crypto loop's first pass comes before the sports
    // loop has the rules (it waits a pause for them), which the replay keeps:
    // the crypto passes then fall where the live run's did.
    int order;
    void (*iterate)(Bot&);
    int pauses;
  };
  Task tasks[3] = {{VirtualNowMs(), 2, CountedSportsIteration, kSportsPauses},
                   {VirtualNowMs(), 0, CountedCryptoIteration, kCryptoPauses},
                   {VirtualNowMs(), 1, AccountIteration, kAccountPauses}};
  result.start_s = VirtualNowMs() / 1000.0;

  double last_balance = -1;
  std::map<std::string, double> last_realised;
  // The balance and the results change only with the ledger, and every change
  // of the ledger is numbered by its save: a pass that saved nothing is passed over.
  uint64_t noted_seq = 0;
  bool noted = false;
  auto note = [&] {
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      if (noted && bot.save_seq == noted_seq) return;
      noted = true;
      noted_seq = bot.save_seq;
    }
    // A pass can begin a little before the one replayed before it ended.
    const double t = std::max(VirtualNowMs() / 1000.0, result.curve.empty() ? 0.0 : result.curve.back().t);
    const double balance = Equity(bot);
    if (balance != last_balance) {
      result.curve.push_back(CurvePoint{t, balance});
      last_balance = balance;
    }
    for (const auto& [engine, pnl] : Realised(bot, t, result.settled)) {
      auto it = last_realised.find(engine);
      if (it == last_realised.end() || it->second != pnl) {
        result.realised[engine].emplace_back(t, pnl);
        last_realised[engine] = pnl;
      }
    }
  };
  note();

  Feed& feed = CurrentFeed();
  LoopKind loop;
  while (feed.passes && NextPass(loop)) {
    switch (loop) {
      case LoopKind::kSports: CountedSportsIteration(bot); break;
      case LoopKind::kCrypto: CountedCryptoIteration(bot); break;
      case LoopKind::kAccount: AccountIteration(bot); break;
    }
    note();
  }
  EndPass();
  for (; !feed.passes;) {
    Task* next = &tasks[0];
    for (Task& t : tasks)
      if (t.due_ms < next->due_ms || (t.due_ms == next->due_ms && t.order < next->order)) next = &t;
    SetVirtualNowMs(next->due_ms);
    AdvanceFeed(VirtualNowMs());
    // The recording is over once every line is read and the clock has passed
    // the last one: a pass after it would only see answers the live run had
    // left behind.
    if (feed.exhausted && VirtualNowMs() > feed.read_ms) break;
    if (options.trace)
      std::fprintf(stderr, "%lld.%03lld iteration %d\n", VirtualNowMs() / 1000, VirtualNowMs() % 1000, next->order);
    next->iterate(bot);
    next->due_ms = VirtualNowMs() + next->pauses * 1000LL;
    note();
  }

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    SaveState(bot);
    // What stays open although its market ended well before the recording:
    // a recording that holds no outcome for it (one from an older build, which
    // read only the outcomes of its own bets) cannot settle it.
    for (const auto& [slug, b] : bot.bets)
      if (b.filled > 0 && b.mode == "paper" && b.result.empty() && !RecordedOutcome(slug)) {
        // When the market's end is not known (games), its book's last answer
        // stands for it: books are read while a market trades.
        const double ended = std::max(b.end, LastBookMs(slug) / 1000.0);
        if ((ended + kOutcomeGraceSeconds) * 1000 < feed.read_ms) result.unsettleable.insert(slug);
      }
  }
  result.end_s = VirtualNowMs() / 1000.0;
  result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return result;
}

}  // namespace vq::replay
