// The real velquor executable: its window under a private Xvfb, the
// single-instance guard between real processes, exit codes and the state
// file written on the way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/clock.h"
#include "app/instance.h"
#include "support/process_util.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace vqtest;
using Clock = std::chrono::steady_clock;

namespace {

// A program folder of its own: a copy of the executable, so `data` lands here.
std::string MakeProgramFolder(const TempDir& tmp, const std::string& name) {
  std::string folder = tmp / name;
  fs::create_directories(folder);
  fs::copy_file(BuiltProgram("velquor"), folder + "/velquor");
  return folder;
}

pid_t StartVelquor(const std::string& folder, const std::string& display,
                   std::vector<std::string> args = {}, const std::string& err_file = "") {
  std::vector<std::string> argv{folder + "/velquor"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opt;
  if (display.empty()) {
    opt.unset_env = {"DISPLAY"};
  } else {
    // The OpenGL driver is not built with the sanitizers: it is unloaded at
    // exit with allocations still live (the leak checker cannot attribute them)
    // and synchronises in ways the thread sanitizer misreads. Windowed children
    // therefore run without sanitizer reports; our own code is checked by the
    // other tests, which run the same loops, start-up and shutdown in-process.
    opt.set_env = {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0",
                   "TSAN_OPTIONS=report_bugs=0"};
  }
  opt.stderr_path = err_file;
  return Spawn(argv, opt);
}

std::vector<std::string> FindWindows(const std::string& display) {
  SpawnOptions opt;
  opt.set_env = {"DISPLAY=" + display};
  std::string out = RunCapture({"/usr/bin/xdotool", "search", "--name", "^VELQUOR$"}, opt);
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

bool WaitForWindows(const std::string& display, size_t count, int timeout_ms = 90000) {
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
  ASSERT_EQ(code, 0) << "no VELQUOR window to close";
}

// The windowed tests drive the uninstrumented OpenGL driver, which under the
// thread sanitizer can stall a window for minutes; they run in the normal and
// address-sanitizer builds. The loops are checked under it in-process.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#define SKIP_WINDOWS_UNDER_TSAN() \
  if (kThreadSanitizer) GTEST_SKIP() << "windowed test skipped in the thread-sanitizer build"

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string FreshStateText() {
  return "{\"bets\":{},\"day\":\"" + vq::LocalDate(vq::WallNow()) +
         "\",\"day_live\":0.0,\"day_paper\":0.0,\"paper_cash\":500.0,\"parlays\":{}}";
}

// Waits for exit; kills the child when it does not end in time.
int ExitCode(pid_t pid, int timeout_ms) {
  int code = -1;
  if (!WaitExit(pid, timeout_ms, &code)) {
    kill(pid, SIGKILL);
    WaitExit(pid, 5000, &code);
    ADD_FAILURE() << "process " << pid << " did not exit in " << timeout_ms << " ms";
    return -1;
  }
  return code;
}

}  // namespace

TEST(InstanceName, FoldsCaseAndHashesWithFnv1a) {
  EXPECT_EQ(vq::InstanceMutexName("c:\\trading"), "Local\\Velquor_2974244966706163197");
  EXPECT_EQ(vq::InstanceMutexName("C:\\Trading"), "Local\\Velquor_2974244966706163197");
  EXPECT_NE(vq::InstanceMutexName("/home/a/velquor"), vq::InstanceMutexName("/home/b/velquor"));
  // Only A-Z fold: bytes above 0x7f are hashed as they are.
  EXPECT_NE(vq::FolderHash("/opt/\xc3\x84"), vq::FolderHash("/opt/\xc3\xa4"));
  EXPECT_EQ(vq::InstanceMutexName("").substr(14), "14695981039346656037");
}

TEST(Program, WindowOpensDrawsAndClosesCleanly) {
  SKIP_WINDOWS_UNDER_TSAN();
  TempDir tmp;
  Xvfb x;
  ASSERT_TRUE(x.ok());
  std::string folder = MakeProgramFolder(tmp, "app");
  std::string other = MakeProgramFolder(tmp, "other");
  pid_t pid = StartVelquor(folder, x.display(), {}, tmp / "first.err");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForWindows(x.display(), 1))
      << "no window titled VELQUOR; the program said: " << ReadFile(tmp / "first.err");

  SpawnOptions opt;
  opt.set_env = {x.env()};
  std::string id = FindWindows(x.display()).front();
  std::string geometry = RunCapture({"/usr/bin/xdotool", "getwindowgeometry", id}, opt);
  EXPECT_NE(geometry.find("Geometry: 1500x940"), std::string::npos) << geometry;

  // Let a few frames draw, then look at the pixels: the page background
  // (0.027, 0.039, 0.078) covers the window; outside it the screen stays black.
  // (Slow builds take a while for their first frame: wait for one.)
  Image shot;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
  } while (shot.at(750, 470).b == 0 && Clock::now() < deadline);
  for (auto [px, py] : {std::pair{10, 10}, {750, 470}, {1490, 930}}) {
    Rgb c = shot.at(px, py);
    EXPECT_NEAR(c.r, 7, 1) << px << "," << py;
    EXPECT_NEAR(c.g, 10, 1) << px << "," << py;
    EXPECT_NEAR(c.b, 20, 1) << px << "," << py;
  }
  // The sandbox build marks itself in the lower left corner (amber text).
  int amber = 0;
  for (int py = 940 - 28; py < 940 - 8; ++py)
    for (int px = 12; px < 90; ++px) {
      Rgb c = shot.at(px, py);
      if (c.r > 120 && c.g > 90 && c.b < c.g) ++amber;
    }
  EXPECT_GT(amber, 30) << "no SANDBOX mark";
  Rgb outside = shot.at(1550, 970);
  EXPECT_EQ(outside.r + outside.g + outside.b, 0);

  // A copy in another folder runs beside it.
  pid_t pid2 = StartVelquor(other, x.display());
  ASSERT_TRUE(WaitForWindows(x.display(), 2)) << "second folder's instance has no window";

  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(pid, 20000), 0);
  EXPECT_EQ(ExitCode(pid2, 20000), 0);
  EXPECT_EQ(ReadFile(folder + "/data/vq_state.json"), FreshStateText());
  EXPECT_EQ(ReadFile(other + "/data/vq_state.json"), FreshStateText());
}

TEST(Program, WithoutDisplayExitsOneAndStillWritesState) {
  TempDir tmp;
  std::string folder = MakeProgramFolder(tmp, "app");
  // Started from elsewhere: the program makes its own folder the working directory.
  pid_t pid = StartVelquor(folder, "");
  EXPECT_EQ(ExitCode(pid, 20000), 1);
  EXPECT_EQ(ReadFile(folder + "/data/vq_state.json"), FreshStateText());
  EXPECT_FALSE(FileExists(tmp / "data"));
}

TEST(Program, SecondInstanceRefusesUnlessUpdated) {
  SKIP_WINDOWS_UNDER_TSAN();
  TempDir tmp;
  Xvfb x;
  ASSERT_TRUE(x.ok());
  std::string folder = MakeProgramFolder(tmp, "app");
  pid_t first = StartVelquor(folder, x.display());
  ASSERT_TRUE(WaitForWindows(x.display(), 1));

  // None of these is the restart flag: refused at once with the message, exit 0.
  const std::vector<std::vector<std::string>> not_the_flag = {
      {}, {"--UPDATED"}, {"--updated=1"}, {"x", "--updated"}, {" --updated"}};
  for (const auto& args : not_the_flag) {
    std::string err = tmp / "err.txt";
    auto t0 = Clock::now();
    pid_t second = StartVelquor(folder, "", args, err);
    EXPECT_EQ(ExitCode(second, 10000), 0);
    EXPECT_LT(Seconds(t0), 3.0);
    EXPECT_EQ(ReadFile(err), "Velquor is already open. Check the taskbar.\n");
  }

  // With "--updated" it waits for the first to exit, then 3 s more, then starts
  // (and, having no display, ends with 1 after writing its state).
  std::string err = tmp / "err-updated.txt";
  fs::remove(folder + "/data/vq_state.json");
  auto t0 = Clock::now();
  pid_t updated = StartVelquor(folder, "", {"--updated"}, err);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(first, 20000), 0);
  EXPECT_EQ(ExitCode(updated, 20000), 1);
  double took = Seconds(t0);
  EXPECT_GE(took, 4.8);
  EXPECT_LT(took, 12.0);
  EXPECT_EQ(ReadFile(err), "");
  EXPECT_EQ(ReadFile(folder + "/data/vq_state.json"), FreshStateText());
}

TEST(Program, UpdatedStartGivesUpAfterFifteenSeconds) {
  SKIP_WINDOWS_UNDER_TSAN();
  TempDir tmp;
  Xvfb x;
  ASSERT_TRUE(x.ok());
  std::string folder = MakeProgramFolder(tmp, "app");
  pid_t first = StartVelquor(folder, x.display());
  ASSERT_TRUE(WaitForWindows(x.display(), 1));
  std::string err = tmp / "err.txt";
  auto t0 = Clock::now();
  pid_t updated = StartVelquor(folder, "", {"--updated"}, err);
  EXPECT_EQ(ExitCode(updated, 30000), 0);
  double took = Seconds(t0);
  EXPECT_GE(took, 14.8);
  EXPECT_LT(took, 19.0);
  EXPECT_EQ(ReadFile(err), "Velquor is already open. Check the taskbar.\n");
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(first, 20000), 0);
}
