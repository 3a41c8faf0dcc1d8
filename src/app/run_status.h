// What a running copy says about itself for `velquor status`: a small file in
// the data folder (vq_running.json, owner-only, replaced atomically) written
// when the program starts and every few seconds while it runs, and removed
// when it stops. A copy that ended without a chance to remove it leaves it
// behind; the instance guard, not the file, says whether a copy runs.
#pragma once

#include <string>

#include "base/common.h"

namespace vq {

struct Bot;

// Seconds between two writes of the file.
inline constexpr double kRunStatusInterval = 5;

std::string RunStatusPath();

// The file's text for `bot` now: one compact JSON object, members in
// ascending order: "build", "exchange_ok" and "maker_ok" (Unix seconds of the
// last answer, 0 none yet), "headless", "key" ("none", "not checked yet",
// "accepted", "refused"), "mode", "pid", "rules_loaded_at" (0: none yet),
// "rules_version" (the first 12 hexadecimal characters of the SHA-256 of the
// rules document as installed, empty before the first), "started" and
// "written" (Unix seconds).
std::string RunStatusText(Bot& bot, bool headless, double started);

// Writes the file at once, then every kRunStatusInterval on a thread of its
// own, until StopRunStatus, which joins that thread and removes the file.
void StartRunStatus(Bot& bot, bool headless);
void StopRunStatus();

}  // namespace vq
