// Equity of a mode, the equity history files vq_equity_<mode>.csv, the paper
// reset, and the one-shot live balance refresh the account page starts.
#pragma once

#include <string>

#include "base/common.h"

namespace vq {
struct Bot;

// Cash of the mode plus the cost of its open positions (live: also open
// parlays). Caller holds state_lock.
double Equity(Bot& bot, const Mode& mode);

// Path of the mode's equity file (inside DataDir()).
std::string EquityPath(const Mode& mode);

// Appends "unix_seconds,equity" to vq_equity_<mode>.csv, the equity in the
// default stream format of a double (500, 512.346, 1.23457e+06). Never reports
// failure: a file that cannot be opened drops the point.
void AppendEquityPoint(const Mode& mode, double equity);

// Back to a fresh paper account: paper_cash = paper_start, day_paper = 0, every
// paper bet removed, vq_equity_paper.csv deleted, state saved. Live records
// are untouched. Takes state_lock for its whole run; the caller must not hold it.
void ResetPaper(Bot& bot);

// Body of a short-lived detached thread: with a complete key, one live balance
// read (AccountCash "live") for the Bot that ActiveBot points at. Counted as
// running from its first statement; see StartBalanceRefresh for starting one.
void RefreshLiveBalanceOnce();

// Starts RefreshLiveBalanceOnce on a detached thread, counted as running from
// before the thread exists, so WaitForBalanceRefreshes cannot miss it.
void StartBalanceRefresh();

// Blocks until no balance refresh is running. The entry point calls it after
// ActiveBot has been set to null and before the Bot is destroyed: a refresh
// that starts later finds ActiveBot null and does nothing.
void WaitForBalanceRefreshes();

}  // namespace vq
