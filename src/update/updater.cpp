#include "update/updater.h"

namespace vq {
// Filled in by the self-update work.
void RemoveUpdateLeftovers() {}
void CheckForUpdate() {}
}  // namespace vq
