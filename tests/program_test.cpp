// The real velquor executable: its window under a private Xvfb, the
// single-instance guard between real processes, exit codes and the state
// file written on the way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "app/instance.h"
#include "support/process_util.h"
#include "support/program_window.h"
#include "support/test_util.h"
#include "update/identity.h"

namespace fs = std::filesystem;
using namespace vqtest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Today() { return vq::LocalDate(vq::WallNow()); }

// The state file of a fresh ledger whose day is `day`.
std::string FreshStateText(const std::string& day) {
  return "{\"bets\":{},\"day\":\"" + day +
         "\",\"day_live\":0.0,\"day_paper\":0.0,\"paper_cash\":500.0,\"parlays\":{}}";
}

// The state file of a fresh ledger written by a run that began on the local
// date `began` (a run across midnight may end on the next). The day is set by
// the sports loop's first roll-over; a program that stops at once (no
// display) may stop before it and then writes the day still empty.
testing::AssertionResult IsFreshState(const std::string& text, const std::string& began,
                                      bool may_stop_before_roll_over) {
  std::vector<std::string> days = {began, Today()};
  if (may_stop_before_roll_over) days.push_back("");
  for (const std::string& day : days)
    if (text == FreshStateText(day)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not the fresh ledger of this run: " << text;
}

// Waits until the sports loop's first roll-over has written a day into the
// state file of `folder`. The day written, or empty after `seconds`.
std::string WaitForRolledDay(const std::string& folder, double seconds) {
  auto t0 = Clock::now();
  const std::string marker = "\"day\":\"";
  while (Seconds(t0) < seconds) {
    std::string text = ReadFile(folder + "/data/vq_state.json");
    size_t at = text.find(marker);
    if (at != std::string::npos) {
      at += marker.size();
      size_t end = text.find('"', at);
      if (end != std::string::npos && end > at) return text.substr(at, end - at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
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
  // (0.027, 0.039, 0.078) shows in the gaps between the cards; outside the
  // window the screen stays black.
  Image shot;
  ASSERT_TRUE(ScreenshotAfterFirstFrame(x.display(), &shot));
  for (auto [px, py] : {std::pair{297, 150}, {372, 300}, {605, 900}}) {
    Rgb c = shot.at(px, py);
    EXPECT_NEAR(c.r, 7, 1) << px << "," << py;
    EXPECT_NEAR(c.g, 10, 1) << px << "," << py;
    EXPECT_NEAR(c.b, 20, 1) << px << "," << py;
  }
  // The sandbox build marks itself beside the title in the header (amber).
  int amber = 0;
  for (int py = 18; py < 48; ++py)
    for (int px = 290; px < 400; ++px) {
      Rgb c = shot.at(px, py);
      if (c.r > 120 && c.g > 90 && c.b < c.g) ++amber;
    }
  EXPECT_GT(amber, 30) << "no SANDBOX mark";
  Rgb outside = shot.at(1550, 970);
  EXPECT_EQ(outside.r + outside.g + outside.b, 0);

  // A copy in another folder runs beside it.
  pid_t pid2 = StartVelquor(other, x.display());
  ASSERT_TRUE(WaitForWindows(x.display(), 2)) << "second folder's instance has no window";

  // Both ran long enough to roll the day over; wait for it before closing,
  // then the ledger written on the way out carries that day.
  const std::string day = WaitForRolledDay(folder, 15);
  const std::string other_day = WaitForRolledDay(other, 15);
  EXPECT_FALSE(day.empty()) << "the sports loop never rolled the day over";
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(pid, 20000), 0);
  EXPECT_EQ(ExitCode(pid2, 20000), 0);
  EXPECT_TRUE(IsFreshState(ReadFile(folder + "/data/vq_state.json"), day, false));
  EXPECT_TRUE(IsFreshState(ReadFile(other + "/data/vq_state.json"), other_day, false));
}

TEST(Program, WithoutDisplayExitsOneAndStillWritesState) {
  TempDir tmp;
  std::string folder = MakeProgramFolder(tmp, "app");
  // Started from elsewhere: the program makes its own folder the working directory.
  const std::string began = Today();
  pid_t pid = StartVelquor(folder, "", {}, tmp / "err.txt");
  EXPECT_EQ(ExitCode(pid, 20000), 1);
  EXPECT_TRUE(IsFreshState(ReadFile(folder + "/data/vq_state.json"), began, true));
  EXPECT_FALSE(FileExists(tmp / "data"));
  // ... and says why, on the terminal it was started from.
  EXPECT_NE(ReadFile(tmp / "err.txt").find("no display: use velquor --headless\n"), std::string::npos)
      << ReadFile(tmp / "err.txt");
}

// --help, -h and --version answer and end at once, before anything starts; a
// word the run without a window does not know is a usage error.
TEST(Program, HelpVersionAndUnknownOptionsAnswerBeforeAnythingStarts) {
  TempDir tmp;
  const std::string folder = MakeProgramFolder(tmp, "app");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // expected start of each
  } cases[] = {
      {{"--help"}, 0, "usage: velquor [--headless]", ""},
      {{"-h"}, 0, "usage: velquor [--headless]", ""},
      {{"--headless", "--help"}, 0, "usage: velquor [--headless]", ""},
      {{"--version"}, 0, "Velquor build " + std::to_string(vq::BuildNumber) + "\n", ""},
      {{"--headless", "--frobnicate"}, 2, "", "velquor: unknown option \"--frobnicate\"\nusage: velquor"},
      {{"--headless", "stauts"}, 2, "", "velquor: unknown option \"stauts\"\nusage: velquor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv{folder + "/velquor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SpawnOptions opt;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    opt.stderr_path = tmp / "err.txt";
    int code = -1;
    const std::string out = RunCapture(argv, opt, &code, 20000);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    EXPECT_EQ(ReadFile(tmp / "err.txt").rfind(c.err, 0), 0u) << ReadFile(tmp / "err.txt");
    if (c.err.empty()) {
      EXPECT_EQ(ReadFile(tmp / "err.txt"), "");
    }
    EXPECT_FALSE(FileExists(folder + "/data")) << "something started";
  }
}

// True once `pid` has the instance lock file of a program folder open: it is
// at its single-instance guard (taking it, or waiting for it).
bool AtInstanceGuard(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.find("/locks/Velquor_") != std::string::npos) return true;
  }
  return false;
}

TEST(Program, SecondInstanceRefusesUnlessUpdated) {
  NORMAL_BUILD_ONLY();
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
    EXPECT_EQ(ExitCode(second, 30000), 0);
    EXPECT_LT(Seconds(t0), 12.0);  // never the 15 s wait of an updated start
    EXPECT_EQ(ReadFile(err), "Velquor is already open. Check the taskbar.\n");
  }

  // With "--updated" it waits for the first to exit, then 3 s more, then starts
  // (and, having no display, ends with 1 after writing its state, saying why).
  std::string err = tmp / "err-updated.txt";
  fs::remove(folder + "/data/vq_state.json");
  const std::string began = Today();
  pid_t updated = StartVelquor(folder, "", {"--updated"}, err);
  auto ceiling = Clock::now() + std::chrono::seconds(30);
  while (!AtInstanceGuard(updated) && !HasExited(updated) && Clock::now() < ceiling)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(AtInstanceGuard(updated)) << ReadFile(err);
  const auto asked_to_close = Clock::now();
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(first, 20000), 0);
  // It was still waiting when the first ended (it starts 3 s after that).
  EXPECT_FALSE(HasExited(updated));
  EXPECT_EQ(ExitCode(updated, 30000), 1);
  EXPECT_GE(Seconds(asked_to_close), 3.0);
  EXPECT_EQ(ReadFile(err), "no display: use velquor --headless\n");
  EXPECT_TRUE(IsFreshState(ReadFile(folder + "/data/vq_state.json"), began, true));
}

TEST(Program, UpdatedStartGivesUpAfterFifteenSeconds) {
  NORMAL_BUILD_ONLY();
  TempDir tmp;
  Xvfb x;
  ASSERT_TRUE(x.ok());
  std::string folder = MakeProgramFolder(tmp, "app");
  pid_t first = StartVelquor(folder, x.display());
  ASSERT_TRUE(WaitForWindows(x.display(), 1));
  std::string err = tmp / "err.txt";
  auto t0 = Clock::now();
  pid_t updated = StartVelquor(folder, "", {"--updated"}, err);
  EXPECT_EQ(ExitCode(updated, 60000), 0);
  double took = Seconds(t0);
  EXPECT_GE(took, 15.0);  // the wait starts after t0
  EXPECT_LT(took, 40.0);  // it gave up rather than waiting on
  EXPECT_EQ(ReadFile(err), "Velquor is already open. Check the taskbar.\n");
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(first, 20000), 0);
}
