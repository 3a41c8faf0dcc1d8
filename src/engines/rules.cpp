#include "engines/rules.h"

namespace vq {
// Filled in by the trading-rules work: until then no document is ever installed.
void RefreshRules(Bot&) {}
}  // namespace vq
