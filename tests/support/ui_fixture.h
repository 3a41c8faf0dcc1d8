// A window's worth of program for headless UI tests: a Bot over its own key
// store and settings in a temporary folder, set as the ActiveBot, a UI context
// like the window's, and a wall clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/key_store.h"
#include "store/settings.h"
#include "support/test_util.h"
#include "support/ui_harness.h"
#include "ui/frame.h"

namespace vqtest {

inline constexpr double kUiT0 = 1765731234.0;
inline std::atomic<double> g_ui_now{kUiT0};
inline double UiTestNow() { return g_ui_now.load(); }

struct UiBotFixture : ::testing::Test {
  TempDir tmp;
  vq::KeyStore ks;
  vq::Settings settings;
  std::unique_ptr<vq::Bot> bot;
  std::unique_ptr<UiHarness> ui;

  void SetUp() override {
    g_ui_now = kUiT0;
    vq::SetWallClock(UiTestNow);
    settings.accepted = true;  // the welcome dialog's own tests switch it back
    bot = std::make_unique<vq::Bot>(ks, settings);
    vq::ActiveBot.store(bot.get());
    vq::ResetUiState();
    ui = std::make_unique<UiHarness>();
  }
  void TearDown() override {
    ui.reset();
    vq::ActiveBot.store(nullptr);
    vq::ResetUiState();
    vq::SetWallClock(nullptr);
  }

  // A complete key and real money on: the live mode.
  void GoLive() {
    ks.key_id = "key-1";
    ks.secret = std::string(32, 's');
    settings.real_money = true;
  }

  // One frame after the snapshot timer has run out, so it shows the Bot as it is.
  FrameCapture Show() {
    g_ui_now = g_ui_now + 1.0;
    return ui->Frame(vq::DrawFrame);
  }
  FrameCapture Again() { return ui->Frame(vq::DrawFrame); }
  FrameCapture Click(float x, float y) { return ui->Click(x, y, vq::DrawFrame); }
  // Clicks the middle of a drawn text (a button's label, say).
  FrameCapture ClickText(const DrawnText& t) { return Click(t.pos.x + 8, t.pos.y + t.size / 2); }
};

}  // namespace vqtest
