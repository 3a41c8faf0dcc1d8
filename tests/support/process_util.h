// Child processes and a private X server for tests that run real programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vqtest {

struct SpawnOptions {
  std::string cwd;                       // empty: inherit
  std::vector<std::string> set_env;      // "NAME=value" added or replaced
  std::vector<std::string> unset_env;    // names removed
  std::string stdout_path;               // empty: /dev/null
  std::string stderr_path;               // empty: /dev/null
  std::string stdin_path;                // empty: /dev/null
};

// Starts argv[0] (a path) with the arguments. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Waits up to timeout_ms for the child to exit. True when it exited; `code`
// gets the exit status, or 128 + signal number when it was killed.
bool WaitExit(pid_t pid, int timeout_ms, int* code);

// True when the child has ended; it is left to WaitExit to collect.
bool HasExited(pid_t pid);

// Starts a service that listens on loopback and waits up to `ready_within`
// for `ready()`. A child that exits first was refused its port; it is started
// again, a second apart, until `retry_for` has passed (the fixed test ports
// lie in the system's range of outgoing ports, where a closed connection of
// an earlier test can hold one for up to a minute). `pid` is the running
// child, or -1. True once it is ready.
bool SpawnListening(const std::vector<std::string>& argv, const SpawnOptions& opt,
                    const std::function<bool()>& ready, std::chrono::seconds ready_within,
                    std::chrono::seconds retry_for, pid_t& pid);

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
