// The dashboard in the real window: the program started on a private X
// server, looked at through screenshots and clicked with xdotool as a person
// would.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <thread>

#include "support/program_window.h"
#include "support/sandbox_process.h"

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
const Rgb kUiGreen = Px(0.24f, 0.84f, 0.55f);
const Rgb kUiWhite = Px(0.94f, 0.96f, 1.0f);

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

// A click as a person makes it: the pointer rests on the spot for a few
// frames before and after the button, then leaves (the window reads the
// pointer's position once per frame).
bool Click(const std::string& display, int x, int y) {
  return XdoTool(display, {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "click", "1",
                           "sleep", "0.3", "mousemove", "700", "900"});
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
  ASSERT_TRUE(Click(x.display(), 1426, 38));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
  } while (!Near(shot.at(1374, 26), kUiBlue) && Clock::now() < deadline);
  EXPECT_TRUE(Near(shot.at(1374, 26), kUiBlue)) << Str(shot.at(1374, 26));
  EXPECT_TRUE(Near(shot.at(1246, 26), kUiControl)) << Str(shot.at(1246, 26));

  // Back to the dashboard; find the CRYPTO card's "TURN OFF" button by its colour.
  ASSERT_TRUE(Click(x.display(), 1298, 38));
  int bx = 0, by = 0;
  deadline = Clock::now() + std::chrono::seconds(10);
  bool found = false;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Screenshot(x.display(), &shot));
    found = FindColour(shot, kTurnOff, 200, 200, 370, 420, &bx, &by);
  } while (!found && Clock::now() < deadline);
  ASSERT_TRUE(found) << "no TURN OFF button on the CRYPTO card";

  ASSERT_TRUE(Click(x.display(), bx, by));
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


// --- The account page against the sandbox -----------------------------------

Image Shot(const std::string& display) {
  Image img;
  EXPECT_TRUE(Screenshot(display, &img));
  return img;
}

// Takes screenshots until `ok` holds for one (at most `seconds`); returns the last.
template <typename F>
Image ShotUntil(const std::string& display, F ok, int seconds = 10) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  Image img;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Screenshot(display, &img));
  } while (!ok(img) && Clock::now() < deadline);
  return img;
}

// Vertical runs (first row, last row) of rows with at least `min_px` pixels of
// colour `c` between x0 and x1, from y0 to y1: the fields and buttons of a card.
std::vector<std::pair<int, int>> Bands(const Image& img, Rgb c, int x0, int x1, int y0, int y1, int min_px) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  for (int y = y0; y <= y1; ++y) {
    int n = 0;
    if (y < y1)
      for (int x = x0; x < x1; ++x) n += Near(img.at(x, y), c, 2);
    if (n >= min_px && start < 0) start = y;
    if (n < min_px && start >= 0) {
      out.emplace_back(start, y - 1);
      start = -1;
    }
  }
  return out;
}

// Pixels that are plainly green (the CONNECTED pill over the card, whatever its blending).
int CountGreenish(const Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      Rgb c = img.at(x, y);
      n += c.g > c.r + 60 && c.g > c.b + 20;
    }
  return n;
}

// The screenshot as a PPM file next to the build, for a look after a failure.
void Keep(const Image& img, const std::string& name) {
  std::ofstream f(BuiltProgram(name + ".ppm"), std::ios::binary);
  f << "P6\n" << img.width << " " << img.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
}

int CountColour(const Image& img, Rgb c, int x0, int y0, int x1, int y1, int tol = 2) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += Near(img.at(x, y), c, tol);
  return n;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string Hex(const std::string& bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += (upper ? up : lo)[b >> 4];
    out += (upper ? up : lo)[b & 15];
  }
  return out;
}

// The key card's two text fields (UiControl bands at its left), top to bottom.
std::vector<std::pair<int, int>> KeyFields(const Image& img) { return Bands(img, kUiControl, 30, 300, 100, 437, 200); }

// The key test requests the sandbox recorded, as (status, signed).
std::vector<std::pair<int, bool>> KeyTests(SandboxProcess& sandbox) {
  std::vector<std::pair<int, bool>> out;
  vq::Json log = sandbox.Admin("GET", "/admin/requests?listener=api&path=/v1/account/balances");
  const vq::Json& list = log.is_array() ? log : log.value("requests", vq::Json::array());
  for (const vq::Json& r : list) {
    const vq::Json h = r.value("headers", vq::Json::object());
    out.emplace_back(r.value("status", 0), h.contains("X-PM-Signature") && h.contains("X-PM-Access-Key"));
  }
  return out;
}

TEST(AccountWindow, ConnectGoLiveAndDisconnectAgainstTheSandbox) {
  SKIP_WINDOWS_UNDER_TSAN();
  TempDir tmp;
  SandboxProcess sandbox;
  // The program's sandbox build talks to the sandbox's usual ports.
  ASSERT_TRUE(sandbox.Start(tmp / "sandbox", DefaultScenarioText(), 0, true))
      << "velquor-sandbox did not start on its usual ports (is one running already?) "
      << ReadFile(tmp / "sandbox/sandbox.err");
  vq::Json issued = sandbox.Admin("POST", "/admin/keys", vq::Json{{"cash", 1000}});
  const std::string key_id = issued.value("key_id", "");
  const std::string secret = issued.value("secret", "");
  ASSERT_FALSE(key_id.empty());
  ASSERT_FALSE(secret.empty());

  Xvfb x;
  ASSERT_TRUE(x.ok());
  const std::string d = x.display();
  const std::string folder = MakeProgramFolder(tmp, "app");
  const std::string key_file = folder + "/data/poly_key.bin";
  const std::string settings_file = folder + "/data/vq_settings.json";
  pid_t pid = StartVelquor(folder, d, {}, tmp / "err.txt");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForWindows(d, 1)) << ReadFile(tmp / "err.txt");
  Image img;
  ASSERT_TRUE(ScreenshotAfterFirstFrame(d, &img));

  // A fresh start shows the welcome dialog; its blue button accepts.
  int bx = 0, by = 0;
  img = ShotUntil(d, [&](const Image& i) { return FindColour(i, kUiBlue, 410, 300, 1090, 630, &bx, &by); });
  ASSERT_TRUE(FindColour(img, kUiBlue, 410, 300, 1090, 630, &bx, &by)) << "no welcome dialog";
  ASSERT_TRUE(Click(d, bx, by));
  img = ShotUntil(d, [&](const Image& i) { return !FindColour(i, kUiBlue, 410, 300, 1090, 630, &bx, &by); });
  EXPECT_TRUE(Contains(ReadFile(settings_file), "\"accepted\": true"));

  // Account page: type the Key ID and the secret, save.
  ASSERT_TRUE(Click(d, 1426, 38));
  img = ShotUntil(d, [&](const Image& i) { return KeyFields(i).size() == 2; });
  std::vector<std::pair<int, int>> fields = KeyFields(img);
  ASSERT_EQ(fields.size(), 2u) << "the key card's two fields";
  const int id_y = (fields[0].first + fields[0].second) / 2;
  const int secret_y = (fields[1].first + fields[1].second) / 2;
  ASSERT_TRUE(Click(d, 150, id_y));
  ASSERT_TRUE(XdoTool(d, {"type", "--delay", "15", key_id}));
  ASSERT_TRUE(Click(d, 150, secret_y));
  ASSERT_TRUE(XdoTool(d, {"type", "--delay", "15", secret}));
  img = Shot(d);
  ASSERT_TRUE(FindColour(img, kUiBlue, 14, secret_y + 10, 400, 437, &bx, &by)) << "no SAVE KEY button";
  ASSERT_TRUE(Click(d, bx, by));

  // The key is tested (signed, verified: 200), saved encrypted, and connected.
  img = ShotUntil(d, [&](const Image& i) { return CountGreenish(i, 14, 100, 400, 437) > 150; }, 20);
  EXPECT_GT(CountGreenish(img, 14, 100, 400, 437), 150) << "no CONNECTED pill";
  if (HasFailure()) Keep(img, "window_test_connected");
  ASSERT_TRUE(FileExists(key_file));
  const std::string blob = ReadFile(key_file);
  // Neither the Key ID nor the secret in any common spelling: text, bytes, hex.
  std::string raw(secret.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
  ASSERT_GE(n, 32);
  raw.resize(32);
  EXPECT_FALSE(Contains(blob, key_id));
  EXPECT_FALSE(Contains(blob, secret));
  EXPECT_FALSE(Contains(blob, raw));
  EXPECT_FALSE(Contains(blob, Hex(raw, false)));
  EXPECT_FALSE(Contains(blob, Hex(raw, true)));
  const std::vector<std::pair<int, bool>> tests = KeyTests(sandbox);
  ASSERT_FALSE(tests.empty());
  EXPECT_EQ(tests.back().first, 200);
  EXPECT_TRUE(tests.back().second);

  // Real money on: saved, the badge turns green, the cash line shows the balance.
  std::vector<std::pair<int, int>> trading = Bands(img, kUiControl, 150, 460, 447, 600, 250);
  ASSERT_FALSE(trading.empty()) << "no real-money button";
  ASSERT_TRUE(Click(d, 300, (trading[0].first + trading[0].second) / 2));
  img = ShotUntil(d, [&](const Image& i) {
    Rgb dot = i.at(920, 38);
    return dot.g > dot.r + 40 && CountColour(i, kUiWhite, 14, 100, 400, 437, 8) > 60;
  });
  EXPECT_TRUE(Contains(ReadFile(settings_file), "\"real_money\": true"));
  Rgb dot = img.at(920, 38);
  EXPECT_GT(dot.g, dot.r + 40) << "badge not green " << Str(dot);
  EXPECT_GT(CountColour(img, kUiWhite, 14, 100, 400, 437, 8), 60) << "no Polymarket cash line";
  if (HasFailure()) Keep(img, "window_test_live");

  // Disconnect: the key file goes, real money goes off.
  ASSERT_TRUE(FindColour(img, kTurnOff, 14, 100, 400, 437, &bx, &by)) << "no DISCONNECT button";
  ASSERT_TRUE(Click(d, bx, by));
  img = ShotUntil(d, [&](const Image& i) { return KeyFields(i).size() == 2; });
  EXPECT_FALSE(FileExists(key_file));
  EXPECT_TRUE(Contains(ReadFile(settings_file), "\"real_money\": false"));
  EXPECT_LT(CountGreenish(img, 14, 100, 400, 437), 20) << "still CONNECTED";

  // A wrong secret: refused by the sandbox (401), no file, the Key ID stays.
  fields = KeyFields(img);
  ASSERT_EQ(fields.size(), 2u);
  unsigned char wrong[32];
  RAND_bytes(wrong, sizeof wrong);
  const std::string wrong_secret = Hex(std::string(reinterpret_cast<char*>(wrong), 32), false);
  ASSERT_TRUE(Click(d, 150, (fields[0].first + fields[0].second) / 2));
  ASSERT_TRUE(XdoTool(d, {"type", "--delay", "15", key_id}));
  ASSERT_TRUE(Click(d, 150, (fields[1].first + fields[1].second) / 2));
  ASSERT_TRUE(XdoTool(d, {"type", "--delay", "15", wrong_secret}));
  const int text_before = CountColour(Shot(d), kUiWhite, 14, fields[1].second + 40, 900, 437, 8);
  img = Shot(d);
  ASSERT_TRUE(FindColour(img, kUiBlue, 14, fields[1].second + 5, 400, 437, &bx, &by));
  ASSERT_TRUE(Click(d, bx, by));
  img = ShotUntil(d, [&](const Image& i) {
    return CountColour(i, kUiWhite, 14, fields[1].second + 40, 900, 437, 8) > text_before + 100;
  }, 20);
  EXPECT_GT(CountColour(img, kUiWhite, 14, fields[1].second + 40, 900, 437, 8), text_before + 100)
      << "no refusal message below the button";
  if (HasFailure()) Keep(img, "window_test_refused");
  EXPECT_FALSE(FileExists(key_file));
  EXPECT_EQ(KeyTests(sandbox).back().first, 401);
  // The Key ID field still shows text; the secret field is empty again.
  EXPECT_GT(CountColour(img, kUiWhite, 30, fields[0].first, 400, fields[0].second, 8), 30);
  EXPECT_EQ(CountColour(img, kUiWhite, 30, fields[1].first, 400, fields[1].second, 8), 0);

  CloseWindows(d);
  EXPECT_EQ(ExitCode(pid, 20000), 0);
}

}  // namespace
