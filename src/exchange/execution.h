// Bet execution: buys one side of one market for an engine, in paper or live
// mode, books the outcome in the ledger and reports live fills.
#pragma once

#include <string>

#include "base/common.h"
#include "exchange/http.h"

namespace vq {
struct Bot;

// True when at least one share was bought. Holds trade_lock for the whole
// purchase, so two engines never buy at once.
bool ExecuteBet(Bot& bot, const Mode& mode, const std::string& engine, const std::string& slug,
                const std::string& title, const std::string& pick, bool long_side, double ask,
                double fee_coefficient, double end, double limit, double retry_seconds);

// How paper purchases fill. kBestPrice, the program's rule: every share within
// the limit at the best price. kBookLevels: each level at its own price up to
// the limit, as an immediate-or-cancel order fills, booked with the fee of
// its executions. Process-wide; only velquor-replay changes it.
enum class PaperFills { kBestPrice, kBookLevels };
void SetPaperFills(PaperFills fills);
// Where a paper purchase reads its book: from `reader` ("gateway" and the
// book's target) instead of the public reads, or as every read when null (the
// default). Only velquor-replay sets one, to meet a later book than the one
// the engine decided on.
void SetPaperBookReader(PublicAnswerSource reader);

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
