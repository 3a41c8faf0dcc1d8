// The three file helpers through which the program reaches its folder `data`.
#pragma once

#include <string>

namespace vq {

// Returns the relative path "data", creating the folder first (errors ignored).
std::string DataDir();

// Whole content of a file read in binary; empty when it cannot be opened.
std::string ReadWholeFile(const std::string& path);

// The bytes of a file from `offset` to its end (empty when the file is shorter
// or cannot be opened). `size` gets the file's length, or -1 when it cannot be
// opened. For readers of files that are only ever appended to.
std::string ReadFileFrom(const std::string& path, long long offset, long long* size);

// Replaces `path` atomically: write `path`.tmp, flush it to disk, rename it over
// `path`, then flush the folder so the rename itself survives a power loss.
// Returns true when the file was replaced; on failure the old file is untouched
// and the temporary file it wrote is removed.
bool WriteFileAtomic(const std::string& path, const std::string& text);

// With false, WriteFileAtomic still replaces files through a temporary file
// and a rename but does not wait for the disk (no flushes): for the replay,
// whose files can be made again at any time. True (the default) everywhere else.
void SetDiskFlushes(bool on);

}  // namespace vq
