// The view snapshot: the UI thread's own copy of what the pages show, taken
// from the Bot under state_lock at most twice a second. No UI-library include,
// so the copy is tested (and run under the thread sanitizer) without a window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"
#include "engines/rows.h"

namespace vq {

struct Bot;

// Record of one engine in the shown mode.
struct EngineStats {
  int32_t wins = 0;    // settled "WIN" bets
  int32_t losses = 0;  // settled "LOSS" bets
  int32_t open = 0;    // filled bets without a result
  double pnl = 0;      // dollars: profit of the counted settled bets
};

// One open bet or parlay of the shown mode.
struct OpenBetRow {
  std::string engine;  // engine name; "PARLAY" for a parlay
  std::string slug;    // market slug; empty for a parlay
  std::string title;   // market title; a parlay's leg names joined by " + "
  std::string pick;    // side bought; "<n> legs" for a parlay
  double price = 0;    // fraction of a dollar per share
  double filled = 0;   // shares
  double cost = 0;     // dollars
};

// Bets of one engine in one mode, settled or not (both modes, for the
// operator's counters; the pages show the shown mode's EngineStats).
struct LedgerCount {
  int32_t open = 0;    // filled, no result yet
  int32_t won = 0;     // "WIN"
  int32_t lost = 0;    // "LOSS"
  int32_t voided = 0;  // any other result ("VOID")
};

struct ViewSnapshot {
  Mode mode = "paper";                         // CurrentMode at the copy
  std::string rules_status;                    // status line of the trading rules
  double cash = -1.0;                          // paper_cash, or live_balance (-1: never read)
  double equity = 0;                           // Equity of `mode`, dollars
  double today_pnl = 0;                        // day_live or day_paper, dollars
  bool rules_loaded = false;                   // a rules document is installed
  std::map<std::string, EngineStats> engines;  // by engine name
  std::vector<OpenBetRow> open_bets;           // single bets in slug order, then parlays
  std::vector<GameRow> games;                  // live games board, in scan order
  std::vector<CryptoRow> crypto_rows;          // crypto table
  std::vector<std::string> log_tail;           // newest 120 activity lines, oldest first
  std::map<std::pair<Mode, std::string>, LedgerCount> ledger_counts;  // by (mode, engine), both modes
};

// Number of activity lines a snapshot keeps.
inline constexpr size_t kSnapshotLogLines = 120;

// Copies the pages' data out of the Bot. Takes state_lock itself (the caller
// must not hold it) and holds it only for the copy.
ViewSnapshot TakeSnapshot(Bot& bot);

// The stats of an engine, zeros when the snapshot has none for it.
EngineStats StatsOf(const ViewSnapshot& snap, const std::string& engine);

}  // namespace vq
