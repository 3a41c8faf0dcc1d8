// Crypto up-or-down engine.
#pragma once

#include "app/common.h"

namespace vq {
struct Bot;
void RunCryptoEngine(Bot& bot, const Mode& mode);
}  // namespace vq
