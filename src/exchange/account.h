// Account data: buying power, positions, cash available to a mode.
#pragma once

#include "app/common.h"

namespace vq {
struct Bot;

// Dollars available to `mode`: paper_cash in paper mode; in live mode the
// exchange's buying power (stored in live_balance), or the last known balance.
double AccountCash(Bot& bot, const Mode& mode);
}  // namespace vq
