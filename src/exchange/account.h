// Account data: buying power, positions, and the cash a mode may trade with.
#pragma once

#include <functional>
#include <string>

#include "base/common.h"
#include "exchange/key_store.h"

namespace vq {
struct Bot;

// Signed GET of the balances. True when the exchange answered 2xx with a
// readable document; `amount` = "balances"[0]."buyingPower" (0 when the account
// has no balance entry). Also the key test of SaveKey.
// `status`, when given, gets the answer's HTTP status (0: no answer).
bool GetBuyingPower(KeyStore& key, double& amount, int* status = nullptr);

// The positions answer comes in pages: each names the next with "nextCursor"
// (sent back as ?cursor=) until "eof" is true; an answer without those
// members is one page. WalkPositionPages reads the pages in order and hands
// each page's "positions" member (an empty object when missing) to `visit`,
// until it finds what it looks for or the last page is read. A page that
// cannot be read, a cursor seen before, or more than 100 pages end the walk
// as kUnreadable. `timeout_s` above 0 bounds the whole walk (each page gets
// what is left, at least a second), else each page has the request's own
// 30 s.
enum class PageVisit { kNext, kFound, kUnreadable };
enum class PageWalk { kFound, kEnd, kUnreadable };
using PositionPageVisitor = std::function<PageVisit(const Json& positions)>;
PageWalk WalkPositionPages(KeyStore& key, long timeout_s, const PositionPageVisitor& visit);

// Signed GET of the positions (every page); "positions" may be an object keyed by slug or an
// array of entries (matched by "marketSlug", else "marketMetadata"."slug").
// `quantity` (sign dropped) and `cost` are written whenever an entry was found;
// true when it was found and holds shares.
bool GetPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost);

// What one position read says about a market, for deciding whether an order
// whose outcome is unknown filled. Stricter than GetPosition: only a clear
// answer counts as "none", because dropping an order that did fill loses it
// from the ledger and frees the market for a second purchase.
// An answer without "positions" is an account holding nothing, as GetPosition
// reads it. `net`, when given, gets the signed quantity (long positive, short
// negative; 0 unless kHeld). `timeout_s` above 0 bounds the read of all
// pages together.
enum class PositionRead {
  kUnreadable,  // no answer, not 2xx, not JSON, an entry of the wrong shape
  kNone,        // the account holds no shares of the market
  kHeld,        // shares held: `quantity` (sign dropped) and `cost` are written
};
PositionRead ReadPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost,
                          double* net = nullptr, long timeout_s = 0);

// Dollars available to `mode`: paper_cash in paper mode; in live mode the
// exchange's buying power (stored in live_balance), or on a failed read the last
// known balance when it is above 0, else 0.
double AccountCash(Bot& bot, const Mode& mode);

}  // namespace vq
