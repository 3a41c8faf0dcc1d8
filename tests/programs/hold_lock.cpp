// Test helper: takes an instance lock in a process of its own.
//   hold_lock <user directory> <lock name>
// Prints "locked" or "refused" on standard output, then waits for a line on
// standard input: a number of milliseconds to keep holding before exiting.
// End of input exits at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vq::platform::SetUserDirectory(argv[1]);
  int handle = vq::platform::OpenInstanceLock(argv[2]);
  bool held = handle >= 0 && vq::platform::TakeInstanceLock(handle, 0) == vq::platform::LockResult::kTaken;
  std::printf("%s\n", held ? "locked" : "refused");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line)));
  }
  return 0;
}
