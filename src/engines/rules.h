// Trading rules: download, authentication, deciphering and install of the
// rules document, and the readers through which the engines take their
// parameters from it.
//
// The maker's service answers POST /v1/presets with {"box": base64}. The box is
// nonce (16 bytes) | ciphertext | HMAC-SHA256 tag (32 bytes) over nonce and
// ciphertext, all under the 32-byte rules key; the keystream is
// SHA-256(key | nonce | 4-byte big-endian block counter), one 32-byte block per
// 32 bytes of text. No engine runs before the first document is installed.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"

namespace vq {
struct Bot;

// [SECTION] Download and install

// Seconds an installed document stays in force before the next download.
inline constexpr double kRulesRefreshSeconds = 1800;
// rules_status before the first install, once a download has failed.
inline constexpr const char* kRulesNeedInternetText =
    "Downloading the trading rules... (needs internet)";
// What the dashboard shows while nothing is installed and rules_status is empty.
inline constexpr const char* kRulesDownloadingText = "Downloading the trading rules...";

// Downloads and installs the rules document when one is due (never installed,
// or 1800 s since the last install by WallNow). Sports loop, step 1. Failures
// are silent; before the first install they set rules_status.
void RefreshRules(Bot& bot);

// One POST of {"machine","product"} to the service's "/v1/presets" (20 s).
// True, with the reply text, only when the transfer succeeded with status 200.
bool FetchRulesDocument(std::string& reply);

// Called with the sealed box of every rules answer installed (the "box" text
// exactly as sent), right after the install, for a recording. Null: none.
using RulesBoxObserver = void (*)(const std::string& box);
void SetRulesBoxObserver(RulesBoxObserver fn);
// Installs a rules document as a download does (the replay's rules step).
void InstallRules(Bot& bot, Json doc);

// Outcome of opening a box; everything but kOpened is a refusal.
enum class BoxResult {
  kOpened,
  kBadKey,    // the key does not decode to exactly 32 bytes (no hash computed)
  kTooShort,  // the box decodes to fewer than 48 bytes, or is not base64 (no hash computed)
  kBadTag,    // the tag does not match nonce and ciphertext
};

// Checks and deciphers `box_b64` under the configured rules key.
bool OpenRulesBox(const std::string& box_b64, std::string& plain);
// The same under a given key text (base64 of 32 bytes).
BoxResult OpenRulesBoxWithKey(const std::string& box_b64, const std::string& key_b64,
                              std::string& plain);

// The dashboard's rules line: empty once a document is installed, else the
// status text, or kRulesDownloadingText when that is empty.
std::string RulesStatusLine(bool rules_loaded, const std::string& rules_status);

// [SECTION] Readers
//
// Each engine pass copies the document (CopyRules) under state_lock and reads
// the copy without the lock. Numbers go through JsonNumberOr, so a value sent
// as decimal text counts like a number; members marked strict must be JSON
// numbers. Wrong types raise a JSON exception that ends the engine's pass.

// The installed document, copied under state_lock (null before the first install).
Json CopyRules(Bot& bot);

// Top-level numbers of the sports engines.
struct SportsRules {
  double max_spread = 0.03;  // largest allowed overround long + short - 1
  double slip = 0.01;        // added to the leader's price for the limit
  double retry_s = 60;       // seconds a game rests after an attempt that bought nothing
  int fav_max_open = 4;      // most open favorites bets in one mode
};
SportsRules ReadSportsRules(const Json& rules);

// "sports": [prefix, label] pairs in order; "block": series prefixes.
struct SportPrefix {
  std::string prefix;  // matched against the lower-cased series slug
  std::string label;   // sport label, e.g. "NBA"
};
std::vector<SportPrefix> ReadSportPrefixes(const Json& rules);
std::vector<std::string> ReadBlockedPrefixes(const Json& rules);
// Label of the first pair whose prefix starts `series_lower`; empty when none.
std::string SportOfSeries(const std::vector<SportPrefix>& sports, const std::string& series_lower);
// True when `series_lower` starts with any blocked prefix (an empty one blocks all).
bool SeriesBlocked(const std::vector<std::string>& block, const std::string& series_lower);

// One element of "fav": applies to `sport` from min_minutes (inclusive) to
// max_minutes (exclusive) since the start, to prices lo (inclusive) to hi (exclusive).
struct FavBand {
  std::string sport;
  double min_minutes = 0;
  double max_minutes = 0;
  double lo = 0;
  double hi = 0;
};
// The "fav" list (missing "fav": an empty one); throws when it is not an array.
// The engines read its bands one at a time with ReadFavBand as their search
// reaches them, so a malformed band behind the one a game stops at is never read.
const Json& FavBandList(const Json& rules);
// One element of the list; throws when it is not an object or "sport" is not text.
FavBand ReadFavBand(const Json& band);
bool BandMatches(const FavBand& band, const std::string& sport, double mins, double price);

// The "closer" object's numbers (missing object: all defaults).
struct CloserRules {
  double lo = 0;     // lowest leader price (inclusive)
  double hi = 0;     // leader price must be below this
  int max_open = 3;  // most open closer bets in one mode
};
CloserRules ReadCloserRules(const Json& rules);
// The closer's [start, end) minutes for `sport`. False when "closer"."sports"
// has no such member. Throws a JSON type error when "closer" is not an object
// holding an object "sports", or the window is not an array of two numbers.
bool ReadCloserWindow(const Json& rules, const std::string& sport, double& start, double& end);

// The "parlay" object (missing: all defaults).
struct ParlayRules {
  int max_open = 2;          // most open parlays
  int min_legs = 2;          // fewest candidate legs for a parlay
  int max_legs = 3;          // most legs in one parlay
  double max_markup = 0.02;  // quote accepted up to (1 + max_markup) x product of prices
};
ParlayRules ReadParlayRules(const Json& rules);

// The "crypto" object's own numbers (the object as copied from the document).
struct CryptoRules {
  double z = 0;               // smallest |z| for windows without their own
  double lo = 0;              // lowest price bought (inclusive), unless overridden per coin
  double hi = 0;              // price bought must be below this; caps the limit
  int max_open = 4;           // most open crypto bets in one mode
  double vol_cap = 2.5;       // largest recent / long-run volatility ratio
  double one_per_window = 0;  // > 0: one crypto bet per window name and end
  double slip = 0.02;         // added to the seen price for the first limit
  double retry_s = 10;        // seconds a market rests after an attempt that bought nothing
};
CryptoRules ReadCryptoRules(const Json& crypto);

// Window length in minutes: the whole part of "step", which is strict
// (missing or not a number throws a JSON type error).
int ReadWindowStep(const Json& window);

// A window's parameters for one coin, after the per-coin override:
// a, b, z from the override, else the window (z: else the crypto object), lo
// from the override, else the crypto object.
struct WindowParams {
  double a = 0;      // bet only while minutes left >= a ...
  double b = 0;      // ... and <= b
  double z_min = 0;  // smallest |z| worth a bet
  double lo = 0;     // lowest price bought
};
WindowParams ReadWindowParams(const Json& crypto, const Json& window, const std::string& coin);

// A rules count: a number truncated to an integer (clamped to the int range).
int RulesCount(const Json& object, const std::string& key, int def);

}  // namespace vq
