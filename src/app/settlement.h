// Settlement of single bets and the daily ledger.
#pragma once

#include "base/common.h"

namespace vq {
struct Bot;

// Settles every open bet whose market has settled; removes expired no-fill markers.
void SettleBets(Bot& bot);

// True while today's realised profit of `mode` is above minus day_stop. Takes state_lock.
bool TradingAllowedToday(Bot& bot, const Mode& mode);
}  // namespace vq
