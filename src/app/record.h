// The program's recorder (`--record`): every public answer it reads and every
// rules box it receives go into the day's recording file (store/recording.h).
#pragma once

#include <cstdint>

#include "store/recording.h"

namespace vq {

// Starts recording into RecordingsDir(): installs the observers of public
// answers and rules boxes. Before starting, and whenever a new UTC day's file
// begins, the oldest days are removed while the folder holds `limit_bytes`
// or more.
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
