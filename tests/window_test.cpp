// The dashboard in the real window: the program started on a private X
// server, looked at through screenshots and clicked with xdotool as a person
// would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/program_window.h"

using namespace vqtest;
using Clock = std::chrono::steady_clock;

namespace {

// A palette colour on the 0..255 scale of a screenshot.
Rgb Px(float r, float g, float b) {
  return Rgb{static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
             static_cast<int>(std::lround(b * 255))};
}
const Rgb kUiBlue = Px(0.086f, 0.322f, 0.941f);
const Rgb kUiControl = Px(0.075f, 0.1f, 0.18f);
const Rgb kTurnOff = Px(0.35f, 0.1f, 0.16f);

bool Near(Rgb a, Rgb b, int tol = 3) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::string Str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Centre of the pixels of colour `c` inside the box; false when there are none.
bool FindColour(const Image& img, Rgb c, int x0, int y0, int x1, int y1, int* cx, int* cy) {
  long sx = 0, sy = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (Near(img.at(x, y), c, 2)) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 50) return false;
  *cx = static_cast<int>(sx / n);
  *cy = static_cast<int>(sy / n);
  return true;
}

const char* kAcceptedSettings =
    "{\n"
    " \"accepted\": true,\n"
    " \"bet\": 10.0,\n"
    " \"closer\": true,\n"
    " \"crypto\": true,\n"
    " \"day_stop\": 30.0,\n"
    " \"favorites\": true,\n"
    " \"paper_start\": 500.0,\n"
    " \"parlay\": false,\n"
    " \"real_money\": false\n"
    "}";

TEST(DashboardWindow, HeaderTabsAndEngineSwitchByMouse) {
  SKIP_WINDOWS_UNDER_TSAN();
  TempDir tmp;
  Xvfb x;
  ASSERT_TRUE(x.ok());
  const std::string folder = MakeProgramFolder(tmp, "app");
  WriteFile(folder + "/data/vq_settings.json", kAcceptedSettings);
  pid_t pid = StartVelquor(folder, x.display(), {}, tmp / "err.txt");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForWindows(x.display(), 1)) << ReadFile(tmp / "err.txt");
  Image shot;
  ASSERT_TRUE(ScreenshotAfterFirstFrame(x.display(), &shot));

  // The header band: blue over the page background, brightest at the left.
  Rgb left = shot.at(200, 8), right = shot.at(1100, 70);
  EXPECT_GT(left.b, 100) << Str(left);
  EXPECT_GT(left.b, left.r + 60) << Str(left);
  EXPECT_GT(left.b, right.b + 30) << Str(left) << Str(right);
  // The amber paper badge: its dot at (920, 38) and the words beside it.
  int amber = 0;
  for (int y = 26; y < 50; ++y)
    for (int px = 940; px < 1100; ++px) {
      Rgb c = shot.at(px, y);
      if (c.r > 200 && c.g > 150 && c.b < 120) ++amber;
    }
  EXPECT_GT(amber, 100) << "no PAPER MONEY badge";
  Rgb dot = shot.at(920, 38);
  EXPECT_GT(dot.r, 120) << Str(dot);
  EXPECT_GT(dot.r, dot.b + 40) << Str(dot);
  // Tabs: the shown page's in UiBlue, the other in UiControl.
  EXPECT_TRUE(Near(shot.at(1246, 26), kUiBlue)) << Str(shot.at(1246, 26));
  EXPECT_TRUE(Near(shot.at(1374, 26), kUiControl)) << Str(shot.at(1374, 26));

  // A click on ACCOUNT (the pointer then leaves): that tab turns blue.
  ASSERT_TRUE(XdoTool(x.display(), {"mousemove", "1426", "38", "click", "1", "mousemove", "700", "600"}));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
  } while (!Near(shot.at(1374, 26), kUiBlue) && Clock::now() < deadline);
  EXPECT_TRUE(Near(shot.at(1374, 26), kUiBlue)) << Str(shot.at(1374, 26));
  EXPECT_TRUE(Near(shot.at(1246, 26), kUiControl)) << Str(shot.at(1246, 26));

  // Back to the dashboard; find the CRYPTO card's "TURN OFF" button by its colour.
  ASSERT_TRUE(XdoTool(x.display(), {"mousemove", "1298", "38", "click", "1", "mousemove", "700", "600"}));
  int bx = 0, by = 0;
  deadline = Clock::now() + std::chrono::seconds(10);
  bool found = false;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
    found = FindColour(shot, kTurnOff, 200, 200, 370, 420, &bx, &by);
  } while (!found && Clock::now() < deadline);
  ASSERT_TRUE(found) << "no TURN OFF button on the CRYPTO card";

  ASSERT_TRUE(XdoTool(x.display(), {"mousemove", std::to_string(bx), std::to_string(by), "click", "1",
                                    "mousemove", "700", "600"}));
  const auto clicked = Clock::now();
  std::string settings;
  do {
    settings = ReadFile(folder + "/data/vq_settings.json");
    if (settings.find("\"crypto\": false") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() - clicked < std::chrono::seconds(1));
  std::string want = kAcceptedSettings;
  want.replace(want.find("\"crypto\": true"), 14, "\"crypto\": false");
  EXPECT_EQ(settings, want);

  // The button now reads TURN ON, in UiBlue.
  deadline = Clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
  } while (!FindColour(shot, kUiBlue, 200, 200, 370, 420, &bx, &by) && Clock::now() < deadline);
  int ox = 0, oy = 0;
  EXPECT_TRUE(FindColour(shot, kUiBlue, 200, 200, 370, 420, &ox, &oy)) << "CRYPTO button not blue";
  EXPECT_FALSE(FindColour(shot, kTurnOff, 200, 200, 370, 420, &ox, &oy));

  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(pid, 20000), 0);
}

}  // namespace
