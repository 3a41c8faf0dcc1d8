// Market data: unsigned reads of one market's order book and settlement from
// the exchange gateway. No state is kept between calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/common.h"

namespace vq {

// Best price and size on each side of a market's book (GetBookTop).
struct OrderBook {
  bool ok = false;                // the book was read (status 200) and the market is open
  double long_ask = -1;           // lowest offer: what one long share costs now
  double long_ask_qty = 0;        // quantity resting at that offer
  double short_ask = -1;          // 1 - highest bid: what one short share costs now
  double short_ask_qty = 0;       // quantity resting at that bid
  std::string long_ask_text;      // the offer's price exactly as the exchange wrote it
  std::string best_bid_text;      // the highest bid's price exactly as the exchange wrote it
};

// One side of a book against a price limit (GetBookDepth).
struct BookDepth {
  double best_price = -1;         // cheapest price the side can be bought at now
  double qty_within_limit = 0;    // total quantity priced at or under the limit
  int price_decimals = 4;         // digits after the point in the exchange's price texts
  // Every level priced at or under the limit: (price of the side, quantity),
  // in the book's order.
  std::vector<std::pair<double, double>> levels;
};

// Reads the book of `slug`. An open market with an empty book gives ok with
// both prices -1: callers test each price for >= 0 before using it. A level
// whose "px" is not an object with a text "value" throws a JSON type error (for
// a level that becomes the best).
OrderBook GetBookTop(const std::string& slug);

// long_side: the offers as they are; otherwise the bids as 1 - bid. A level at
// the limit counts (1e-9 allowed above it). Every level's "px"."value" must be
// text, else a JSON type error is thrown.
BookDepth GetBookDepth(const std::string& slug, bool long_side, double limit);
// The same reading of a book answer already at hand: `doc` as PublicGetJson
// gives it, `status` the answer's.
BookDepth BookDepthOf(const Json& doc, int status, bool long_side, double limit);

// True when the market has a settlement value of 0 or more. `value` is written
// whenever a non-null "settlement" member arrived with status 200, also when the
// result is false.
bool GetSettlement(const std::string& slug, double& value);

}  // namespace vq
