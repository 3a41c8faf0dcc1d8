/*
 * Runs child processes for tests with bounded waits. Spawn starts a child with redirected streams
 * and an adjusted environment, and WaitExit polls for its end and reaps it; SpawnListening and
 * RunCapture are built on these two, and Screenshot on RunCapture. Xvfb forks by itself and learns
 * its display number over a pipe. Once WaitExit has returned true, the pid is spent and must not
 * be signalled, since the system may reuse it.
 */
#include "support/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/test_util.h"

extern char** environ;

namespace vqtest {

namespace {

// Inherited entries named in either list are dropped before set_env is appended, so an inherited
// DISPLAY=:0 can't shadow a given DISPLAY=:5. A name in both lists ends up set.
std::vector<std::string> BuildEnv(const SpawnOptions& opt) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opt.unset_env) drop |= (u == name);
    for (const auto& s : opt.set_env) drop |= (s.substr(0, s.find('=')) == name);
    if (!drop) env.push_back(kv);
  }
  for (const auto& s : opt.set_env) env.push_back(s);
  return env;
}

// The pointers refer into the strings of `v`, which must stay alive and unchanged while they are
// used. The closing nullptr marks the end of the list for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The first argument must be the program's path, as PATH is not searched. Returns -1 when the
// spawn fails; otherwise the caller has to reap the child.
pid_t Spawn(const std::vector<std::string>& argv_in, const SpawnOptions& opt) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = BuildEnv(opt);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  std::string out = opt.stdout_path.empty() ? "/dev/null" : opt.stdout_path;
  std::string err = opt.stderr_path.empty() ? "/dev/null" : opt.stderr_path;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so relative stream paths are resolved before the
  // directory changes.
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A timeout of 0 checks exactly once. False means still running or not waitable, for instance
// already reaped, and leaves *code untouched. Death by a signal is reported as 128 plus its
// number, so SIGKILL gives 137.
bool WaitExit(pid_t pid, int timeout_ms, int* code) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so a later WaitExit still gets its status. waitid also
  // returns 0 when nothing has exited, hence the si_pid check.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A child that exits before it is ready is started again after a second, until retry_for has
// passed. One that stays alive but unready past ready_within ends the attempts: the result is
// false and `pid` still names the running child, which the caller must stop.
bool SpawnListening(const std::vector<std::string>& argv, const SpawnOptions& opt,
                    const std::function<bool()>& ready, std::chrono::seconds ready_within,
                    std::chrono::seconds retry_for, pid_t& pid) {
  const auto retry_until = std::chrono::steady_clock::now() + retry_for;
  for (;;) {
    pid = Spawn(argv, opt);
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + ready_within;
    bool refused = false;
    while (!refused) {
      if (ready()) return true;
      if (WaitExit(pid, 0, nullptr)) {
        pid = -1;
        refused = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (std::chrono::steady_clock::now() > retry_until) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::string RunCapture(const std::vector<std::string>& argv, const SpawnOptions& opt_in, int* code,
                       int timeout_ms) {
  char tmpl[] = "/tmp/vqcap-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  close(fd);
  SpawnOptions opt = opt_in;
  // Output goes to a file, not a pipe, so a child that writes a lot can't block while this
  // function only waits for its exit.
  opt.stdout_path = tmpl;
  pid_t pid = Spawn(argv, opt);
  int c = -1;
  if (pid > 0 && !WaitExit(pid, timeout_ms, &c)) {
    // After a timeout the output written so far is still returned, normally with code 137. If the
    // spawn failed, the code stays -1.
    kill(pid, SIGKILL);
    WaitExit(pid, 5000, &c);
  }
  if (code) *code = c;
  std::string text = ReadFile(tmpl);
  unlink(tmpl);
  return text;
}

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string fdarg = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fdarg.c_str(), "-screen", "0", screen.c_str(),
           "-nolisten", "tcp", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    _exit(127);
  }
  // With the parent's write end closed, a dying Xvfb shows up as end of file instead of using up
  // the whole deadline.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string digits;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) > 0) {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      digits.push_back(c);
    }
  }
  close(fds[0]);
  // Reading "7" and a newline gives ":7"; display_ stays unset if no digit arrived.
  if (!digits.empty()) display_ = ":" + digits;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int code;
    if (!WaitExit(pid_, 5000, &code)) {
      kill(pid_, SIGKILL);
      WaitExit(pid_, 5000, &code);
    }
  }
}

bool Screenshot(const std::string& display, Image* out) {
  SpawnOptions opt;
  opt.set_env = {"DISPLAY=" + display};
  int code = -1;
  std::string ppm = RunCapture({"/usr/bin/import", "-window", "root", "-depth", "8", "ppm:-"}, opt, &code);
  if (code != 0 || ppm.compare(0, 2, "P6") != 0) return false;
  std::istringstream in(ppm);
  std::string magic;
  int maxval = 0;
  in >> magic >> out->width >> out->height >> maxval;
  // Takes exactly one whitespace byte after the maximum value. Skipping more could swallow pixel
  // bytes that happen to look like whitespace.
  in.get();
  size_t n = static_cast<size_t>(out->width) * out->height * 3;
  size_t start = static_cast<size_t>(in.tellg());
  // A maximum of 255 means one byte per sample, which the size n relies on: 640 x 480 needs 921600
  // bytes.
  if (maxval != 255 || ppm.size() < start + n) return false;
  out->rgb.assign(ppm.begin() + start, ppm.begin() + start + n);
  return true;
}

}  // namespace vqtest
