#include "ui/snapshot.h"

#include <mutex>

#include "app/bot.h"
#include "store/equity.h"

namespace vq {

namespace {
// Counts a settled result into `st`; false when the record is still open.
// Results other than WIN and LOSS (VOID) change no counter.
bool CountSettled(EngineStats& st, const std::string& result, double pnl) {
  if (result == "WIN") {
    ++st.wins;
    st.pnl += pnl;
    return true;
  }
  if (result == "LOSS") {
    ++st.losses;
    st.pnl += pnl;
    return true;
  }
  return !result.empty();
}
}  // namespace

ViewSnapshot TakeSnapshot(Bot& bot) {
  ViewSnapshot s;
  // CurrentMode reads the settings and the key store, which have their own
  // synchronisation: computed before state_lock is taken.
  s.mode = bot.CurrentMode();

  std::lock_guard<std::mutex> g(bot.state_lock);
  s.rules_status = bot.rules_status;
  s.cash = (s.mode == "paper") ? bot.paper_cash : bot.live_balance;
  s.equity = Equity(bot, s.mode);
  s.today_pnl = (s.mode == "live") ? bot.day_live : bot.day_paper;
  s.rules_loaded = bot.rules_loaded;

  auto count = [&s](const Mode& mode, const std::string& engine, const std::string& result) {
    LedgerCount& c = s.ledger_counts[{mode, engine}];
    if (result.empty()) ++c.open;
    else if (result == "WIN") ++c.won;
    else if (result == "LOSS") ++c.lost;
    else ++c.voided;
  };
  for (const auto& [slug, b] : bot.bets) {
    if (b.filled > 0) count(b.mode, b.engine, b.result);
    if (b.mode != s.mode || !(b.filled > 0)) continue;  // other mode, or a no-fill marker
    EngineStats& st = s.engines[b.engine];
    if (CountSettled(st, b.result, b.pnl)) continue;
    ++st.open;
    s.open_bets.push_back(OpenBetRow{b.engine, slug, b.title, b.pick, b.price, b.filled, b.cost});
  }

  for (const auto& [id, p] : bot.parlays)
    if (p.filled > 0) count("live", "PARLAY", p.result);
  // Parlays exist only with real money.
  if (s.mode == "live") {
    for (const auto& [id, p] : bot.parlays) {
      if (!(p.filled > 0)) continue;
      EngineStats& st = s.engines["PARLAY"];
      // A parlay counts as open with any result but WIN and LOSS.
      if ((p.result == "WIN" || p.result == "LOSS") && CountSettled(st, p.result, p.pnl)) continue;
      ++st.open;
      std::string title;
      for (size_t i = 0; i < p.legs.size(); ++i) {
        if (i) title += " + ";
        title += p.legs[i].name;
      }
      s.open_bets.push_back(OpenBetRow{"PARLAY", "", std::move(title), std::to_string(p.legs.size()) + " legs",
                                       p.price, p.filled, p.cost});
    }
  }

  s.games = bot.games;
  s.crypto_rows = bot.crypto_rows;
  const size_t n = bot.log_tail.size();
  const size_t from = n > kSnapshotLogLines ? n - kSnapshotLogLines : 0;
  s.log_tail.assign(bot.log_tail.begin() + static_cast<std::ptrdiff_t>(from), bot.log_tail.end());
  return s;
}

EngineStats StatsOf(const ViewSnapshot& snap, const std::string& engine) {
  auto it = snap.engines.find(engine);
  return it == snap.engines.end() ? EngineStats{} : it->second;
}

}  // namespace vq
