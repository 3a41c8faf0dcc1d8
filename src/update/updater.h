// Self-update: leftovers of a previous update and the periodic update check.
#pragma once

namespace vq {

// Removes the ".download" and ".old" files beside the executable.
void RemoveUpdateLeftovers();

// One update check against the maker's service.
void CheckForUpdate();

}  // namespace vq
