// Parlay engine (real money only): two or three live-game favorites bought in
// one piece as a combination market through a request for quotes, and the
// settlement of parlays leg by leg.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"
#include "store/ledger.h"

namespace vq {
struct Bot;

// One attempt per call: picks the legs from this pass's games (each the side
// inside the game's first matching "fav" band), creates the combination, asks
// for quotes for the stake, accepts the cheapest acceptable quote, checks the
// position and books a Parlay. The same set of legs is not tried again for
// 300 s. Every exchange call is signed with the user's key.
void RunParlayEngine(Bot& bot, const std::vector<Json>& games);

// Settles accepted quotes not booked yet (after a restart, or a position that
// showed up after the engine's read): the combination's shares are booked with
// the "PARLAY BOUGHT" line; a quote the exchange lists as not accepted is
// dropped with the "PARLAY not filled" line; an unreadable answer leaves it
// open. Runs on the sports loop, the thread of the parlay engine.
void ResolveParlayIntents(Bot& bot);

// Seconds after an acceptance that the exchange lists as accepted before the
// quote's shares are booked without the combination's position.
inline constexpr double kParlayPositionWaitSeconds = 600;

// Decides the open parlays' legs from their games' settlements and books
// "LOSS" at the first lost leg, "WIN" when every leg is won.
void SettleParlays(Bot& bot);

// The combination key of a set of legs: "slug:1" (long) or "slug:0" (short)
// per leg, sorted, each followed by "|".
std::string ParlayKey(const std::vector<Leg>& legs);

// Dollars booked for `quantity` shares at `price`, fee included, to the cent.
double ParlayCost(double quantity, double price);

// Quote polling and the wait before the position check. Tests shorten them;
// the program uses the defaults.
struct ParlayTimings {
  double poll_every_s = 0.4;     // pause between two reads of the quotes
  double hold_after_s = 2.5;     // a held quote ends the polling only after this
  double give_up_s = 6.0;        // polling ends after this in any case
  double position_wait_s = 4.0;  // wait after acceptance before the position read
};
ParlayTimings CurrentParlayTimings();
void SetParlayTimings(const ParlayTimings& timings);  // tests only
void ResetParlayTimings();

}  // namespace vq
