// Equity of a mode and the equity history files.
#pragma once

#include "app/common.h"

namespace vq {
struct Bot;

// Cash of the mode plus the cost of its open positions. Caller holds state_lock.
double Equity(Bot& bot, const Mode& mode);

// Appends "unix_seconds,equity" to vq_equity_<mode>.csv. Never reports failure.
void AppendEquityPoint(const Mode& mode, double equity);
}  // namespace vq
