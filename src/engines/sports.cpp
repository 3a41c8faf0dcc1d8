#include "engines/sports.h"

namespace vq {
// Filled in by the engines work.
void RunSportsEngines(Bot&, const Mode&) {}
}  // namespace vq
