// The real velquor executable in a folder of its own, its window on a private
// X server, and how tests find, wait for and close it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process_util.h"
#include "support/test_util.h"

namespace vqtest {

// A program folder of its own under `tmp`: a copy of the executable, so `data` lands there.
std::string MakeProgramFolder(const TempDir& tmp, const std::string& name);

// Starts the copy in `folder`. Without a display the child has none. Windowed
// children run without sanitizer reports: the OpenGL driver is not built with
// the sanitizers (it is unloaded at exit with allocations still live, and
// synchronises in ways the thread sanitizer misreads); our own code is checked
// by the tests that run the same loops, start-up and shutdown in-process.
pid_t StartVelquor(const std::string& folder, const std::string& display,
                   std::vector<std::string> args = {}, const std::string& err_file = "");

// Ids of the windows titled VELQUOR.
std::vector<std::string> FindWindows(const std::string& display);
bool WaitForWindows(const std::string& display, size_t count, int timeout_ms = 90000);
// Asks every VELQUOR window to close, as the window manager would.
void CloseWindows(const std::string& display);

// A screenshot taken once the window has drawn its first frames (slow builds
// take a while): the page background shows at the window's centre.
bool ScreenshotAfterFirstFrame(const std::string& display, Image* shot, int timeout_ms = 30000);

// Runs xdotool with `args` on `display`; true when it succeeded.
bool XdoTool(const std::string& display, const std::vector<std::string>& args);

// Waits for exit; kills the child when it does not end in time (a test failure).
int ExitCode(pid_t pid, int timeout_ms);

// The windowed tests drive the uninstrumented OpenGL driver, which under the
// thread sanitizer can stall a window for minutes; they run in the normal and
// address-sanitizer builds. The loops are checked under it in-process.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#define SKIP_WINDOWS_UNDER_TSAN() \
  if (::vqtest::kThreadSanitizer) GTEST_SKIP() << "windowed test skipped in the thread-sanitizer build"

// Cases that run the real program for long stretches to time its waits or to
// watch two builds hand over: in the normal build only. The code they reach
// (the updater, the instance guard, the loops) is checked in-process in every
// build, and the crash test runs the real program under a sanitizer; these
// minutes of waiting would add time, not findings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#define NORMAL_BUILD_ONLY() \
  if (::vqtest::kSanitizerBuild) GTEST_SKIP() << "real-program case run in the normal build only"

}  // namespace vqtest
