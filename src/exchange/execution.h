// Bet execution: buys one side of one market for an engine, in paper or live
// mode, books the outcome in the ledger and reports live fills.
#pragma once

#include <string>

#include "base/common.h"

namespace vq {
struct Bot;

// True when at least one share was bought. Holds trade_lock for the whole
// purchase, so two engines never buy at once.
bool ExecuteBet(Bot& bot, const Mode& mode, const std::string& engine, const std::string& slug,
                const std::string& title, const std::string& pick, bool long_side, double ask,
                double fee_coefficient, double end, double limit, double retry_seconds);

// Settles an open intent of the slug (an order whose outcome is not known) by
// reading the position: shares are booked as the bet with its BOUGHT line and
// fill report, no shares drop the intent once no order of it can still arrive
// (kIntentSettleSeconds), an unreadable answer leaves it open (the market
// stays blocked). Takes trade_lock; nothing happens without an
// intent.
void ResolveBetIntent(Bot& bot, const std::string& slug);
// The same for every open intent of a single bet.
void ResolveBetIntents(Bot& bot);

}  // namespace vq
