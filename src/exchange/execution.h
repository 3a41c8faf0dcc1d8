// Bet execution: buys one side of one market for an engine, in paper or live
// mode, books the outcome in the ledger and reports live fills.
#pragma once

#include <string>

#include "app/common.h"

namespace vq {
struct Bot;

// True when at least one share was bought. Holds trade_lock for the whole
// purchase, so two engines never buy at once.
bool ExecuteBet(Bot& bot, const Mode& mode, const std::string& engine, const std::string& slug,
                const std::string& title, const std::string& pick, bool long_side, double ask,
                double fee_coefficient, double end, double limit, double retry_seconds);

}  // namespace vq
