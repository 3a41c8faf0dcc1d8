// The three file helpers through which the program reaches its folder `data`.
#pragma once

#include <string>

namespace vq {

// Returns the relative path "data", creating the folder first (errors ignored).
std::string DataDir();

// Whole content of a file read in binary; empty when it cannot be opened.
std::string ReadWholeFile(const std::string& path);

// Replaces `path` atomically: write `path`.tmp, flush it to disk, rename it over
// `path`, then flush the folder so the rename itself survives a power loss.
// Returns true when the file was replaced; on failure the old file is untouched.
bool WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace vq
