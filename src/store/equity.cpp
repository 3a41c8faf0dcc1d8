#include "store/equity.h"

#include "app/bot.h"

namespace vq {

// Filled in by the equity-history work.
double Equity(Bot&, const Mode&) { return 0; }
void AppendEquityPoint(const Mode&, double) {}

}  // namespace vq
