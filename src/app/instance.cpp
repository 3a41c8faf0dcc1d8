#include "app/instance.h"

#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace vq {

unsigned long long FolderHash(const std::string& folder) {
  unsigned long long h = 14695981039346656037ull;
  for (unsigned char c : folder) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string InstanceMutexName(const std::string& folder) {
  return "Local\\Velquor_" + std::to_string(FolderHash(folder));
}

bool EnterProgramFolder() {
  std::error_code ec;
  std::filesystem::path folder;
  std::string exe = platform::ExecutablePath();
  if (!exe.empty())
    folder = platform::PathFromUtf8(exe).parent_path();
  else
    folder = std::filesystem::current_path(ec);
  if (ec || folder.empty()) return false;
  std::filesystem::current_path(folder, ec);
  return !ec;
}

bool IsUpdatedStart(int argc, char** argv) {
  return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "--updated") == 0;
}

namespace {
int g_guard = -1;  // the lock this process holds; -1: none
}  // namespace

void ReleaseInstanceGuard() {
  if (g_guard < 0) return;
  platform::CloseInstanceLock(g_guard);
  g_guard = -1;
}

bool TakeInstanceGuard(bool updated) {
  int handle = platform::OpenInstanceLock(InstanceMutexName(platform::CurrentFolderNarrow()));
  if (handle < 0) return true;  // no guard can be made: run without one
  platform::LockResult r = platform::TakeInstanceLock(handle, 0);
  if (r == platform::LockResult::kHeldElsewhere && updated) r = platform::TakeInstanceLock(handle, 15000);
  // Only a lock that another process holds refuses this start. A lock that
  // cannot be taken at all (a file system without locks) is no guard, as when
  // none can be opened: the program runs without one rather than never.
  if (r == platform::LockResult::kTaken) g_guard = handle;
  if (r != platform::LockResult::kHeldElsewhere) return true;
  // A refused start lets go of the name before it shows its message: a named
  // mutex lives while any process has it open, so a message left on screen
  // would otherwise keep the folder "open" after the real instance has ended.
  platform::CloseInstanceLock(handle);
  return false;
}

}  // namespace vq
