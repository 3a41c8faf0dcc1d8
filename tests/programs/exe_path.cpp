// Test helper: the executable's path as the updater sees it, before and after
// its own file is moved aside the way an install does (to "<path>.old").
// Prints "start=<path>" and "after move=<path>", one per line.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "update/updater.h"

int main() {
  const std::string start = vq::ExecutablePath();
  if (!vq::platform::MoveReplace(start, start + ".old")) return 2;
  std::printf("start=%s\nafter move=%s\n", start.c_str(), vq::ExecutablePath().c_str());
  return 0;
}
