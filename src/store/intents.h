// Intent records: what a live purchase is about to buy, kept on disk in
// vq_intents.json beside the state file from just before the order (or the
// quote acceptance) goes out until its outcome is booked and saved.
//
// A program that dies between the exchange filling an order and the state file
// holding the bet would otherwise restart without the bet: wrong balance, no
// settlement, and the engines free to buy the same market again. An open
// intent says "an order for this market may have filled"; it blocks the market
// until the position on the exchange has been read (see ResolveBetIntent and
// ResolveParlayIntents).
//
// The records live in the Bot's `bet_intents` and `parlay_intents`, under
// state_lock like the ledger. The file is always the text of one moment of
// memory: SaveIntentsAndUnlock builds it under the lock, then writes it (write,
// flush to disk, rename, flush the folder) after releasing the lock, one save
// at a time and never an older text over a newer one, like the state file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "store/ledger.h"

namespace vq {

struct Bot;

// A live single-market order about to be sent.
struct BetIntent {
  std::string engine;          // "CRYPTO", "FAVORITES" or "CLOSER"
  std::string mode;            // "live"
  std::string title;           // market title
  std::string pick;            // label of the side
  bool long_side = true;       // `long`
  double limit = 0;            // price per share the order may pay, before fees
  double qty = 0;              // shares asked for
  double fee_coefficient = 0;  // the market's fee coefficient
  double end = 0;              // the bet's `end` (Unix seconds; 0 for sports)
  double ts = 0;               // Unix seconds when the record was written
  // The market's position just before the order went out, so that only the
  // increase it brought is booked as this order's fill: shares bought by hand
  // or by another copy of the program are not ours. `prior_known` false: the
  // position could not be read (or the record predates this field).
  bool prior_known = false;
  double prior_net = 0;        // shares held: long positive, short negative
  double prior_cost = 0;       // dollars that position cost
  // Memory only: the activity log has said this run that the order's fill
  // cannot be told from the shares held, so it is not said on every pass.
  bool unclear_logged = false;
};

// A parlay quote about to be accepted.
struct ParlayIntent {
  std::string rfq_id;          // the request for quotes
  std::string quote_id;        // the quote being accepted
  std::vector<Leg> legs;       // legs in purchase order
  double price = 0;            // the quote's price per share
  double qty = 0;              // the quote's quantity
  double ts = 0;               // Unix seconds when the record was written
};

// Seconds after an intent was written before "no shares" may be believed: an
// order sent just before a lost answer or a kill can still be on its way, and
// a gateway that answered 5xx may still pass it on. The exchange refuses a
// signed request more than 30 s after its time stamp by its own clock; the
// local clock may run up to 30 s ahead of the exchange's (a larger skew gets
// every signed request refused), and the time stamp is taken after the intent
// was written, which allows 30 s for the write. After 30 + 30 + 30 s no order
// of the intent can arrive any more.
inline constexpr double kIntentSettleSeconds = 90;

// Seconds after which an intent that still cannot be resolved (the positions
// never answer) is moved aside with an activity-log line, so that a market is
// not blocked for ever and the engine's count of open bets frees up.
inline constexpr double kIntentGiveUpSeconds = 24 * 3600;

// Path of vq_intents.json (inside DataDir()).
std::string IntentsPath();

// The compact file text: {"bets":{slug:{...}},"parlays":{id:{...}}}, keys in
// byte order. Caller holds state_lock.
std::string IntentsText(const Bot& bot);

// Writes vq_intents.json from memory with state_lock held throughout. True
// when the file on disk now says exactly what memory says.
bool SaveIntents(Bot& bot);
// Builds the text under the held state_lock, releases the lock, then writes
// it. True once this text, or one built later, is on disk: an intent added
// before the call is then on disk unless it was removed from memory since.
bool SaveIntentsAndUnlock(Bot& bot, std::unique_lock<std::mutex>& held);
// Writes an intents text numbered `seq` (from Bot::intents_seq, taken under
// state_lock as the text is built) unless a newer one is already on disk.
bool WriteIntentsText(Bot& bot, const std::string& text, uint64_t seq);

// Reads vq_intents.json into the Bot (caller holds state_lock). A missing file
// means no intents. A file that fails to load part-way keeps what was read and
// is copied aside as "vq_intents.json.damaged-<unix time>"; the copy's name is
// returned (empty when nothing was damaged) so the caller can log it once the
// lock is released.
std::string LoadIntents(Bot& bot);

// True when an intent for the slug is open (takes state_lock itself).
bool HasBetIntent(Bot& bot, const std::string& slug);

// Keeps the JSON text of an intent given up on beside the intent file, as
// "vq_intents.json.aside-<unix time>" (".2", ".3" ... if taken). Returns the
// copy's file name, empty when it could not be written.
std::string SetIntentAside(const std::string& text);
// The JSON text of one intent, as it is written in the file.
std::string BetIntentText(const BetIntent& intent);
std::string ParlayIntentText(const ParlayIntent& intent);

// Tests only: with false, no intent is written or kept, which is how the
// program behaved before intents existed. The crash test uses it to show that
// its checks find the lost fills and double buys that intents prevent.
void SetIntentRecordEnabled(bool enabled);
bool IntentRecordEnabled();

}  // namespace vq
