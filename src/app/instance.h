// Working directory and the per-folder single-instance guard.
#pragma once

#include <string>

namespace vq {

// "Local\Velquor_" followed by the decimal FNV-1a (64-bit) hash of the folder
// path with A-Z lower-cased. One instance per folder, whatever the case.
std::string InstanceMutexName(const std::string& folder);

// FNV-1a, 64-bit, over the ASCII-lower-cased bytes.
unsigned long long FolderHash(const std::string& folder);

// Makes the executable's folder (or, when its path is unknown, the current
// folder) the working directory. False when it cannot be set.
bool EnterProgramFolder();

// True when argv[1] is exactly "--updated".
bool IsUpdatedStart(int argc, char** argv);

// Takes the single-instance guard for the working directory. With `updated`
// an instance already running is waited for up to 15000 ms. Returns false
// only when another instance holds the folder (the caller shows the message
// and exits 0). A guard that cannot be made or taken for any other reason
// lets the program run unguarded.
bool TakeInstanceGuard(bool updated);

// Lets go of the guard this process holds (nothing when it holds none), for a
// process that goes on as the updated build: the new image takes it afresh.
void ReleaseInstanceGuard();

inline constexpr const char* kAlreadyOpenText = "Velquor is already open. Check the taskbar.";
inline constexpr const char* kAlreadyOpenCaption = "Velquor";

}  // namespace vq
