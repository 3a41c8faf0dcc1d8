// Child processes and a private X server for tests that run real programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vqtest {

struct SpawnOptions {
  std::string cwd;                       // empty: inherit
  std::vector<std::string> set_env;      // "NAME=value" added or replaced
  std::vector<std::string> unset_env;    // names removed
  std::string stdout_path;               // empty: /dev/null
  std::string stderr_path;               // empty: /dev/null
};

// Starts argv[0] (a path) with the arguments. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Waits up to timeout_ms for the child to exit. True when it exited; `code`
// gets the exit status, or 128 + signal number when it was killed.
bool WaitExit(pid_t pid, int timeout_ms, int* code);

// Runs a command to completion and returns its standard output (empty on failure).
std::string RunCapture(const std::vector<std::string>& argv, const SpawnOptions& opt = {},
                       int* code = nullptr, int timeout_ms = 30000);

// A private Xvfb server on a free display number; stopped on destruction.
class Xvfb {
 public:
  Xvfb(int width = 1600, int height = 1000);
  ~Xvfb();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One RGB pixel of a screenshot.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Screenshot of the whole screen of `display` (ImageMagick import), as rows of pixels.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
  Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};
bool Screenshot(const std::string& display, Image* out);

}  // namespace vqtest
