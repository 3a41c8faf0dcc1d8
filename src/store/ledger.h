// Ledger records (Bet, Parlay, Leg) and the state file vq_state.json.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/common.h"

namespace vq {

struct Bot;

struct Bet {
  std::string engine;   // "CRYPTO", "FAVORITES" or "CLOSER"
  std::string mode;     // "live" or "paper" at purchase
  std::string title;    // market title as shown
  std::string pick;     // label of the side bought
  std::string result;   // empty while open; "WIN", "LOSS" or "VOID"
  bool long_side = true;  // `long`: true holds the long side
  double price = 0;     // price paid per share, fraction of a dollar
  double filled = 0;    // shares obtained; 0 marks a no-fill attempt
  double cost = 0;      // dollars paid, fee included, rounded to cents
  double fee = 0;       // fee part of cost, rounded to cents
  double pnl = 0;       // realised profit; 0 while open
  double ts = 0;        // Unix seconds of the purchase
  double end = 0;       // Unix seconds the market's window ends (0: check at once)
  double retry_at = 0;  // memory only: no-fill marker blocks the slug until then
};

struct Leg {
  std::string slug;     // the game's market slug
  std::string name;     // picked team
  bool long_side = true;  // `long`
  double price = 0;     // price of the side when quoted
  int won = -1;         // -1 unknown, 1 won, 0 lost
};

struct Parlay {
  std::string id;       // == key in Bot::parlays; not written as a member
  std::string result;   // empty, "WIN" or "LOSS"
  std::vector<Leg> legs;
  double price = 0;
  double filled = 0;
  double cost = 0;
  double pnl = 0;
  double ts = 0;
};

// The state text of each bet as last written, beside a copy of the bet it was
// written from: a save writes only the bets that changed since the previous
// one and reuses the rest (a long ledger is almost all settled bets). Kept in
// the same order as Bot::bets. Guarded by state_lock.
struct BetTextCache {
  struct Entry {
    Bet bet;
    std::string text;  // `"slug":{...}` exactly as the state file holds it
  };
  std::map<std::string, Entry> entries;
  size_t last_size = 0;  // length of the last state text, to size the next
};

// Path of vq_state.json (inside DataDir()).
std::string StatePath();

// The compact state-file text for the bot's current ledger. Caller holds state_lock.
std::string StateText(const Bot& bot);

// Writes a state text numbered `seq` (numbers come from Bot::save_seq, under
// state_lock, as the text is built) unless a newer one is already on disk.
// Takes save_lock. True when this text, or a newer one, is on disk.
bool WriteStateText(Bot& bot, const std::string& text, uint64_t seq);

// Caller holds state_lock. A file that fails to load part-way keeps what was
// read and is copied aside; the copy's file name is returned (empty when
// nothing was damaged) so the caller can log it once the lock is released.
std::string LoadState(Bot& bot);
// Reads a state text into the Bot as LoadState does, without keeping a copy
// of a damaged text (for readers that must change nothing). False when the
// text did not load whole; what was read before the failure stays.
bool LoadStateText(Bot& bot, const std::string& text);
// Writes the state file with state_lock held throughout (start-up, shutdown,
// tests). True when this state, or a newer one, is on disk.
bool SaveState(Bot& bot);
// The save of the trading paths: builds the text under the held state_lock
// (one consistent moment of the ledger), releases the lock, then writes and
// flushes the file, so a long ledger or a slow disk never holds up the window
// or the other loops. True when this state, or a newer one, is on disk.
bool SaveStateAndUnlock(Bot& bot, std::unique_lock<std::mutex>& held);

// Takes state_lock itself. Also true while a live order for the slug has an
// open intent (its outcome is not known yet).
bool HasActiveBet(Bot& bot, const std::string& slug);

}  // namespace vq
