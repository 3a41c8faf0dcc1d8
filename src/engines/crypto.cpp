#include "engines/crypto.h"

namespace vq {
// Filled in by the engines work.
void RunCryptoEngine(Bot&, const Mode&) {}
}  // namespace vq
