// The simulated world of velquor-sandbox: its clock, the games, the coins and
// their up-or-down windows, market phases, fair prices and order books.
//
// The world is a function of the scenario, its epoch and the time: a game is
// rebuilt identically from (seed, league, k) whenever it is needed, a coin's
// price path is drawn second by second from its own seeded generator, and a
// book's levels are hashed from (seed, slug, step). The only state that orders
// add on top is the liquidity they took (reset at the next book step) and the
// books and settlements set through the admin interface.
//
// Index
//   [SECTION] Clock and world file
//   [SECTION] Coins
//   [SECTION] Games
//   [SECTION] Slugs
//   [SECTION] Market phases and prices
//   [SECTION] Books
//   [SECTION] Events
//   [SECTION] Summary for the admin interface
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "sandbox.h"

namespace vq {

namespace {

constexpr int64_t kHistoryMinutes = 400;      // candles before the epoch
constexpr double kUpcomingWorld = 2 * 3600;   // games listed this long before their start
constexpr double kRetainWorld = 2 * 3600;     // settled games listed this long after settlement
constexpr int64_t kMaxGamesPerList = 4000;    // per sport, so a tiny interval cannot run away

std::string WorldFile(Sandbox& sb) { return sb.data_dir + "/world.json"; }

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Clock and world file
//-----------------------------------------------------------------------------

double WorldAt(const WorldClock& c, double wall) {
  // World time is seconds since the epoch. With anchor_wall 1000, anchor_world 100 and scale 60,
  // wall 1010 gives 100 + 10 * 60 = 700. A paused clock stays at its anchor, so whoever changes
  // scale or pause must move both anchors first or the world time jumps.
  if (c.paused) return c.anchor_world;
  return c.anchor_world + (wall - c.anchor_wall) * c.scale;
}

// Takes no lock itself, and neither does the rest of this file, although GameAt, AdvanceCoins and
// TakeFromBook change sb. Threads that share sb must hold a lock around these calls.
double WorldNowLocked(Sandbox& sb, double wall) { return WorldAt(sb.clock, wall); }

// Stores only what cannot be computed again: the identity of the scenario, the epoch and the
// clock. Games and coin paths follow from those. Taken liquidity, fixed books and settlement
// overrides are not written. A failed write is reported on stderr and the sandbox goes on.
void SaveWorld(Sandbox& sb) {
  Json doc = {{"seed", sb.scenario.seed},
              {"digest", sb.scenario.digest},
              {"epoch", sb.epoch},
              {"clock",
               {{"anchor_wall", sb.clock.anchor_wall},
                {"anchor_world", sb.clock.anchor_world},
                {"scale", sb.clock.scale},
                {"paused", sb.clock.paused}}}};
  if (!WriteFileAtomic(WorldFile(sb), doc.dump(1) + "\n"))
    std::fprintf(stderr, "velquor-sandbox: cannot write %s\n", WorldFile(sb).c_str());
}

// Continues the saved world if it belongs to this scenario, else begins one at world time 0. The
// epoch must be settled before StartCoins runs, because the coins' anchor is derived from it.
void StartWorld(Sandbox& sb) {
  double now = WallNow();
  bool resumed = false;
  std::string text;
  if (ReadFileText(WorldFile(sb), &text)) {
    // With exceptions turned off, a damaged file parses to a discarded value. That is not an
    // object, so the world starts afresh.
    Json doc = Json::parse(text, nullptr, false);
    // The same scenario file continues its world; a changed file starts afresh.
    if (doc.is_object() && doc.value("digest", "") == sb.scenario.digest &&
        doc.value("seed", uint64_t{0}) == sb.scenario.seed && doc.contains("clock") &&
        doc["clock"].is_object() && doc.value("epoch", 0.0) > 0) {
      const Json& c = doc["clock"];
      sb.epoch = doc["epoch"].get<double>();
      WorldClock old;
      old.anchor_wall = c.value("anchor_wall", sb.epoch);
      old.anchor_world = c.value("anchor_world", 0.0);
      // The time since the last save is counted at the saved scale. The scale of the scenario
      // applies only from now on.
      old.scale = c.value("scale", sb.scenario.time_scale);
      old.paused = c.value("paused", false);
      // Time goes on while the process is down: a saved world time of 600 at wall 1000 with scale
      // 10 stands at 1200 when resumed at wall 1060. If the clock was paused, it stands where it
      // was left.
      sb.clock.anchor_world = WorldAt(old, now);
      resumed = true;
    }
  }
  if (!resumed) {
    sb.epoch = now;
    sb.clock.anchor_world = 0;
  }
  // Anchored again at this moment, in step with the anchor_world set above. A world saved while
  // paused runs again after a restart.
  sb.clock.anchor_wall = now;
  sb.clock.scale = sb.scenario.time_scale;
  sb.clock.paused = false;
  SaveWorld(sb);
  StartCoins(sb, now);
}

// Begins a world at the given time without reading or writing the world file. Games already in
// sb.games are left alone, so this belongs before the first GameAt, whose slugs carry the date of
// the epoch.
void StartFreshWorld(Sandbox& sb, double now) {
  sb.epoch = now;
  sb.clock.anchor_world = 0;
  sb.clock.anchor_wall = now;
  sb.clock.scale = sb.scenario.time_scale;
  sb.clock.paused = false;
  StartCoins(sb, now);
}

// The coins' price paths from their seeds, drawn up to `now`.
void StartCoins(Sandbox& sb, double now) {
  sb.coin_paths.clear();
  // The epoch is rounded down to a minute and the history put before it: epoch 1000000 gives
  // 999960 - 24000 = 975960. Using the epoch and not `now` makes a resumed world draw the same
  // path again.
  int64_t anchor = static_cast<int64_t>(std::floor(sb.epoch / 60.0)) * 60 - kHistoryMinutes * 60;
  for (const CoinSpec& c : sb.scenario.coins) {
    CoinPath p;
    p.anchor = anchor;
    // Seeded by the coin's name and not its position, so adding or reordering coins leaves the
    // other paths as they were.
    p.rng.state = HashWords({sb.scenario.seed, HashText("coin"), HashText(c.coin)});
    p.price.push_back(c.start_price);
    // coin_paths must stay in the order of scenario.coins, since one index is used for both.
    sb.coin_paths.push_back(std::move(p));
  }
  AdvanceCoins(sb, now);
}

//-----------------------------------------------------------------------------
// [SECTION] Coins
//-----------------------------------------------------------------------------

// One step per second of a geometric random walk. Volatility changes by
// half-hour regimes (a factor of about 0.6 to 1.6), so recent and long-run
// volatility differ the way a real coin's do without running away.
void AdvanceCoins(Sandbox& sb, double wall) {
  for (size_t i = 0; i < sb.coin_paths.size(); ++i) {
    CoinPath& p = sb.coin_paths[i];
    const CoinSpec& c = sb.scenario.coins[i];
    // price[n] is the price at second anchor + n, so this is the index that must exist once the
    // loop is done.
    int64_t target = static_cast<int64_t>(std::floor(wall)) - p.anchor;
    // Annual volatility scaled to one second by the square root of time: 0.5 a year becomes about
    // 0.000089.
    double sigma = c.annual_vol / std::sqrt(365.0 * 24 * 3600);
    uint64_t coin_hash = HashText(c.coin);
    int64_t block = -1;
    double s = sigma;
    // Only missing seconds are drawn, so a call with an earlier or equal time changes nothing. The
    // path is the same whether it grows in one call or in many.
    while (static_cast<int64_t>(p.price.size()) <= target) {
      int64_t t = p.anchor + static_cast<int64_t>(p.price.size());
      if (t / 1800 != block) {
        block = t / 1800;
        // The regime factor comes from a hash of the block number and not from p.rng. A call that
        // starts in the middle of a half hour thus finds the same factor again and does not
        // disturb the sequence of steps.
        s = sigma * std::exp(0.25 * NormalOf(HashWords({sb.scenario.seed, coin_hash, static_cast<uint64_t>(block)})));
      }
      // Subtracting half the variance keeps the expected factor at 1, so volatility alone does not
      // push the price up over time.
      double next = p.price.back() * std::exp(s * p.rng.Normal() - 0.5 * s * s);
      p.price.push_back(next);
    }
  }
}

// The unrounded price. A second outside the drawn path gets the nearest end of it, so callers that
// need the price at `wall` must call AdvanceCoins first.
static double RawCoinPrice(Sandbox& sb, int coin, int64_t unix_s) {
  const CoinPath& p = sb.coin_paths[static_cast<size_t>(coin)];
  int64_t i = unix_s - p.anchor;
  if (i < 0) i = 0;
  if (i >= static_cast<int64_t>(p.price.size())) i = static_cast<int64_t>(p.price.size()) - 1;
  return p.price[static_cast<size_t>(i)];
}

// Rounded to the coin's own decimals: 101.237 with 2 decimals is 101.24. The price to beat and the
// settlement both use this form, so the outcome agrees with the prices that are shown.
double CoinPriceAt(Sandbox& sb, int coin, int64_t unix_s) {
  double scale = std::pow(10.0, sb.scenario.coins[static_cast<size_t>(coin)].decimals);
  return std::round(RawCoinPrice(sb, coin, unix_s) * scale) / scale;
}

// ParseCryptoSlug takes this form apart by fixed widths from the end, so the two must change
// together. The slug holds no seconds, so start has to be a whole minute.
std::string CryptoEventSlug(Sandbox& sb, int coin, int window, int64_t start) {
  return sb.scenario.coins[static_cast<size_t>(coin)].coin + "-updown-" +
         sb.scenario.windows[static_cast<size_t>(window)].name + "-" +
         SlugTimeUtc(static_cast<double>(start)) + "z";
}

// The long side comes first in the pair, whichever side the event lists first.
std::pair<std::string, std::string> SideNames(Sandbox& sb, const MarketRef& ref) {
  if (ref.kind == MarketRef::kGame) {
    const Game& g = GameAt(sb, ref.sport, ref.k);
    return {g.long_name, g.short_name};
  }
  if (ref.kind == MarketRef::kCrypto) return {"Up", "Down"};
  return {"Yes", "No"};
}

//-----------------------------------------------------------------------------
// [SECTION] Games
//-----------------------------------------------------------------------------

const Game& GameAt(Sandbox& sb, int sport, int64_t k) {
  // Each game is built once and then served from sb.games. The returned reference points into that
  // container and lives only as long as the entry does.
  auto key = std::make_pair(sport, k);
  auto it = sb.games.find(key);
  if (it != sb.games.end()) return it->second;

  const SportSpec& sp = sb.scenario.sports[static_cast<size_t>(sport)];
  // Every property below draws from h combined with its own small number. A new property needs a
  // number not yet used, or it would be tied to an existing one.
  uint64_t h = HashWords({sb.scenario.seed, HashText(sp.league), static_cast<uint64_t>(k)});
  Game g;
  g.sport = sport;
  g.k = k;
  // At most 0.2 intervals either way, so 6 minutes for an interval of 30. Neighbouring starts
  // therefore stay at least 0.6 intervals apart and keep the order of k. GamesInRange and
  // ParseGameEventSlug rely on this bound.
  double jitter = (UnitOf(Mix64(h ^ 1)) - 0.5) * 0.4 * sp.interval_min;
  g.start_world = (sp.first_start_min + static_cast<double>(k) * sp.interval_min + jitter) * 60.0;
  g.end_world = g.start_world + sp.duration_min * 60.0;
  size_t n = sp.teams.size();
  size_t a = Mix64(h ^ 2) % n;
  // The offset lies between 1 and n - 1, so the second team always differs from the first: with n
  // = 4, a = 3 and a remainder of 2, b is 6 % 4 = 2. A league needs at least two teams, since one
  // would make this a division by zero.
  size_t b = (a + 1 + Mix64(h ^ 3) % (n - 1)) % n;
  const Team& first = sp.teams[a];
  const Team& second = sp.teams[b];
  g.long_name = first.name;
  g.short_name = second.name;
  g.title = first.name + " vs. " + second.name;
  g.long_listed_first = (Mix64(h ^ 4) & 1) == 0;
  g.voided = UnitOf(Mix64(h ^ 5)) < sb.scenario.void_share;
  // The date is that of the epoch, not of the game, so k is what tells two games of the same teams
  // apart. ParseGameEventSlug reads the league up to the first dash, so a league must not contain
  // one.
  g.event_slug = sp.league + "-" + first.abbr + "-" + second.abbr + "-" + DateUtc(sb.epoch) + "-" +
                 std::to_string(k);
  g.market_slug = g.event_slug + "-ml";
  // Strength of the long side: a random walk whose end decides the game. The
  // chance of the long side at step i is the chance that the walk ends above 0.
  Rng rng;
  rng.state = h ^ 6;
  g.path.resize(kGameSteps + 1);
  // The starting strength is random too, so games open with a favourite more often than with even
  // chances.
  double x = 0.7 * rng.Normal();
  g.path[0] = static_cast<float>(x);
  for (int i = 1; i <= kGameSteps; ++i) {
    // The steps are scaled so that their variances add up to 1 over the whole game. MarketAt
    // counts on this when it works out the chance from the share of the game that is left.
    x += rng.Normal() / std::sqrt(static_cast<double>(kGameSteps));
    g.path[static_cast<size_t>(i)] = static_cast<float>(x);
  }
  g.long_wins = g.path[kGameSteps] > 0;
  return sb.games.emplace(key, std::move(g)).first->second;
}

// Returns the games whose start lies in the range, both ends included. With a step of 3600, a base
// of 0 and a range of 7200 to 10800, it looks at k from 1 to 4 and lets the real starts decide.
std::vector<std::pair<int, int64_t>> GamesInRange(Sandbox& sb, double from_world, double to_world) {
  std::vector<std::pair<int, int64_t>> out;
  for (size_t s = 0; s < sb.scenario.sports.size(); ++s) {
    const SportSpec& sp = sb.scenario.sports[s];
    double step = sp.interval_min * 60.0;
    double base = sp.first_start_min * 60.0;
    // Jitter moves a start by at most 0.2 intervals, so one extra game on each
    // side covers every start inside the range.
    int64_t lo = static_cast<int64_t>(std::floor((from_world - base) / step)) - 1;
    int64_t hi = static_cast<int64_t>(std::ceil((to_world - base) / step)) + 1;
    // Games are numbered from 0, so a range wholly before the first game gives hi below lo or a
    // game that the start check drops.
    if (lo < 0) lo = 0;
    // When the range holds too many games, the earliest are left out and the latest kept.
    if (hi - lo > kMaxGamesPerList) lo = hi - kMaxGamesPerList;
    for (int64_t k = lo; k <= hi; ++k) {
      const Game& g = GameAt(sb, static_cast<int>(s), k);
      // The bounds for k are deliberately wide, so the start with its jitter has to be tested
      // here.
      if (g.start_world >= from_world && g.start_world <= to_world)
        out.emplace_back(static_cast<int>(s), k);
    }
  }
  return out;
}

// Splits the playing time into equal parts: with 4 periods, a game half over has f = 0.5 and index
// 2, the third period. The scenario must name at least one period.
std::string GamePeriod(Sandbox& sb, const Game& g, double world) {
  if (world < g.start_world) return "NS";
  if (world >= g.end_world) return "FT";
  const SportSpec& sp = sb.scenario.sports[static_cast<size_t>(g.sport)];
  double f = (world - g.start_world) / (g.end_world - g.start_world);
  size_t i = static_cast<size_t>(f * static_cast<double>(sp.periods.size()));
  // Guards against rounding that lifts the product to the size itself just before the end.
  if (i >= sp.periods.size()) i = sp.periods.size() - 1;
  return sp.periods[i];
}

//-----------------------------------------------------------------------------
// [SECTION] Slugs
//-----------------------------------------------------------------------------

static bool ParseGameEventSlug(Sandbox& sb, const std::string& slug, MarketRef* ref) {
  // Reads only the league and the number at the end, then rebuilds that game and compares the
  // whole slug. Wrong teams or a wrong date are caught there.
  size_t dash = slug.find('-');
  size_t last = slug.rfind('-');
  if (dash == std::string::npos || last == dash) return false;
  std::string league = slug.substr(0, dash);
  std::string kt = slug.substr(last + 1);
  // At most nine digits, so std::stoll below can neither throw nor overflow.
  if (kt.empty() || kt.size() > 9 || kt.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (kt.size() > 1 && kt[0] == '0') return false;
  for (size_t s = 0; s < sb.scenario.sports.size(); ++s) {
    if (sb.scenario.sports[s].league != league) continue;
    int64_t k = std::stoll(kt);
    // Only games the world has reached (or lists as upcoming) exist.
    const SportSpec& sp = sb.scenario.sports[s];
    double earliest_start = (sp.first_start_min + static_cast<double>(k) * sp.interval_min -
                             0.2 * sp.interval_min) * 60.0;
    // Must come before GameAt, which builds and keeps a game for any k it is given. The test uses
    // the earliest start the jitter allows, so no listed game is refused. With first start 0,
    // interval 60 and k = 10 that is minute 588, out of reach while the world is at minute 400 and
    // looks 120 ahead.
    if (earliest_start > WorldNowLocked(sb, WallNow()) + kUpcomingWorld) return false;
    const Game& g = GameAt(sb, static_cast<int>(s), k);
    if (g.event_slug != slug) return false;
    ref->kind = MarketRef::kGame;
    ref->sport = static_cast<int>(s);
    ref->k = k;
    return true;
  }
  return false;
}

static bool ParseCryptoSlug(Sandbox& sb, const std::string& slug, MarketRef* ref) {
  const std::string mark = "-updown-";
  size_t m = slug.find(mark);
  // The 17 characters are a dash, 15 of time text and the closing z.
  if (m == std::string::npos || slug.size() < m + mark.size() + 17 || slug.back() != 'z') return false;
  std::string coin = slug.substr(0, m);
  std::string rest = slug.substr(m + mark.size());          // 15m-2025-06-01-1415z
  // Counted from the end, because window names vary in length. In "15m-2025-06-01-1415z" the dash
  // is at index 3 of 20, leaving "15m" before it and the time after it.
  if (rest.size() < 18 || rest[rest.size() - 17] != '-') return false;
  std::string time_text = rest.substr(rest.size() - 16, 15);
  std::string window = rest.substr(0, rest.size() - 17);
  int64_t start = 0;
  if (!ParseSlugTimeUtc(time_text, &start)) return false;
  for (size_t c = 0; c < sb.scenario.coins.size(); ++c) {
    if (sb.scenario.coins[c].coin != coin) continue;
    for (size_t w = 0; w < sb.scenario.windows.size(); ++w) {
      const WindowSpec& ws = sb.scenario.windows[w];
      if (ws.name != window) continue;
      int64_t len = ws.minutes * 60;
      // Windows lie on multiples of their length since the Unix epoch: with 15 minutes 14:15 is a
      // start and 14:20 is not.
      if (start % len != 0) return false;
      // Windows exist from the start of the price history up to the next one.
      int64_t now = static_cast<int64_t>(std::floor(WallNow()));
      // Integer division rounds down to the start of the running window.
      int64_t current = now / len * len;
      if (start < sb.coin_paths[c].anchor || start > current + len) return false;
      ref->kind = MarketRef::kCrypto;
      ref->coin = static_cast<int>(c);
      ref->window = static_cast<int>(w);
      ref->window_start = start;
      return true;
    }
  }
  return false;
}

MarketRef ParseEventSlug(Sandbox& sb, const std::string& slug) {
  MarketRef ref;
  if (ParseCryptoSlug(sb, slug, &ref)) return ref;
  if (ParseGameEventSlug(sb, slug, &ref)) return ref;
  return MarketRef{};
}

// Combos are looked up first, by their exact id. A crypto window has one slug for both event and
// market, while a game's market is its event slug with "-ml" added. A slug that fits none of these
// gives a default MarketRef.
MarketRef ParseMarketSlug(Sandbox& sb, const std::string& slug) {
  MarketRef ref;
  if (sb.combos.count(slug)) {
    ref.kind = MarketRef::kCombo;
    ref.combo_id = slug;
    return ref;
  }
  if (ParseCryptoSlug(sb, slug, &ref)) return ref;
  const std::string ml = "-ml";
  if (slug.size() > ml.size() && slug.compare(slug.size() - ml.size(), ml.size(), ml) == 0 &&
      ParseGameEventSlug(sb, slug.substr(0, slug.size() - ml.size()), &ref))
    return ref;
  return MarketRef{};
}

//-----------------------------------------------------------------------------
// [SECTION] Market phases and prices
//-----------------------------------------------------------------------------

static void ApplyOverride(Sandbox& sb, MarketInfo* info) {
  // Looks up by info->slug, so the slug must be filled in first. An override settles the market
  // from any phase, but leaves the fair price as computed.
  auto it = sb.settled_overrides.find(info->slug);
  if (it != sb.settled_overrides.end()) {
    info->phase = Phase::kSettled;
    info->settlement = it->second;
  }
}

// Works out slug, fee, phase, fair price and book step of a market for the given wall time. Games
// run on world time and crypto windows on wall time. Combos call back into this function for their
// legs.
MarketInfo MarketAt(Sandbox& sb, const MarketRef& ref, double wall) {
  MarketInfo info;
  if (ref.kind == MarketRef::kGame) {
    const Game& g = GameAt(sb, ref.sport, ref.k);
    const SportSpec& sp = sb.scenario.sports[static_cast<size_t>(ref.sport)];
    double w = WorldNowLocked(sb, wall);
    info.slug = g.market_slug;
    info.title = g.title;
    info.fee = sp.fee_coefficient;
    double f = Clamp((w - g.start_world) / (g.end_world - g.start_world), 0, 1);
    // Held below kGameSteps so that `left` is at least one step. At the end of the game it would
    // otherwise be 0 and the division below would fail.
    int i = std::min(kGameSteps - 1, static_cast<int>(f * kGameSteps));
    double left = static_cast<double>(kGameSteps - i) / kGameSteps;
    // The rest of the walk is normal with variance `left`, so this is the chance of ending above
    // 0. A strength of 0.5 with a quarter of the game left gives 0.5 / 0.5 = 1, a chance of about
    // 0.84.
    info.fair = NormalCdf(g.path[static_cast<size_t>(i)] / std::sqrt(left));
    // The book is drawn from the step, so it stays the same until the walk moves on. Before the
    // start the step is 0, which makes it one book for the whole time before the game.
    info.step = i;
    // Pre-game markets trade too; the game is live from its start.
    if (w < g.end_world) {
      info.phase = Phase::kOpen;
    } else if (w < g.end_world + sb.scenario.settle_after_min * 60.0) {
      info.phase = Phase::kClosed;
    } else {
      info.phase = Phase::kSettled;
      // A void game pays both sides half, whoever won the walk.
      info.settlement = g.voided ? 0.5 : (g.long_wins ? 1.0 : 0.0);
    }
  } else if (ref.kind == MarketRef::kCrypto) {
    const WindowSpec& ws = sb.scenario.windows[static_cast<size_t>(ref.window)];
    const CoinSpec& cs = sb.scenario.coins[static_cast<size_t>(ref.coin)];
    // The prices at the start and at `wall` are read below, so the path has to reach this moment
    // first.
    AdvanceCoins(sb, wall);
    int64_t start = ref.window_start;
    int64_t end = start + ws.minutes * 60;
    info.slug = CryptoEventSlug(sb, ref.coin, ref.window, start);
    info.title = cs.name + " Up or Down " + ws.name;
    info.fee = ws.fee_coefficient;
    // Crypto books change every wall second, and liquidity that orders took comes back at the same
    // pace.
    info.step = static_cast<int64_t>(std::floor(wall));
    if (wall < static_cast<double>(start)) {
      info.phase = Phase::kUpcoming;
    } else if (wall < static_cast<double>(end)) {
      info.phase = Phase::kOpen;
      // The price to beat is rounded as it is published, while the current price keeps its full
      // precision.
      double ptb = CoinPriceAt(sb, ref.coin, start);
      double spot = RawCoinPrice(sb, ref.coin, static_cast<int64_t>(std::floor(wall)));
      // Never less than one second, so the square root below stays above zero right up to the end.
      double minutes_left = std::max((static_cast<double>(end) - wall) / 60.0, 1.0 / 60.0);
      // The makers price the window with their own volatility (quote_vol),
      // which may be warier than the coin's real moves: that gap is the edge a
      // trader's rules can find.
      double quote_vol = cs.quote_vol >= 0 ? cs.quote_vol : cs.annual_vol;
      double sigma_min = quote_vol / std::sqrt(365.0 * 24 * 60);
      // The distance to the price to beat, in standard deviations of the time left. A spot 0.1%
      // above it with sigma_min 0.001 and 4 minutes left gives about 0.001 / 0.002 = 0.5, a chance
      // near 0.69.
      info.fair = sigma_min > 0 ? NormalCdf(std::log(spot / ptb) / (sigma_min * std::sqrt(minutes_left)))
                                : (spot >= ptb ? 1.0 : 0.0);
    } else if (wall < static_cast<double>(end) + sb.scenario.crypto_settle_s) {
      info.phase = Phase::kClosed;
    } else {
      info.phase = Phase::kSettled;
      // Equal prices settle as Up. The end has passed in this branch, so AdvanceCoins has already
      // drawn its price.
      info.settlement = CoinPriceAt(sb, ref.coin, end) >= CoinPriceAt(sb, ref.coin, start) ? 1.0 : 0.0;
    }
  } else if (ref.kind == MarketRef::kCombo) {
    // at throws for an unknown id. ParseMarketSlug returns this kind only after it has found the
    // combo.
    const Combo& c = sb.combos.at(ref.combo_id);
    info.slug = c.id;
    info.title = "Combo of " + std::to_string(c.legs.size()) + " legs";
    info.phase = Phase::kOpen;
    info.fair = 1;
    double value = 1;
    bool all_settled = true, all_void = true, lost = false, any_closed = false;
    for (const auto& [slug, buy] : c.legs) {
      // Goes through MarketAt again, so an override on a leg also counts in the combo. A combo
      // must not contain itself, directly or through another, or this would never end.
      MarketInfo leg = MarketBySlug(sb, slug, wall);
      double chance = buy ? leg.fair : 1 - leg.fair;
      // Chances are multiplied as if the legs were independent: 0.6 and 0.5 give 0.3.
      info.fair *= chance;
      if (leg.phase == Phase::kSettled) {
        // Selling a leg pays the complement, so a settlement of 0 is a win for it.
        double v = buy ? leg.settlement : 1 - leg.settlement;
        if (std::fabs(leg.settlement - 0.5) < 1e-9) continue;  // a void leg drops out
        all_void = false;
        value *= v;
        if (v <= 0) lost = true;
      } else {
        all_settled = false;
        all_void = false;
        // An upcoming leg counts here as well as a closed one: the combo trades only while each
        // unsettled leg is open.
        if (leg.phase != Phase::kOpen) any_closed = true;
      }
    }
    // Tested first, because one lost leg decides the combo even while others are still being
    // played.
    if (lost) {
      info.phase = Phase::kSettled;
      info.settlement = 0;
    } else if (all_settled) {
      info.phase = Phase::kSettled;
      // Void legs leave value as it was, so one won and one void leg settle at 1. Only when every
      // leg is void does the combo itself settle at one half.
      info.settlement = all_void ? 0.5 : value;
    } else if (any_closed) {
      info.phase = Phase::kClosed;
    }
  } else {
    // An unknown reference has no slug to look up, so it returns the default MarketInfo before the
    // override step.
    return info;
  }
  ApplyOverride(sb, &info);
  return info;
}

MarketInfo MarketBySlug(Sandbox& sb, const std::string& slug, double wall) {
  MarketRef ref = ParseMarketSlug(sb, slug);
  if (ref.kind == MarketRef::kNone) return MarketInfo{};
  return MarketAt(sb, ref, wall);
}

//-----------------------------------------------------------------------------
// [SECTION] Books
//-----------------------------------------------------------------------------

// A simulated book around the fair price: the best bid at the fair price
// rounded down to a cent, the best offer one cent above it (now and then two),
// then further levels a cent apart with more depth further out.
static Book SimulatedBook(Sandbox& sb, const std::string& slug, const MarketInfo& info) {
  Book b;
  // Seed, slug and step fix the whole book, so it can be built anew on each request and still be
  // the same within a step. CurrentBook depends on that when it subtracts what was taken.
  uint64_t h = HashWords({sb.scenario.seed, HashText(slug), static_cast<uint64_t>(info.step)});
  double mid = Clamp(info.fair, 0.0, 1.0);
  // The small addition makes up for binary fractions: 0.29 * 100 is slightly below 29 and would
  // otherwise round down to 28.
  int64_t bid_t = static_cast<int64_t>(std::floor(mid * 100.0 + 1e-9));
  // A best bid of at most 98 leaves room for an offer at 99, so the two sides never meet.
  bid_t = std::clamp<int64_t>(bid_t, 1, 98);
  int64_t offer_t = bid_t + 1 + (UnitOf(Mix64(h ^ 7)) < 0.15 ? 1 : 0);
  if (offer_t > 99) offer_t = 99;
  for (int l = 0; l < sb.scenario.book_levels; ++l) {
    // A fair price of 0.57 gives a bid at 57 and, as a rule, an offer at 58, then 56 and 59, and
    // so on. Levels outside 1 to 99 are left out, so near the ends one side has fewer levels than
    // the scenario asks for.
    int64_t bt = bid_t - l, ot = offer_t + l;
    if (bt >= 1)
      b.bids.push_back({bt * kTick, 20 + static_cast<int64_t>(Mix64(h ^ (100 + l)) % 300) + 40 * l, ""});
    if (ot <= 99)
      b.offers.push_back({ot * kTick, 20 + static_cast<int64_t>(Mix64(h ^ (200 + l)) % 300) + 40 * l, ""});
  }
  return b;
}

// A book set by hand comes first and is returned whatever the phase. Otherwise a market that is
// not open has an empty book, and an open one has the simulated book less what orders took in this
// step.
Book CurrentBook(Sandbox& sb, const std::string& slug, const MarketInfo& info) {
  auto fixed = sb.fixed_books.find(slug);
  if (fixed != sb.fixed_books.end()) return fixed->second;
  if (info.phase != Phase::kOpen) return Book{};
  Book b = SimulatedBook(sb, slug, info);
  auto it = sb.consumed.find(slug);
  // Amounts recorded under another step belong to a book that no longer exists, so they are
  // ignored.
  if (it == sb.consumed.end() || it->second.first != info.step) return b;
  auto less = [&](std::vector<Level>& levels, bool bid_side) {
    std::vector<Level> kept;
    for (Level l : levels) {
      auto c = it->second.second.find({bid_side, l.px});
      // A level of 100 with 60 taken shows 40, and one with nothing left disappears.
      if (c != it->second.second.end()) l.qty -= c->second;
      if (l.qty > 0) kept.push_back(l);
    }
    levels = kept;
  };
  less(b.bids, true);
  less(b.offers, false);
  return b;
}

// The caller should pass the same `info` that it gave to CurrentBook, so that the amount is booked
// against the step whose book it saw.
void TakeFromBook(Sandbox& sb, const std::string& slug, const MarketInfo& info, bool bid_side,
                  int64_t px, int64_t qty) {
  auto fixed = sb.fixed_books.find(slug);
  if (fixed != sb.fixed_books.end()) {
    std::vector<Level>& levels = bid_side ? fixed->second.bids : fixed->second.offers;
    // Several levels may share a price, so the quantity is spread over them in order. Whatever
    // exceeds them is dropped.
    for (size_t i = 0; i < levels.size() && qty > 0; ++i) {
      if (levels[i].px != px) continue;
      int64_t take = std::min(qty, levels[i].qty);
      levels[i].qty -= take;
      qty -= take;
    }
    // Unlike simulated liquidity, a fixed book does not fill up again: used levels are removed for
    // good.
    levels.erase(std::remove_if(levels.begin(), levels.end(), [](const Level& l) { return l.qty <= 0; }),
                 levels.end());
    return;
  }
  auto& entry = sb.consumed[slug];
  // The first take in a new step throws away the amounts of the old one. An entry just created by
  // the lookup passes through here too, unless its initial step already matches.
  if (entry.first != info.step) {
    entry.first = info.step;
    entry.second.clear();
  }
  entry.second[{bid_side, px}] += qty;
}

//-----------------------------------------------------------------------------
// [SECTION] Events
//-----------------------------------------------------------------------------

static std::string NumericId(Sandbox& sb, const std::string& text) {
  // A seven-digit number from 1000000 to 9999999 that stays the same for one seed and text, so ids
  // survive a restart without being stored.
  return std::to_string(1000000 + HashWords({sb.scenario.seed, HashText(text)}) % 9000000);
}

// "Jun 01, 14:15-14:30 UTC"
static std::string WindowText(int64_t start, int64_t end) {
  std::time_t a = static_cast<std::time_t>(start), b = static_cast<std::time_t>(end);
  std::tm ta{}, tb{};
  gmtime_r(&a, &ta);
  gmtime_r(&b, &tb);
  char buf[64], tail[16];
  std::strftime(buf, sizeof buf, "%b %d, %H:%M", &ta);
  // Only the start carries a date, so a window that runs past midnight reads like "Jun 01,
  // 23:45-00:00 UTC".
  std::strftime(tail, sizeof tail, "%H:%M", &tb);
  return std::string(buf) + "-" + tail + " UTC";
}

static std::string MarketStatus(Phase p) {
  switch (p) {
    case Phase::kUpcoming: return "MARKET_STATUS_PENDING";
    case Phase::kOpen: return "MARKET_STATUS_OPEN";
    case Phase::kClosed: return "MARKET_STATUS_CLOSED";
    case Phase::kSettled: return "MARKET_STATUS_SETTLED";
    default: return "MARKET_STATUS_UNSPECIFIED";
  }
}

static Json SideJson(Sandbox& sb, const std::string& market_slug, const std::string& name,
                     bool is_long, double fair) {
  // fair is the chance of the long side, and the short side shows the complement: 0.57 and 0.43.
  double p = is_long ? fair : 1 - fair;
  return Json{{"id", NumericId(sb, market_slug + (is_long ? ":long" : ":short"))},
              {"description", name},
              {"long", is_long},
              {"price", {{"value", FixedText(Clamp(p, 0.0, 1.0), sb.scenario.price_decimals)}, {"currency", "USD"}}}};
}

Json EventJson(Sandbox& sb, const MarketRef& ref, double wall) {
  MarketInfo info = MarketAt(sb, ref, wall);
  Json market = {{"id", NumericId(sb, info.slug)},
                 {"slug", info.slug},
                 {"question", info.title},
                 {"status", MarketStatus(info.phase)},
                 {"closed", info.phase == Phase::kClosed || info.phase == Phase::kSettled},
                 {"active", info.phase != Phase::kSettled}};
  // A negative fee means that none is set, and the field is then left out.
  if (info.fee >= 0) market["feeCoefficient"] = info.fee;
  // Only games and crypto windows are events. For any other kind this stays null and is returned
  // so.
  Json ev;
  if (ref.kind == MarketRef::kGame) {
    const Game& g = GameAt(sb, ref.sport, ref.k);
    const SportSpec& sp = sb.scenario.sports[static_cast<size_t>(ref.sport)];
    double w = WorldNowLocked(sb, wall);
    bool started = w >= g.start_world;
    bool settled = info.phase == Phase::kSettled;
    market["sportsMarketTypeV2"] = "SPORTS_MARKET_TYPE_MONEYLINE";
    Json long_side = SideJson(sb, info.slug, g.long_name, true, info.fair);
    Json short_side = SideJson(sb, info.slug, g.short_name, false, info.fair);
    // The order of the sides varies from game to game, so a client has to read the "long" flag and
    // not the position.
    market["marketSides"] = g.long_listed_first ? Json::array({long_side, short_side})
                                                : Json::array({short_side, long_side});
    // The start as the client's wall clock must see it: the game has run for
    // (world now - world start) world seconds, whatever the time scale.
    double start_wall = std::floor(wall - (w - g.start_world));
    ev = {{"id", NumericId(sb, g.event_slug)},
          {"slug", g.event_slug},
          {"title", g.title},
          {"seriesSlug", sp.series},
          {"startTime", IsoUtc(start_wall)},
          {"period", GamePeriod(sb, g, w)},
          {"live", started && !settled},
          {"ended", w >= g.end_world},
          {"active", !settled},
          {"closed", settled},
          {"markets", Json::array({market})}};
  } else if (ref.kind == MarketRef::kCrypto) {
    const WindowSpec& ws = sb.scenario.windows[static_cast<size_t>(ref.window)];
    const CoinSpec& cs = sb.scenario.coins[static_cast<size_t>(ref.coin)];
    int64_t start = ref.window_start;
    int64_t end = start + ws.minutes * 60;
    // "live" stays true from the start until settlement, so it overlaps with "ended" while the
    // result is pending.
    bool started = wall >= static_cast<double>(start);
    bool settled = info.phase == Phase::kSettled;
    Json terms = {{"asset", cs.product}, {"startTime", IsoUtc(static_cast<double>(start))},
                  {"endTime", IsoUtc(static_cast<double>(end))}};
    // The price to beat is stamped when the window starts.
    if (started)
      terms["priceToBeat"] = {{"value", FixedText(CoinPriceAt(sb, ref.coin, start), cs.decimals)},
                              {"currency", "USD"}};
    // Before the start the terms carry no price to beat, since that price has not been drawn yet.
    market["assetPriceTerms"] = terms;
    market["marketSides"] = Json::array({SideJson(sb, info.slug, "Up", true, info.fair),
                                         SideJson(sb, info.slug, "Down", false, info.fair)});
    ev = {{"id", NumericId(sb, info.slug)},
          {"slug", info.slug},
          {"title", cs.name + " Up or Down - " + WindowText(start, end)},
          {"seriesSlug", cs.coin + "-up-or-down-" + ws.name},
          {"startTime", IsoUtc(static_cast<double>(start))},
          {"endTime", IsoUtc(static_cast<double>(end))},
          {"live", started && !settled},
          {"ended", wall >= static_cast<double>(end)},
          {"active", !settled},
          {"closed", settled},
          {"markets", Json::array({market})}};
  }
  return ev;
}

// Collects the games and crypto windows a client can see at this time, in a fixed order. Combos
// are not events and do not appear.
std::vector<MarketRef> ListedEvents(Sandbox& sb, double wall) {
  struct Listed {
    int64_t start;      // whole wall seconds as the event shows it
    std::string slug;
    MarketRef ref;
  };
  std::vector<Listed> all;
  double w = WorldNowLocked(sb, wall);
  double longest = 0;
  for (const SportSpec& sp : sb.scenario.sports) longest = std::max(longest, sp.duration_min * 60);
  // GamesInRange filters by start, so the search goes back far enough for the longest sport: 120
  // minutes of play, 10 to settlement and 120 of listing make 250.
  double from = w - longest - sb.scenario.settle_after_min * 60 - kRetainWorld;
  for (auto [s, k] : GamesInRange(sb, from, w + kUpcomingWorld)) {
    const Game& g = GameAt(sb, s, k);
    MarketRef ref;
    ref.kind = MarketRef::kGame;
    ref.sport = s;
    ref.k = k;
    // The range above was sized for the longest sport. Games of shorter ones may have been settled
    // for too long and are dropped here by their own end.
    if (g.end_world + sb.scenario.settle_after_min * 60 + kRetainWorld < w) continue;
    all.push_back({static_cast<int64_t>(std::floor(wall - (w - g.start_world))), g.event_slug, ref});
  }
  int64_t now = static_cast<int64_t>(std::floor(wall));
  for (size_t c = 0; c < sb.scenario.coins.size(); ++c) {
    for (size_t wi = 0; wi < sb.scenario.windows.size(); ++wi) {
      int64_t len = sb.scenario.windows[wi].minutes * 60;
      int64_t current = now / len * len;
      // The last window, the running one and the next: with 15 minutes at 14:20 these start at
      // 14:00, 14:15 and 14:30.
      for (int64_t start : {current - len, current, current + len}) {
        // Before the anchor there are no prices, and ParseCryptoSlug refuses such a window as
        // well.
        if (start < sb.coin_paths[c].anchor) continue;
        MarketRef ref;
        ref.kind = MarketRef::kCrypto;
        ref.coin = static_cast<int>(c);
        ref.window = static_cast<int>(wi);
        ref.window_start = start;
        all.push_back({start, CryptoEventSlug(sb, static_cast<int>(c), static_cast<int>(wi), start), ref});
      }
    }
  }
  // The slug breaks ties between equal starts, so the order does not depend on how the list was
  // filled.
  std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
    return a.start != b.start ? a.start < b.start : a.slug < b.slug;
  });
  std::vector<MarketRef> out;
  for (const Listed& l : all) out.push_back(l.ref);
  return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Summary for the admin interface
//-----------------------------------------------------------------------------

static const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kUpcoming: return "upcoming";
    case Phase::kOpen: return "open";
    case Phase::kClosed: return "closed";
    case Phase::kSettled: return "settled";
    default: return "missing";
  }
}

// Shows the same events as ListedEvents and in the same order, split into games and windows.
// Unlike EventJson it gives the unrounded fair price and the times in world seconds.
Json WorldSummary(Sandbox& sb, double wall) {
  double w = WorldNowLocked(sb, wall);
  Json games = Json::array(), windows = Json::array();
  for (const MarketRef& ref : ListedEvents(sb, wall)) {
    MarketInfo info = MarketAt(sb, ref, wall);
    if (ref.kind == MarketRef::kGame) {
      const Game& g = GameAt(sb, ref.sport, ref.k);
      Json row = {{"event", g.event_slug},
                  {"market", g.market_slug},
                  {"league", sb.scenario.sports[static_cast<size_t>(ref.sport)].league},
                  {"title", g.title},
                  {"long", g.long_name},
                  {"short", g.short_name},
                  {"period", GamePeriod(sb, g, w)},
                  {"phase", PhaseName(info.phase)},
                  {"fair", info.fair},
                  {"minutes", (w - g.start_world) / 60.0},
                  {"start_world", g.start_world},
                  {"end_world", g.end_world}};
      // A negative settlement means that there is none yet, so the field appears only once a
      // result is known.
      if (info.settlement >= 0) row["settlement"] = info.settlement;
      games.push_back(row);
    } else {
      Json row = {{"event", info.slug},
                  {"market", info.slug},
                  {"coin", sb.scenario.coins[static_cast<size_t>(ref.coin)].coin},
                  {"window", sb.scenario.windows[static_cast<size_t>(ref.window)].name},
                  {"start", ref.window_start},
                  {"phase", PhaseName(info.phase)},
                  {"fair", info.fair}};
      if (info.settlement >= 0) row["settlement"] = info.settlement;
      windows.push_back(row);
    }
  }
  return Json{{"seed", sb.scenario.seed},
              {"epoch", sb.epoch},
              {"world_time", w},
              {"clock", {{"scale", sb.clock.scale}, {"paused", sb.clock.paused}}},
              {"games", games},
              {"windows", windows}};
}

}  // namespace vq
