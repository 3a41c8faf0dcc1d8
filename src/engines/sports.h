// Favorites and closer engines over the live sports scan.
#pragma once

#include "app/common.h"

namespace vq {
struct Bot;
void RunSportsEngines(Bot& bot, const Mode& mode);
}  // namespace vq
