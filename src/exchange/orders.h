// Order placement: one immediate-or-cancel limit buy with synchronous execution.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"
#include "exchange/key_store.h"

namespace vq {

// The exact order body: compact, members in ascending key order. `price_text`
// is the limit price written for the long side (also for a short buy) and is
// sent unchanged.
Json OrderBody(const std::string& slug, bool long_side, const std::string& price_text,
               int quantity);

// Sends the order (signed POST /v1/orders) and returns the shares filled, from
// the fill and partial-fill executions of the answer. `status` is always
// written (0: no answer); an answer is read for any status from 1 to 399. When
// `notional` is given, the dollars paid for the filled shares (before fees) are
// added to it: each execution's price is taken in whichever side's terms lies
// closer to the limit price of the side bought, and a fill without a price is
// valued at that limit. An answer that stops making sense part-way keeps what
// was counted before that point.
//
// `answer`, when given, receives each fill as the exchange wrote it, for a
// caller that values the fills itself, and whether the answer was read to its
// end: an answer that could not be read (not JSON, "executions" missing or not
// an array, or reading stopped part-way) says nothing certain about the fill.
struct OrderFill {
  double shares = 0;
  double px = 0;  // "lastPx"."value" as written; 0 when the execution has none
};
struct OrderAnswer {
  bool complete = false;  // every execution of a 1..399 answer was read
  std::vector<OrderFill> fills;
};
double PlaceOrder(KeyStore& key, const std::string& slug, bool long_side,
                  const std::string& price_text, int quantity, int& status,
                  double* notional = nullptr, OrderAnswer* answer = nullptr);

}  // namespace vq
