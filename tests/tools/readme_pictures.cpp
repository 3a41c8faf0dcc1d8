// Makes the README's pictures of trying real money offline (scripts/screenshot-pages):
// the sandbox exchange's pages in headless chromium and the program's window
// on a private X server, along the road a newcomer takes.
//
//   readme_pictures OUT_DIR [MINUTES]
//
// velquor-sandbox (the shipped world) and velquor-vendor (the shipped rules)
// run on the fixed loopback addresses a sandbox build of the program talks
// to. A key is made on the sandbox's Settings -> API keys page; the program
// (a copy of the built velquor) gets it typed into its account page, real
// money goes on, and the program trades live until it holds a few positions
// (at most MINUTES, 8 by default); then the portfolio page shows them.
//
// Pictures written to OUT_DIR: sandbox-api-keys.png, account-live.png,
// dashboard-live.png, sandbox-portfolio.png.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/devtools.h"
#include "support/fake_exchange.h"
#include "support/program_window.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"

using namespace vqtest;
using Clock = std::chrono::steady_clock;

namespace {

// Colours of the program's palette on a screenshot's 0..255 scale.
const Rgb kUiBlue{22, 82, 240};
const Rgb kUiControl{19, 26, 46};

bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

// Centre of the pixels of colour `c` in a box (at least 50 of them).
bool FindColour(const Image& img, Rgb c, int x0, int y0, int x1, int y1, int* cx, int* cy) {
  long sx = 0, sy = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (Near(img.at(x, y), c)) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 50) return false;
  *cx = static_cast<int>(sx / n);
  *cy = static_cast<int>(sy / n);
  return true;
}

// Runs of rows holding at least `min_px` pixels of `c`: the fields of a card.
std::vector<std::pair<int, int>> Bands(const Image& img, Rgb c, int x0, int x1, int y0, int y1, int min_px) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  for (int y = y0; y <= y1; ++y) {
    int n = 0;
    if (y < y1)
      for (int x = x0; x < x1; ++x) n += Near(img.at(x, y), c);
    if (n >= min_px && start < 0) start = y;
    if (n < min_px && start >= 0) {
      out.emplace_back(start, y - 1);
      start = -1;
    }
  }
  return out;
}

int CountGreenish(const Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      Rgb c = img.at(x, y);
      n += c.g > c.r + 60 && c.g > c.b + 20;
    }
  return n;
}

bool Click(const std::string& display, int x, int y) {
  return XdoTool(display, {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "click", "1",
                           "sleep", "0.3", "mousemove", "700", "900"});
}

template <typename F>
Image ShotUntil(const std::string& display, F ok, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  Image img;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(display, &img);
  } while (!ok(img) && Clock::now() < deadline);
  return img;
}

// The program's 1500 x 940 window, from the top left of the screen, as PNG.
bool SaveWindow(const std::string& display, const std::string& png) {
  int code = -1;
  RunCapture({"/usr/bin/import", "-display", display, "-window", "root", "-crop", "1500x940+0+0", "+repage", png},
             {}, &code);
  return code == 0 && FileExists(png);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "readme_pictures: %s\n", what.c_str());
  return 1;
}

int FilledOrders(SandboxProcess& sandbox, const std::string& key_id) {
  int n = 0;
  for (const vq::Json& o : sandbox.Admin("GET", "/admin/orders?key_id=" + key_id).value("orders", vq::Json::array()))
    n += o.value("filled", 0) > 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: readme_pictures OUT_DIR [MINUTES]");
  const std::string out = std::filesystem::absolute(argv[1]).string();
  const double minutes = argc > 2 ? std::atof(argv[2]) : 8;
  std::filesystem::create_directories(out);
  TempDir tmp;

  // The services on the addresses the program is built for.
  SandboxProcess sandbox;
  if (!sandbox.Start(tmp / "sandbox", DefaultScenarioText(), 0, true))
    return Fail("velquor-sandbox did not start on its usual ports (is scripts/run running?) " +
                ReadFile(tmp / "sandbox/sandbox.err"));
  VendorService vendor;
  if (!vendor.Start(tmp / "vendor", true)) return Fail("velquor-vendor did not start on its usual port");
  WriteFile(tmp / "vendor/rules.json.new",
            ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json"));
  std::filesystem::rename(tmp / "vendor/rules.json.new", tmp / "vendor/rules.json");
  const std::string site = "http://127.0.0.1:" + std::to_string(sandbox.gateway);

  // Settings -> API keys: a new key with the default cash.
  Browser browser(tmp / "chromium", 1280, 860);
  if (!browser.ok()) return Fail(browser.error());
  if (!browser.Navigate(site + "/settings/api-keys") || !browser.Click("#create")) return Fail(browser.error());
  const std::string key_id = browser.Text("#new-key-id"), secret = browser.Text("#new-key-secret");
  if (key_id.empty() || secret.empty()) return Fail("no key on the page: " + browser.Text("main"));
  if (!browser.Screenshot(out + "/sandbox-api-keys.png", true)) return Fail(browser.error());
  std::printf("made key %s on %s/settings/api-keys\n", key_id.c_str(), site.c_str());

  // The program, terms accepted, on paper until the key is in.
  Xvfb x;
  if (!x.ok()) return Fail("no X server");
  const std::string d = x.display();
  const std::string folder = MakeProgramFolder(tmp, "app");
  WriteFile(folder + "/data/vq_settings.json", "{\n \"accepted\": true\n}");
  pid_t pid = StartVelquor(folder, d, {}, tmp / "velquor.err");
  Image img;
  if (pid <= 0 || !WaitForWindows(d, 1) || !ScreenshotAfterFirstFrame(d, &img))
    return Fail("the program's window did not show: " + ReadFile(tmp / "velquor.err"));

  // ACCOUNT: the Key ID and the secret typed in, SAVE KEY, real money on. A
  // window that has only just drawn may miss the first click.
  auto key_fields = [](const Image& i) { return Bands(i, kUiControl, 30, 300, 100, 437, 200); };
  std::vector<std::pair<int, int>> fields;
  for (int attempt = 0; attempt < 5 && fields.size() != 2; ++attempt) {
    Click(d, 1426, 38);
    img = ShotUntil(d, [&](const Image& i) { return key_fields(i).size() == 2; }, 6);
    fields = key_fields(img);
  }
  if (fields.size() != 2) {
    SaveWindow(d, out + "/failed-account.png");
    return Fail("the key card's fields were not found (see failed-account.png)");
  }
  Click(d, 150, (fields[0].first + fields[0].second) / 2);
  XdoTool(d, {"type", "--delay", "15", key_id});
  Click(d, 150, (fields[1].first + fields[1].second) / 2);
  XdoTool(d, {"type", "--delay", "15", secret});
  int bx = 0, by = 0;
  Screenshot(d, &img);
  if (!FindColour(img, kUiBlue, 14, fields[1].second + 10, 400, 437, &bx, &by)) return Fail("no SAVE KEY button");
  Click(d, bx, by);
  img = ShotUntil(d, [&](const Image& i) { return CountGreenish(i, 14, 100, 400, 437) > 150; }, 30);
  if (CountGreenish(img, 14, 100, 400, 437) <= 150) return Fail("the key was not connected");
  auto trading = Bands(img, kUiControl, 150, 460, 447, 600, 250);
  if (trading.empty()) return Fail("no real-money button");
  Click(d, 300, (trading[0].first + trading[0].second) / 2);
  img = ShotUntil(d, [&](const Image& i) {
    Rgb dot = i.at(920, 38);
    return dot.g > dot.r + 40;
  }, 20);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the cash line after the balance read
  if (!SaveWindow(d, out + "/account-live.png")) return Fail("cannot take the account picture");
  std::printf("key connected, real money on\n");

  // The dashboard while the program trades live, until it holds a few positions.
  Click(d, 1270, 38);
  const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(minutes * 60));
  int filled = 0;
  while (Clock::now() < deadline && (filled = FilledOrders(sandbox, key_id)) < 3)
    std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("%d live orders filled\n", filled);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the dashboard's next snapshot
  if (!SaveWindow(d, out + "/dashboard-live.png")) return Fail("cannot take the dashboard picture");

  // The portfolio page of the key: what the program bought.
  if (!browser.Navigate(site + "/portfolio?key=" + key_id)) return Fail(browser.error());
  if (!browser.Screenshot(out + "/sandbox-portfolio.png", true)) return Fail(browser.error());

  CloseWindows(d);
  int code = 0;
  if (!WaitExit(pid, 30000, &code)) {
    kill(pid, SIGTERM);
    if (!WaitExit(pid, 15000, &code)) {
      kill(pid, SIGKILL);
      WaitExit(pid, 5000, &code);
    }
  }
  vendor.Stop();
  sandbox.Stop();
  std::printf("pictures in %s\n", out.c_str());
  return filled > 0 ? 0 : Fail("the program made no live bet in time");
}
