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
#include "support/program_window.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace vqtest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string FreshStateText() {
  return "{\"bets\":{},\"day\":\"" + vq::LocalDate(vq::WallNow()) +
         "\",\"day_live\":0.0,\"day_paper\":0.0,\"paper_cash\":500.0,\"parlays\":{}}";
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
