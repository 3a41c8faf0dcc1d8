// velquor-sandbox: a simulated exchange (gateway + signed API) and price feed on
// loopback, deterministic from a seed, with an admin interface for tests.
//
// This program has its own wire code on purpose: it shares nothing with the
// client in src/, so a reading fault in the client cannot be hidden by the same
// fault on the serving side.
//
// Index
//   [SECTION] Wire helpers            wire.cpp
//   [SECTION] Seeded randomness       wire.cpp
//   [SECTION] Scenario                scenario.cpp
//   [SECTION] World records           world.cpp
//   [SECTION] Accounts and signing    accounts.cpp
//   [SECTION] The sandbox             everything shared under one lock
//   [SECTION] Routes                  exchange_routes.cpp, feed_routes.cpp, admin.cpp,
//                                     web_pages.cpp (the exchange's web pages)
//                                     export.cpp (recordings of the world)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vq {

using Json = nlohmann::json;

// Money and prices are kept as whole micro-dollars (1e-6 USD) so that balances
// add up exactly; a price tick is 10000 micro-dollars (one cent).
inline constexpr int64_t kMicros = 1000000;
inline constexpr int64_t kTick = 10000;

//-----------------------------------------------------------------------------
// [SECTION] Wire helpers
//-----------------------------------------------------------------------------

double WallNow();                                   // Unix seconds, sub-second precision
void SetWallOffset(double seconds);                 // shifts WallNow (--wall-offset)
void SetVirtualWall(double unix_s);                 // WallNow is exactly this from now on (exports)
std::string IsoUtc(double unix_s);                  // 2025-06-01T14:15:00Z
std::string IsoUtcMillis(double unix_s);            // 2025-06-01T14:15:00.123Z
std::string DateUtc(double unix_s);                 // 2025-06-01
std::string SlugTimeUtc(double unix_s);             // 2025-06-01-1415
bool ParseSlugTimeUtc(const std::string& text, int64_t* unix_s);  // inverse of SlugTimeUtc

// Round half away from zero (the exchange's rounding for cents).
int64_t RoundHalfAway(double v);
// Strict decimal text (digits, optionally '.' and digits) to micro units. Text
// with more than six significant decimals, signs, blanks or exponents fails.
bool ParseDecimalMicros(const std::string& text, int64_t* micros);
// Micro units as fixed-point text with `decimals` digits (rounded half away).
std::string MicrosText(int64_t micros, int decimals);
// Dollars with two decimals, from micro-dollars.
std::string MoneyText(int64_t micros);
std::string FixedText(double v, int decimals);

std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string* bytes);  // standard alphabet, padding optional
std::string Sha256Hex(const std::string& bytes);
std::string RandomBytes(size_t n);                  // OS randomness (key issuing only)

bool ReadFileText(const std::string& path, std::string* text);
// Write, flush to disk, rename over `path`, flush the folder.
bool WriteFileAtomic(const std::string& path, const std::string& text);
bool MakeDirs(const std::string& path);

// Error body in the exchange's shape: {"code": ..., "message": ...}.
Json ErrorBody(int code, const std::string& message);
void SendJson(httplib::Response& res, int status, const Json& body);

//-----------------------------------------------------------------------------
// [SECTION] Seeded randomness
//-----------------------------------------------------------------------------
// Everything in the world is drawn from these, never from rand(): a counter-based
// hash for values that must not depend on the order of requests (books, teams,
// outcomes), and a sequential generator for paths built once from their start.

uint64_t Mix64(uint64_t x);                                   // splitmix64 finaliser
uint64_t HashWords(std::initializer_list<uint64_t> words);
uint64_t HashText(const std::string& text);                   // FNV-1a 64
double UnitOf(uint64_t h);                                     // [0, 1)
double NormalOf(uint64_t h);                                   // standard normal

struct Rng {
  uint64_t state = 0;
  uint64_t Next();
  double Uniform();   // [0, 1)
  double Normal();    // standard normal (Box-Muller)
};

double NormalCdf(double x);

//-----------------------------------------------------------------------------
// [SECTION] Scenario
//-----------------------------------------------------------------------------

struct Team {
  std::string abbr;   // "bos": part of the slug
  std::string name;   // "Celtics": the side's description
};

struct SportSpec {
  std::string league;            // "nba": first part of every event slug
  std::string series;            // "nba-2025": the events' seriesSlug
  double duration_min = 150;     // world minutes from the start to the final whistle
  double interval_min = 25;      // world minutes between two starts
  double first_start_min = -140; // start of game 0 relative to world time 0
  double fee_coefficient = 0.095;  // < 0: the market carries no feeCoefficient
  std::vector<std::string> periods;  // in play, equal shares of the game; then "FT"
  std::vector<Team> teams;
};

struct CoinSpec {
  std::string coin;          // "btc": first part of the event slug
  std::string product;       // "BTC-USD": the price feed's product id
  std::string name;          // "Bitcoin"
  double start_price = 100;  // price at the start of the history
  double annual_vol = 0.6;   // annualised volatility of the random walk
  double quote_vol = -1;     // annualised volatility the makers price its windows with; < 0: annual_vol
  int decimals = 2;          // price increment of the feed
};

struct WindowSpec {
  std::string name;               // "15m": part of the event slug
  int minutes = 15;               // window length; windows align to multiples of it
  double fee_coefficient = 0.07;  // < 0: no feeCoefficient member
};

struct KeySpec {
  std::string key_id;
  std::string public_key;   // 32 raw bytes
  double cash = -1;         // < 0: the scenario's starting cash
};

struct RfqSpec {
  double markup_start = 0.06;   // first quote: fair x (1 + markup_start)
  double markup_end = 0.012;    // best quote once improved
  double improve_s = 3.0;       // seconds until quotes reach their best
  double fill_delay_s = 1.5;    // accepted quote -> position appears
  double expire_s = 30.0;       // quotes expire this long after the request
};

struct Scenario {
  uint64_t seed = 1;
  double time_scale = 1;          // world seconds per wall second for games
  double starting_cash = 1000;    // dollars for every new account
  int price_decimals = 3;         // digits of book price texts (whole cents always)
  double void_share = 0.05;       // share of games settled at 0.5
  double settle_after_min = 3;    // world minutes between the final whistle and settlement
  double crypto_settle_s = 5;     // wall seconds between a window's end and its settlement
  int book_levels = 5;            // levels per side in simulated books
  int rate_limit_per_s = 20;      // signed requests per key per second
  double timestamp_window_s = 30; // allowed clock difference of a signed request
  std::vector<SportSpec> sports;
  std::vector<CoinSpec> coins;
  std::vector<WindowSpec> windows;
  std::vector<KeySpec> keys;
  RfqSpec rfq;
  std::string digest;             // SHA-256 of the file text: a changed file starts a new world
};

bool LoadScenario(const std::string& text, Scenario* out, std::string* error);

// Most dollars an account may start with (scenario, admin interface, web
// pages): far above any demo, and far inside what micro-dollars in 64 bits hold.
inline constexpr double kMaxStartingCash = 10000000;

//-----------------------------------------------------------------------------
// [SECTION] World records
//-----------------------------------------------------------------------------

struct WorldClock {
  double anchor_wall = 0;    // wall seconds at the last re-anchoring
  double anchor_world = 0;   // world seconds at that moment
  double scale = 1;          // world seconds per wall second
  bool paused = false;
};
double WorldAt(const WorldClock& c, double wall);

struct Level {
  int64_t px = 0;        // micro-dollars, long-side terms
  int64_t qty = 0;       // whole shares
  std::string px_text;   // as set through the admin interface; empty: formatted
};

struct Book {
  std::vector<Level> bids;    // resting buys of the long side, best first
  std::vector<Level> offers;  // resting sells of the long side, best first
  std::string state;          // set through the admin interface; empty: from the market's phase
};

enum class Phase { kMissing, kUpcoming, kOpen, kClosed, kSettled };

// One simulated game: everything is fixed when it is first built from
// (seed, sport, k); only its phase and price depend on the world time.
struct Game {
  int sport = 0;
  int64_t k = 0;
  std::string event_slug;     // nba-bos-lal-2025-06-01-12
  std::string market_slug;    // event slug + "-ml"
  std::string title;          // "Celtics vs. Lakers": the long side is named first
  std::string long_name, short_name;
  bool long_listed_first = true;
  double start_world = 0, end_world = 0;
  bool voided = false;        // settles at 0.5
  bool long_wins = false;
  std::vector<float> path;    // strength of the long side, kGameSteps + 1 points
};
inline constexpr int kGameSteps = 400;

// Per-second prices of one coin from `anchor` (Unix seconds) on.
struct CoinPath {
  int64_t anchor = 0;
  std::vector<double> price;
  Rng rng;
};

// What a market slug names.
struct MarketRef {
  enum Kind { kNone, kGame, kCrypto, kCombo } kind = kNone;
  int sport = 0;
  int64_t k = 0;
  int coin = 0;
  int window = 0;
  int64_t window_start = 0;   // Unix seconds
  std::string combo_id;
};

struct MarketInfo {
  Phase phase = Phase::kMissing;
  std::string slug;
  std::string title;
  double fair = 0.5;          // chance of the long side now
  double fee = -1;            // fee coefficient, < 0 none
  double settlement = -1;     // >= 0 once settled
  int64_t step = 0;           // book generation: a new step gives fresh liquidity
};

//-----------------------------------------------------------------------------
// [SECTION] Accounts and signing
//-----------------------------------------------------------------------------

struct Position {
  double long_qty = 0;     // shares of the long side (combos: shares of the combination)
  double short_qty = 0;
  int64_t cost = 0;        // micro-dollars paid, fees included
  std::string title;
};

// A position as it settled.
struct SettledPosition {
  std::string slug;
  std::string title;
  double long_qty = 0;
  double short_qty = 0;
  int64_t cost = 0;        // micro-dollars paid, fees included
  double settlement = 0;   // what one long share paid: 1, 0 or 0.5 (void)
  int64_t payout = 0;      // micro-dollars paid into cash
  double time = 0;         // wall seconds
};
inline constexpr size_t kSettledKept = 200;  // per account, oldest dropped first

struct Account {
  std::string key_id;
  std::string public_key;  // 32 raw bytes; the secret is never stored
  int64_t cash = 0;        // micro-dollars
  std::map<std::string, Position> positions;
  double created = 0;      // wall seconds the key was made; 0: not known (an older data folder)
  double revoked = 0;      // wall seconds it was revoked; 0: in use
  std::vector<SettledPosition> settled;  // oldest first
};

struct Combo {
  std::string id;
  std::vector<std::pair<std::string, bool>> legs;  // market slug, buys the long side
};

struct Rfq {
  std::string id;
  std::string key_id;
  std::string combo_id;
  int64_t cash = 0;          // dollars asked for, micro-dollars
  double created = 0;        // wall seconds
  double fair = 0;           // product of the legs' chances when asked
  std::string state;         // "open", "accepted", "cancelled"
  std::string accepted_quote;
};

struct PendingFill {
  double due = 0;            // wall seconds
  std::string key_id;
  std::string combo_id;
  double qty = 0;
  int64_t cost = 0;
};

// Ed25519 over the exact bytes of `message` with a raw 32-byte public key.
bool VerifyEd25519(const std::string& public_key, const std::string& message,
                   const std::string& signature);
// Raw public key of a raw 32-byte seed.
bool PublicKeyOfSeed(const std::string& seed, std::string* public_key);

//-----------------------------------------------------------------------------
// [SECTION] The sandbox
//-----------------------------------------------------------------------------

struct Fault {
  int64_t id = 0;
  std::string path;          // exact path, or a prefix when it ends in '*'
  std::string method;        // empty: any
  int64_t remaining = 1;     // requests still to hit; < 0 unlimited
  double ratio = 1;          // share of matching requests hit (seeded draw)
  int status = 0;            // answer this status with a JSON error body
  int64_t delay_ms = 0;      // wait before handling
  std::string body;          // answer 200 with this body (not JSON)
  bool drop = false;         // handle, then drop the connection before the body
  int64_t hold_ms = 0;       // handle, then wait this long before answering
};

struct Sandbox {
  Scenario scenario;
  std::string data_dir;

  // World, books, accounts, combos, quotes and the order record.
  std::mutex lock;
  double epoch = 0;                 // wall seconds when world time was 0
  WorldClock clock;
  std::map<std::pair<int, int64_t>, Game> games;
  std::vector<CoinPath> coin_paths;
  std::map<std::string, Book> fixed_books;           // set through the admin interface
  std::map<std::string, std::pair<int64_t, std::map<std::pair<bool, int64_t>, int64_t>>>
      consumed;                                       // slug -> (step, (bid side, px) -> qty taken)
  std::map<std::string, double> settled_overrides;   // settled through the admin interface
  std::map<std::string, Account> accounts;
  std::map<std::string, Combo> combos;
  std::map<std::string, Rfq> rfqs;
  std::vector<PendingFill> pending;
  std::vector<Json> orders;         // every order request that reached order handling
  uint64_t counter = 0;             // ids of orders, executions and requests for quotes
  bool accounts_dirty = false;
  // How answers are written (POST /admin/options): a short buy's "lastPx" for
  // the side bought instead of the long side, and positions per page of
  // /v1/portfolio/positions (0: all on one page).
  bool last_px_side_bought = false;
  int positions_per_page = 0;

  // Rate limit: wall times of the last second's requests per key.
  std::mutex rate_lock;
  std::map<std::string, std::deque<double>> recent;

  // Request record and fault injection.
  std::mutex log_lock;
  std::map<int64_t, Json> requests;  // by sequence number, oldest dropped past a cap
  int64_t request_seq = 0;
  std::vector<Fault> faults;
  int64_t fault_seq = 0;
  Rng fault_rng;

  // Token of the web pages' forms: random per run, so a page of another site
  // cannot know it (web_pages.cpp). Set before the listeners start.
  std::string form_token;

  // Stop: every wait of the program watches this.
  std::atomic<bool> stopping{false};
  std::mutex stop_lock;
  std::condition_variable stop_cv;
};

// Waits up to `seconds`, returning early (false) when the sandbox stops.
bool SleepUnlessStopping(Sandbox& sb, double seconds);

// World (world.cpp). Callers hold sb.lock.
void StartWorld(Sandbox& sb);                 // load or create world.json, build coin history
// A new world whose time 0 is `now`, kept in memory only (exports).
void StartFreshWorld(Sandbox& sb, double now);
void StartCoins(Sandbox& sb, double now);     // coin history from the seeds up to `now`
void SaveWorld(Sandbox& sb);
double WorldNowLocked(Sandbox& sb, double wall);
void AdvanceCoins(Sandbox& sb, double wall);  // extend every coin path up to `wall`
const Game& GameAt(Sandbox& sb, int sport, int64_t k);
std::vector<std::pair<int, int64_t>> GamesInRange(Sandbox& sb, double from_world, double to_world);
MarketRef ParseMarketSlug(Sandbox& sb, const std::string& slug);
MarketRef ParseEventSlug(Sandbox& sb, const std::string& slug);
MarketInfo MarketAt(Sandbox& sb, const MarketRef& ref, double wall);
MarketInfo MarketBySlug(Sandbox& sb, const std::string& slug, double wall);
std::string GamePeriod(Sandbox& sb, const Game& g, double world);
double CoinPriceAt(Sandbox& sb, int coin, int64_t unix_s);   // rounded to the feed increment
std::string CryptoEventSlug(Sandbox& sb, int coin, int window, int64_t start);
// Names of a market's long and short side: the teams, "Up" and "Down", or
// "Yes" and "No" for a combination.
std::pair<std::string, std::string> SideNames(Sandbox& sb, const MarketRef& ref);
// The current book of an open market (fixed or simulated, less what was taken).
Book CurrentBook(Sandbox& sb, const std::string& slug, const MarketInfo& info);
void TakeFromBook(Sandbox& sb, const std::string& slug, const MarketInfo& info, bool bid_side,
                  int64_t px, int64_t qty);
Json EventJson(Sandbox& sb, const MarketRef& ref, double wall);
// Events for the list, in start order.
std::vector<MarketRef> ListedEvents(Sandbox& sb, double wall);
Json WorldSummary(Sandbox& sb, double wall);

// Accounts (accounts.cpp). Callers hold sb.lock unless noted.
void LoadAccounts(Sandbox& sb);
void SaveAccountsIfDirty(Sandbox& sb);
Account& EnsureAccount(Sandbox& sb, const std::string& key_id, const std::string& public_key,
                       double cash_dollars);
// Issues a new key with an account: returns Key ID and the base64 secret.
// `cash_dollars` < 0: the scenario's starting cash; otherwise at most kMaxStartingCash.
std::pair<std::string, std::string> IssueKey(Sandbox& sb, double cash_dollars);
// Revokes a key: its signed requests are refused from then on. The account,
// its positions and its history stay readable.
enum class RevokeResult { kRevoked, kUnknown, kAlreadyRevoked };
RevokeResult RevokeKey(Sandbox& sb, const std::string& key_id, double wall);
// Settles positions of settled markets and delivers due quote fills.
void SettleAccounts(Sandbox& sb, double wall);
Json AccountJson(const Account& a);
// Checks a signed request (takes sb.lock and sb.rate_lock itself). On failure
// writes the answer (401 or 429) and returns false; on success sets *key_id.
bool Authenticate(Sandbox& sb, const httplib::Request& req, httplib::Response& res,
                  std::string* key_id);

// Routes.
// The public reads (the gateway's market data, the price feed): a path pattern
// and its handler. The listeners serve them; an export calls them in-process.
using ReadHandler = void (*)(Sandbox&, const httplib::Request&, httplib::Response&);
struct PublicRead {
  const char* pattern;  // matched against the whole path, as the listeners do
  ReadHandler handler;
};
const std::vector<PublicRead>& GatewayReads();
const std::vector<PublicRead>& FeedReads();
void AddGatewayRoutes(Sandbox& sb, httplib::Server& svr);
void AddApiRoutes(Sandbox& sb, httplib::Server& svr);
void AddFeedRoutes(Sandbox& sb, httplib::Server& svr);
void AddAdminRoutes(Sandbox& sb, httplib::Server& svr);
// The exchange's web pages on the gateway listener: home, markets, portfolio,
// settings and API keys (web_pages.cpp).
void AddWebPages(Sandbox& sb, httplib::Server& svr);
// An HTML "not found" page for a browser's request of an unknown page (not
// an API path); false when the JSON answer is the right one.
bool AnswerUnknownPage(Sandbox& sb, const httplib::Request& req, httplib::Response& res);
// True when the Host names this listener on loopback ("127.0.0.1:PORT" or
// "localhost:PORT", either name alone on port 80), as a browser sent there
// says; gives that site's origin ("http://127.0.0.1:27001"). A name pointed at
// 127.0.0.1 by another site fails (web_pages.cpp).
bool HostAllowed(const httplib::Request& req, std::string* origin);
// Writes a recording of the world in the program's recording format: the
// public answers the program reads, at its loops' cadence, for `hours` of
// simulated time from `start` (Unix seconds) on a virtual clock (export.cpp).
// A fresh world in memory; the data folder is not used. An existing `path`
// is refused. False with `error` set when nothing was written.
bool ExportRecording(Sandbox& sb, const std::string& path, int64_t start, double hours, std::string* error);
// Request record, faults and the JSON 404 for every listener (admin.cpp).
void InstallRecording(Sandbox& sb, httplib::Server& svr, const std::string& listener);
// Wraps a route handler: records the request, applies injected faults.
httplib::Server::Handler Recorded(Sandbox& sb, const std::string& listener,
                                  httplib::Server::Handler handler);

}  // namespace vq
