/*
 * Runs a copied velquor executable as a child process on a given X display and handles its windows
 * from outside, through xdotool and the x_close helper. MakeProgramFolder must come before
 * StartVelquor, which takes the executable from that folder; the pid it returns goes to ExitCode,
 * which collects the child. The window functions keep no state and pass the display name to the
 * tool as DISPLAY.
 */
#include "support/program_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace vqtest {

std::string MakeProgramFolder(const TempDir& tmp, const std::string& name) {
  std::string folder = tmp / name;
  fs::create_directories(folder);
  fs::copy_file(BuiltProgram("velquor"), folder + "/velquor");
  return folder;
}

pid_t StartVelquor(const std::string& folder, const std::string& display, std::vector<std::string> args,
                   const std::string& err_file) {
  std::vector<std::string> argv{folder + "/velquor"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opt;
  if (display.empty()) {
    // Left alone, the child would inherit the DISPLAY of the test run.
    opt.unset_env = {"DISPLAY"};
  } else {
    opt.set_env = {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0", "TSAN_OPTIONS=report_bugs=0"};
  }
  opt.stderr_path = err_file;
  return Spawn(argv, opt);
}

std::vector<std::string> FindWindows(const std::string& display) {
  SpawnOptions opt;
  opt.set_env = {"DISPLAY=" + display};
  // The pattern is a regular expression anchored at both ends, so a title that merely contains
  // VELQUOR is not counted.
  std::string out = RunCapture({"/usr/bin/xdotool", "search", "--name", "^VELQUOR$"}, opt);
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

bool WaitForWindows(const std::string& display, size_t count, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (FindWindows(display).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void CloseWindows(const std::string& display) {
  SpawnOptions opt;
  opt.set_env = {"DISPLAY=" + display};
  int code = -1;
  RunCapture({BuiltProgram("x_close"), "VELQUOR"}, opt, &code);
  // ASSERT_EQ leaves this void function, but not the calling test.
  ASSERT_EQ(code, 0) << "no VELQUOR window to close";
}

// Takes at least one screenshot, even with a timeout of 0. A blue value of 0 at (750, 470) counts
// as not drawn yet; the display must be larger than that, since at() checks no bounds.
bool ScreenshotAfterFirstFrame(const std::string& display, Image* shot, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!Screenshot(display, shot)) return false;
  } while (shot->at(750, 470).b == 0 && Clock::now() < deadline);
  return shot->at(750, 470).b != 0;
}

bool XdoTool(const std::string& display, const std::vector<std::string>& args) {
  SpawnOptions opt;
  opt.set_env = {"DISPLAY=" + display};
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  RunCapture(argv, opt, &code);
  return code == 0;
}

int ExitCode(pid_t pid, int timeout_ms) {
  int code = -1;
  if (!WaitExit(pid, timeout_ms, &code)) {
    kill(pid, SIGKILL);
    // The second wait collects the killed child; its status gives way to -1.
    WaitExit(pid, 5000, &code);
    ADD_FAILURE() << "process " << pid << " did not exit in " << timeout_ms << " ms";
    return -1;
  }
  return code;
}

}  // namespace vqtest
