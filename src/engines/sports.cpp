// Favorites and closer engines.
//
// Index
// [SECTION] CountOpenBets and the limit price
// [SECTION] RunSportsEngines
//
// Each game (moneyline market) is bet at most once, by one of the two engines:
// a game held by either is never bet again, and an attempt that bought nothing
// rests the game for "retry_s" seconds (the no-fill marker of ExecuteBet). The
// board and the bet use different tests: the board's leader is the side priced
// at one half or more, from the long ask alone (or 1 - short ask when the long
// side has no offer), while a bet goes to the side whose ask is higher.
#include "engines/sports.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "app/bot.h"
#include "app/settlement.h"
#include "store/intents.h"
#include "engines/parlay.h"
#include "engines/rows.h"
#include "engines/rules.h"
#include "engines/scan.h"
#include "exchange/execution.h"
#include "exchange/market_data.h"
#include "store/ledger.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] CountOpenBets and the limit price
//-----------------------------------------------------------------------------

int CountOpenBets(Bot& bot, const Mode& mode, const std::string& engine) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  int n = 0;
  for (const auto& [slug, bet] : bot.bets)
    if (bet.filled > 0 && bet.result.empty() && bet.mode == mode && bet.engine == engine) ++n;
  // An order whose outcome is still open may well be a bet: it counts until
  // it is booked (then as the bet above) or found unfilled.
  for (const auto& [slug, intent] : bot.bet_intents) {
    if (intent.mode != mode || intent.engine != engine) continue;
    auto it = bot.bets.find(slug);
    if (it == bot.bets.end() || !(it->second.filled > 0)) ++n;
  }
  return n;
}

double SportsLimitPrice(double price, double slip, double hi) {
  // The 1e-9 keeps the limit below the ceiling; the 1e-6 keeps a sum such as
  // 0.899999999 from flooring a whole cent down.
  const double x = std::min(hi - 1e-9, price + slip);
  const double limit = std::floor(x * 100 + 1e-6) / 100;
  return std::max(price, limit);
}

//-----------------------------------------------------------------------------
// [SECTION] RunSportsEngines
//-----------------------------------------------------------------------------

namespace {

// What one game offers a bet: the side with the higher ask (a tie goes long).
struct Choice {
  bool long_side = true;
  double price = 0;
  std::string pick;
};

// Favorites: the first matching band under the cap buys. True when
// ExecuteBet was called (whatever it bought), so the closer is not tried.
bool TryFavorites(Bot& bot, const Mode& mode, const Json& rules, const SportsRules& sr,
                  const GameEntry& g, const Choice& c) {
  const std::string sport = g.at("sport").get<std::string>();
  const double mins = g.at("mins").get<double>();
  for (const Json& entry : FavBandList(rules)) {
    const FavBand band = ReadFavBand(entry);
    if (!BandMatches(band, sport, mins, c.price)) continue;
    // A band whose cap is reached does not end the search: a later band may
    // match as well, and it is held to the same cap.
    if (CountOpenBets(bot, mode, "FAVORITES") >= sr.fav_max_open) continue;
    ExecuteBet(bot, mode, "FAVORITES", g.at("slug").get<std::string>(),
               g.at("title").get<std::string>(), c.pick, c.long_side, c.price,
               g.at("fee").get<double>(), 0, SportsLimitPrice(c.price, sr.slip, band.hi),
               sr.retry_s);
    return true;
  }
  return false;
}

// Closer: the sport's [start, end) minutes and the closer's price band.
void TryCloser(Bot& bot, const Mode& mode, const Json& rules, const SportsRules& sr,
               const GameEntry& g, const Choice& c) {
  const std::string sport = g.at("sport").get<std::string>();
  const double mins = g.at("mins").get<double>();
  double start = 0, end = 0;
  // Throws when "closer" is not an object holding "sports", or the window is
  // not two numbers: the closer is switched on but has no parameters.
  if (!ReadCloserWindow(rules, sport, start, end)) return;
  const CloserRules cl = ReadCloserRules(rules);
  if (!(mins >= start && mins < end && c.price >= cl.lo && c.price < cl.hi)) return;
  if (CountOpenBets(bot, mode, "CLOSER") >= cl.max_open) return;
  ExecuteBet(bot, mode, "CLOSER", g.at("slug").get<std::string>(),
             g.at("title").get<std::string>(), c.pick, c.long_side, c.price,
             g.at("fee").get<double>(), 0, SportsLimitPrice(c.price, sr.slip, cl.hi), sr.retry_s);
}

}  // namespace

void RunSportsEngines(Bot& bot, const Mode& mode) {
  const Json rules = CopyRules(bot);
  const std::vector<GameEntry> games = ScanLiveGames(bot);
  const SportsRules sr = ReadSportsRules(rules);

  std::vector<GameRow> board;
  for (const GameEntry& g : games) {
    const std::string slug = g.at("slug").get<std::string>();
    const OrderBook book = GetBookTop(slug);
    if (!book.ok) continue;

    // The board: the long side leads at one half or more.
    double p = book.long_ask;
    if (p < 0) {
      if (book.short_ask < 0) continue;
      p = 1 - book.short_ask;
    }
    GameRow row;
    row.slug = slug;
    row.sport = g.at("sport").get<std::string>();
    row.title = g.at("title").get<std::string>();
    row.period = g.at("period").get<std::string>();
    row.leader = p >= 0.5 ? g.at("long_name").get<std::string>() : g.at("short_name").get<std::string>();
    row.leader_price = p >= 0.5 ? p : 1 - p;
    row.mins = g.at("mins").get<double>();
    board.push_back(std::move(row));

    // A bet needs both prices, a tight market, a free game and a day still open.
    if (book.long_ask < 0 || book.short_ask < 0) continue;
    if (book.long_ask + book.short_ask - 1 > sr.max_spread + 1e-9) continue;
    if (HasActiveBet(bot, slug)) continue;
    if (!TradingAllowedToday(bot, mode)) continue;

    Choice c;
    c.long_side = book.long_ask >= book.short_ask;
    c.price = c.long_side ? book.long_ask : book.short_ask;
    c.pick = c.long_side ? g.at("long_name").get<std::string>() : g.at("short_name").get<std::string>();

    bool called = false;
    if (bot.settings.favorites.load()) called = TryFavorites(bot, mode, rules, sr, g, c);
    if (!called && bot.settings.closer.load()) TryCloser(bot, mode, rules, sr, g, c);
  }

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.games = std::move(board);
  }

  if (mode == "live") {
    SettleParlays(bot);
    if (bot.settings.parlay.load() && TradingAllowedToday(bot, mode)) RunParlayEngine(bot, games);
  }
}

}  // namespace vq
