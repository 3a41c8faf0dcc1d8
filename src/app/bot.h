// The Bot: the one object that holds the program's trading state and runs the
// three worker loops (sports, crypto, account).
//
// Locks: state_lock guards every field from `rules` to `parlay_intents`; it is held
// only for memory work, building the state and intents texts (written after it
// is released) and one file delete, never across a network request. trade_lock (recursive) is held by bet execution for a whole purchase.
// Order: trade_lock before state_lock. AppendLog takes state_lock itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "engines/rows.h"
#include "exchange/key_store.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "store/settings.h"

namespace vq {

struct Bot {
  Bot(KeyStore& key_store, Settings& settings);
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;
  ~Bot();

  KeyStore& key_store;                       // the exchange API key (process-wide)
  Settings& settings;                        // the user's settings (process-wide)
  std::recursive_mutex trade_lock;           // held for one whole bet execution
  std::mutex state_lock;                     // guards rules .. parlay_intents
  // State-file writes run outside state_lock, one at a time under save_lock
  // (taken after state_lock is released, never the other way round). Every
  // state text is numbered when it is built; the newest on disk is never
  // replaced by an older one.
  std::mutex save_lock;
  uint64_t save_seq = 0;                     // state_lock: number of the last text built
  uint64_t saved_seq = 0;                    // save_lock: number of the text on disk
  mutable BetTextCache bet_texts;            // state_lock: bets' texts of the last save
  // Set before the loops start by a run that nothing else watches (a replay):
  // the trading paths only number their saves, and the run writes the state
  // file once at its end.
  bool state_at_end_only = false;
  // The intents file is written the same way, under its own lock.
  std::mutex intents_save_lock;
  uint64_t intents_seq = 0;                  // state_lock: number of the last text built
  uint64_t intents_saved_seq = 0;            // intents_save_lock: number of the text on disk
  std::atomic<bool> running{false};          // true while the loops should go on
  // How this exchange writes a short buy's "lastPx", once a fill checked
  // against the position has shown it: 0 not known yet, 1 for the side
  // bought, 2 for the long side. Values the fills when no position can be read.
  std::atomic<int> last_px_terms{0};
  std::vector<std::thread> workers;          // sports, crypto, account (Start/Stop only)

  Json rules;                                // installed rules document; null until the first
  double rules_loaded_at = 0;                // Unix seconds of the last install
  bool rules_loaded = false;                 // a rules document has been installed
  std::map<std::string, Bet> bets;           // single bets by market slug
  std::map<std::string, Parlay> parlays;     // parlays by id
  std::map<std::string, double> parlay_attempts;  // last attempt per combination, Unix seconds
  double paper_cash = 500.0;                 // paper balance, dollars
  double live_balance = -1.0;                // last exchange buying power; -1 never read
  std::string day;                           // local date "%Y-%m-%d" of the day profits
  double day_live = 0;                       // realised live profit on `day`
  double day_paper = 0;                      // realised paper profit on `day`
  std::map<std::string, Json> event_cache;   // crypto market info by event slug
  std::vector<GameRow> games;                // live games board
  std::vector<CryptoRow> crypto_rows;        // crypto table
  std::deque<std::string> log_tail;          // newest activity-log lines, oldest first
  std::string rules_status;                  // rules status line for the dashboard
  std::map<std::string, PriceEntry> price_cache;  // price-feed readings by product id
  std::map<std::string, BetIntent> bet_intents;        // live orders in flight or unresolved, by slug
  std::map<std::string, ParlayIntent> parlay_intents;  // accepted quotes not yet booked, by combination id

  // Loads the ledger, the open intents and the log tail, then starts the
  // three workers (which resolve open intents before they trade).
  void Start();
  // Tells the workers to stop, joins them, writes the state file.
  void Stop();
  // "live" when real money is on and a complete key is held; else "paper".
  Mode CurrentMode();
};

// The worker loop bodies (run on their own threads by Start): one iteration,
// then this many one-second pauses, until `running` turns false.
void SportsLoop(Bot& bot);
void CryptoLoop(Bot& bot);
void AccountLoop(Bot& bot);
inline constexpr int kSportsPauses = 25;
inline constexpr int kCryptoPauses = 8;
inline constexpr int kAccountPauses = 120;

// One iteration of each loop. An exception out of the sports or crypto steps
// is caught and logged ("error: ", "crypto error: ") as the loop does. The
// replay runs these on its virtual clock.
void SportsIteration(Bot& bot);
void CryptoIteration(Bot& bot);
void AccountIteration(Bot& bot);

// Called on the loop's own thread as each pass of a worker loop begins, with
// the loop's name ("sports", "crypto", "account"); the recorder writes it down
// so a replay can run the passes when the live ones ran. Null removes it.
using PassObserver = void (*)(const char* loop);
void SetPassObserver(PassObserver fn);

// One sports-loop iteration's day roll-over step.
void RollDay(Bot& bot);

// The steps the loops call. Tests replace them to inject failures or to watch
// the cadence; `pause_unit` is the length of one pause step (one second).
struct LoopSteps {
  void (*refresh_rules)(Bot&);
  void (*settle_bets)(Bot&);
  void (*run_sports_engines)(Bot&, const Mode&);
  void (*run_crypto_engine)(Bot&, const Mode&);
  void (*refresh_live_balance)(Bot&);  // AccountCash with mode "live"
  std::chrono::milliseconds pause_unit;
};
LoopSteps& Steps();
// Restores the real steps and the one-second pause.
void ResetSteps();

// The process-wide reference to the running Bot; null until the entry point sets it.
extern std::atomic<Bot*> ActiveBot;

}  // namespace vq
