// Crypto up-or-down engine: near the end of a coin's 15-minute or hourly
// window, buys the side that is winning when the coin's move away from the
// price to beat is large against its recent volatility.
#pragma once

#include <string>

#include "base/common.h"

namespace vq {
struct Bot;

// One pass over every window family and coin of the rules' "crypto" member:
// publishes one CryptoRow per pair in crypto_rows and opens a bet through
// ExecuteBet when every test passes. JSON type errors (a window without a
// numeric "step", a product id that is not text, "markets" of the wrong type)
// leave the pass with the previous rows in place.
void RunCryptoEngine(Bot& bot, const Mode& mode);

// The event slug of a coin's window: coin, "-updown-", window name, "-", the
// window's start as UTC "%Y-%m-%d-%H%M", and "z".
std::string CryptoEventSlug(const std::string& coin, const std::string& window,
                            double window_start);

// The limit price of a crypto bet: starts at the seen price plus slip (capped
// a cent below hi, floored to the cent) and is lowered a cent at a time while
// its all-in cost (price plus fee) is not below the model's probability p of
// winning, but never below the seen price.
double CryptoLimitPrice(double price, double hi, double slip, double fee, double p);

}  // namespace vq
