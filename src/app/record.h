// The program's recorder (`--record`): every public answer it reads and every
// rules box it receives go into the day's recording file (store/recording.h).
#pragma once

#include <cstdint>

#include "store/recording.h"

namespace vq {

// The recorder's reads of settlements: first this long after the market's
// book was last read, then twice as long each time up to the longest wait;
// at most one read per gap; a market not read for the watch time is dropped.
inline constexpr long long kSettlementFirstWaitMs = 60 * 1000;
inline constexpr long long kSettlementLongestWaitMs = 20 * 60 * 1000;
inline constexpr long long kSettlementReadGapMs = 1000;
inline constexpr long long kSettlementWatchMs = 2LL * 24 * 3600 * 1000;

// Starts recording into RecordingsDir(): installs the observers of public
// answers, rules boxes and loop passes, and starts the keeper thread (frame
// ends on time, settlement reads of every market whose book was read).
// Before starting, and whenever a new UTC day's file begins, the oldest days
// are removed while the folder holds `limit_bytes` or more.
void StartRecording(uint64_t limit_bytes = kRecordingFolderLimitBytes);
// Removes the observers and closes the file (its last frame ends).
void StopRecording();

// The day file an answer at `t_ms` (Unix ms) goes to: RecordingsDir() +
// "/YYYY-MM-DD.jsonl.zst" of its UTC date.
std::string RecordingPathFor(long long t_ms);

// Removes the oldest day files while the folder holds `limit_bytes` or more
// (never the file named `keep`).
void TrimRecordings(uint64_t limit_bytes, const std::string& keep);

}  // namespace vq
