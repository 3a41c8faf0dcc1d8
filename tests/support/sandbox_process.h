// velquor-sandbox as a child process, with its admin interface.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/common.h"

namespace vqtest {

struct SandboxProcess {
  pid_t pid = -1;
  int gateway = 0, api = 0, feed = 0, admin = 0;
  std::string out;  // its standard output

  // Starts it on `scenario_text` with its data in `dir`. Ephemeral ports, or
  // with `fixed_ports` the ones a sandbox build of the program is made for
  // (the real executable talks to those). The admin port is always ephemeral.
  bool Start(const std::string& dir, const std::string& scenario_text, double wall_offset = 0,
             bool fixed_ports = false);
  // SIGTERM; the exit status (-1 when it had to be killed).
  int Stop();
  ~SandboxProcess() { Stop(); }

  // One admin request; a failed one is a test failure and gives null.
  vq::Json Admin(const std::string& method, const std::string& path, const vq::Json& body = vq::Json());
};

// The default scenario of the repository, as text, without its comment.
std::string DefaultScenarioText();

}  // namespace vqtest
