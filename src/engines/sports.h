// Favorites and closer engines over the live sports scan, and the live games
// board they publish.
#pragma once

#include <string>

#include "base/common.h"

namespace vq {
struct Bot;

// One sports pass: scans the live games, reads each game's book, publishes the
// board (games), and buys the side with the higher ask for the favorites engine
// (first matching "fav" band under its cap) or, failing that, the closer
// engine. In live mode it then settles parlays and runs the parlay engine.
// JSON type errors leave it, with the previous board in place.
void RunSportsEngines(Bot& bot, const Mode& mode);

// Bets of `engine` in `mode` with shares and no result yet. Takes state_lock.
int CountOpenBets(Bot& bot, const Mode& mode, const std::string& engine);

// Limit price of a favorites or closer bet under the ceiling `hi`: the price
// plus slip, kept just below hi, floored to the cent, and never below the price.
double SportsLimitPrice(double price, double slip, double hi);

}  // namespace vq
