// The dashboard drawn for real, without a window: the view snapshot, the
// frame and header, the dashboard page with its widgets, the tables and the
// activity list, and the equity chart. Every frame runs the UI library with the
// program's fonts and theme on a 1500 x 940 display; what it drew is read back
// from the frame (text log, draw-data texts, vertices and colours).
//
// [SECTION] Fixture
// [SECTION] View snapshot
// [SECTION] Header
// [SECTION] Dashboard tiles and engine cards
// [SECTION] Tables and activity list
// [SECTION] Equity chart
// [SECTION] Frame pacing
// [SECTION] Bad input
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "store/activity_log.h"
#include "store/equity.h"
#include "store/settings.h"
#include "support/test_util.h"
#include "support/ui_fixture.h"
#include "support/ui_harness.h"
#include "ui/dashboard.h"
#include "ui/equity_chart.h"
#include "ui/frame.h"
#include "ui/palette.h"
#include "ui/snapshot.h"
#include "ui/window.h"

using vqtest::Box;
using vqtest::DrawnText;
using vqtest::FrameCapture;
using vqtest::U32;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

constexpr double kT0 = vqtest::kUiT0;
auto& g_now = vqtest::g_ui_now;

vq::Bet MakeBet(const std::string& engine, const std::string& mode, double filled, double cost,
                const std::string& result = "", double pnl = 0) {
  vq::Bet b;
  b.engine = engine;
  b.mode = mode;
  b.title = engine + " game";
  b.pick = engine + " pick";
  b.price = 0.9;
  b.filled = filled;
  b.cost = cost;
  b.result = result;
  b.pnl = pnl;
  return b;
}

vq::Parlay MakeParlay(std::vector<std::string> names, double cost, const std::string& result = "",
                      double pnl = 0) {
  vq::Parlay p;
  for (auto& n : names) {
    vq::Leg l;
    l.name = n;
    l.slug = "slug-" + n;
    p.legs.push_back(l);
  }
  p.price = 0.4;
  p.filled = 25;
  p.cost = cost;
  p.result = result;
  p.pnl = pnl;
  return p;
}

using UiTest = vqtest::UiBotFixture;

// The text run's colour, for readable failures.
std::string Colour(ImU32 c) {
  std::ostringstream os;
  os << std::hex << c;
  return os.str();
}

//-----------------------------------------------------------------------------
// [SECTION] View snapshot
//-----------------------------------------------------------------------------

struct SnapshotCase {
  const char* name;
  bool live;
  std::map<std::string, std::tuple<int, int, int, double>> engines;  // wins, losses, open, pnl
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> open;  // engine, slug, title, pick
};

TEST_F(UiTest, SnapshotCountsOnlyTheShownModeAndListsOpenBets) {
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->bets["a-open"] = MakeBet("FAVORITES", "paper", 10, 9.5);
    bot->bets["b-win"] = MakeBet("CRYPTO", "paper", 11, 9.9, "WIN", 1.1);
    bot->bets["c-loss"] = MakeBet("CRYPTO", "paper", 10, 9.0, "LOSS", -9.0);
    bot->bets["d-void"] = MakeBet("CLOSER", "paper", 10, 9.4, "VOID", 0);
    bot->bets["e-nofill"] = MakeBet("CLOSER", "paper", 0, 0);
    bot->bets["f-live"] = MakeBet("FAVORITES", "live", 12, 10.2);
    bot->bets["g-live-win"] = MakeBet("CLOSER", "live", 12, 11.0, "WIN", 1.0);
    bot->bets["h-odd"] = MakeBet("MYSTERY", "paper", 5, 4.0);
    bot->parlays["p1"] = MakeParlay({"Lakers", "Celtics"}, 5.0);
    bot->parlays["p2"] = MakeParlay({"Bulls", "Nets", "Heat"}, 4.0, "WIN", 6.0);
    bot->parlays["p3"] = MakeParlay({"Suns", "Jazz"}, 4.0);
    bot->parlays["p3"].filled = 0;  // never filled: not shown
    bot->paper_cash = 412.5;
    bot->live_balance = 20;
    bot->day_paper = -3.25;
    bot->day_live = 1.5;
    bot->rules_status = "rules ok";
    bot->rules_loaded = true;
    for (int i = 0; i < 500; ++i) bot->log_tail.push_back("line " + std::to_string(i));
    bot->games.push_back(vq::GameRow{"nba-x", "NBA", "X vs Y", "Q2", "X", 0.8, 30});
    bot->crypto_rows.push_back(vq::CryptoRow{"BTC", "15m", "", 4.5, 0.5, 0.52});
  }

  const std::vector<SnapshotCase> cases = {
      {"paper",
       false,
       {{"FAVORITES", {0, 0, 1, 0}}, {"CRYPTO", {1, 1, 0, -7.9}}, {"CLOSER", {0, 0, 0, 0}}, {"MYSTERY", {0, 0, 1, 0}}},
       {{"FAVORITES", "a-open", "FAVORITES game", "FAVORITES pick"},
        {"MYSTERY", "h-odd", "MYSTERY game", "MYSTERY pick"}}},
      {"live",
       true,
       {{"FAVORITES", {0, 0, 1, 0}}, {"CLOSER", {1, 0, 0, 1.0}}, {"PARLAY", {1, 0, 1, 6.0}}},
       {{"FAVORITES", "f-live", "FAVORITES game", "FAVORITES pick"}, {"PARLAY", "", "Lakers + Celtics", "2 legs"}}},
  };
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.live) GoLive();
    vq::ViewSnapshot s = vq::TakeSnapshot(*bot);
    EXPECT_EQ(s.mode, c.live ? "live" : "paper");
    EXPECT_EQ(s.cash, c.live ? 20.0 : 412.5);
    EXPECT_EQ(s.today_pnl, c.live ? 1.5 : -3.25);
    EXPECT_DOUBLE_EQ(s.equity, c.live ? 20 + 10.2 + 5.0 : 412.5 + 9.5 + 4.0);
    EXPECT_EQ(s.rules_status, "rules ok");
    EXPECT_TRUE(s.rules_loaded);
    ASSERT_EQ(s.engines.size(), c.engines.size());
    for (const auto& [name, want] : c.engines) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(s.engines.count(name));
      const vq::EngineStats& st = s.engines.at(name);
      EXPECT_EQ(st.wins, std::get<0>(want));
      EXPECT_EQ(st.losses, std::get<1>(want));
      EXPECT_EQ(st.open, std::get<2>(want));
      EXPECT_NEAR(st.pnl, std::get<3>(want), 1e-9);
    }
    ASSERT_EQ(s.open_bets.size(), c.open.size());
    for (size_t i = 0; i < c.open.size(); ++i) {
      EXPECT_EQ(s.open_bets[i].engine, std::get<0>(c.open[i]));
      EXPECT_EQ(s.open_bets[i].slug, std::get<1>(c.open[i]));
      EXPECT_EQ(s.open_bets[i].title, std::get<2>(c.open[i]));
      EXPECT_EQ(s.open_bets[i].pick, std::get<3>(c.open[i]));
    }
    // The newest 120 of 500 lines, oldest first.
    ASSERT_EQ(s.log_tail.size(), 120u);
    EXPECT_EQ(s.log_tail.front(), "line 380");
    EXPECT_EQ(s.log_tail.back(), "line 499");
    ASSERT_EQ(s.games.size(), 1u);
    EXPECT_EQ(s.games[0].slug, "nba-x");
    ASSERT_EQ(s.crypto_rows.size(), 1u);
    EXPECT_EQ(s.crypto_rows[0].minutes_left, 4.5);
  }
  // An engine without an entry reads as zeros.
  vq::ViewSnapshot s = vq::TakeSnapshot(*bot);
  EXPECT_EQ(vq::StatsOf(s, "CRYPTO").wins, 0);
  EXPECT_EQ(vq::StatsOf(s, "CRYPTO").open, 0);
}

// The trading threads change the ledger, the log and the boards under
// state_lock while the UI thread draws frames that copy them every 0.5 s.
// Every copy must be one consistent moment: bets are added two at a time.
TEST_F(UiTest, SnapshotsWhileWorkersWriteAreConsistent) {
  std::atomic<bool> stop{false};
  std::thread ledger([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->bets["a" + std::to_string(i)] = MakeBet("CRYPTO", "paper", 1, 1.0);
      bot->bets["b" + std::to_string(i)] = MakeBet("CLOSER", "paper", 1, 1.0);
      bot->paper_cash -= 2.0;
      bot->games.assign(static_cast<size_t>(i % 7), vq::GameRow{"g", "NBA", "T", "Q1", "L", 0.7, 1});
      if (i % 50 == 49) {  // settle them now and then, so the ledger stays small
        for (auto& [slug, b] : bot->bets) b.result = "VOID";
        bot->paper_cash += 100.0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread logger([&] {
    for (int i = 0; !stop.load(); ++i) {
      vq::AppendLog(*bot, "PAPER CRYPTO BOUGHT thing " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread equity([&] {
    for (int i = 0; !stop.load(); ++i) {
      vq::AppendEquityPoint("paper", 500 + i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int frame = 0; frame < 150; ++frame) {
    g_now = g_now + (frame % 10 == 0 ? 31.0 : 0.6);  // a copy every frame, a reload now and then
    ui->Frame(vq::DrawFrame);
    const vq::ViewSnapshot& s = vq::shown_snapshot;
    ASSERT_EQ(s.open_bets.size() % 2, 0u);
    ASSERT_EQ(vq::StatsOf(s, "CRYPTO").open, vq::StatsOf(s, "CLOSER").open);
    // Equity counts open bets at cost: cash + 2 per pair stays 500.
    ASSERT_DOUBLE_EQ(s.equity, 500.0);
    ASSERT_LE(s.log_tail.size(), 120u);
  }
  stop = true;
  ledger.join();
  logger.join();
  equity.join();
}

//-----------------------------------------------------------------------------
// [SECTION] Header
//-----------------------------------------------------------------------------

// A text drawn at (x, y) in a font of `size` pixels and colour `col`.
void ExpectText(const FrameCapture& f, const std::string& text, float x, float y, float size, const ImVec4& col) {
  const DrawnText* t = f.Find(text);
  ASSERT_TRUE(t) << text << "\n" << f.Dump();
  EXPECT_NEAR(t->pos.x, x, 0.01) << text;
  EXPECT_NEAR(t->pos.y, y, 0.01) << text;
  EXPECT_NEAR(t->size, size, 0.01) << text;
  EXPECT_EQ(t->col, U32(col)) << text;
}

void HeaderOnly() {
  vq::DrawHeader();
  // The spacer the page content follows.
  const ImVec2 spacer = ImGui::GetItemRectMin();
  ImGui::Text("spacer at %.0f,%.0f", spacer.x, spacer.y);
}

TEST_F(UiTest, HeaderGeometryAtFullWidth) {
  g_now = g_now + 1.0;
  FrameCapture f = ui->Frame(HeaderOnly);

  // Band corners with the four gradient colours, and its outline.
  const ImVec4 deep(0.05f, 0.1f, 0.3f, 1.0f);
  EXPECT_TRUE(f.HasVertex(ImVec2(0, 0), U32(vq::UiBlue, 0.55f)));
  EXPECT_TRUE(f.HasVertex(ImVec2(1500, 0), U32(deep, 0.35f)));
  EXPECT_TRUE(f.HasVertex(ImVec2(1500, 76), U32(deep, 0.1f)));
  EXPECT_TRUE(f.HasVertex(ImVec2(0, 76), U32(vq::UiBlue, 0.25f)));
  Box outline = f.BoxOf(vq::UiSky, Box{-5, -5, 1505, 81});
  EXPECT_NEAR(outline.x0, 0, 1.5);
  EXPECT_NEAR(outline.x1, 1500, 1.5);
  EXPECT_NEAR(outline.y1, 76, 1.5);

  // Logo bars: the widest (36) is the third, from y 44 to 53.
  Box bars = f.BoxOf(vq::UiWhite, Box{10, 10, 65, 60});
  EXPECT_NEAR(bars.x0, 22, 1);
  EXPECT_NEAR(bars.x1, 58, 1);
  EXPECT_NEAR(bars.y0, 18, 1);
  EXPECT_NEAR(bars.y1, 53, 1);

  ExpectText(f, "VELQUOR", 70, 6, 44, vq::UiWhite);
  ExpectText(f, "Automatic trading for Polymarket US", 72, 52, 14.5, vq::UiIce);

  // Paper badge: amber dot centred at (920, 38), radius 8, and the words.
  Box dot = f.BoxOf(vq::UiAmber, Box{900, 20, 935, 56});
  EXPECT_NEAR(dot.cx(), 920, 0.6);
  EXPECT_NEAR(dot.cy(), 38, 0.6);
  EXPECT_NEAR(dot.x1 - dot.x0, 16, 1.5);
  ExpectText(f, "PAPER MONEY", 940, 26, 22, vq::UiAmber);

  // Tabs from (1240, 21), 116 x 34 each with the default spacing between.
  Box dash = f.BoxOf(vq::UiBlue, Box{1200, 0, 1500, 76});
  EXPECT_NEAR(dash.x0, 1240, 0.6);
  EXPECT_NEAR(dash.y0, 21, 0.6);
  EXPECT_NEAR(dash.x1, 1356, 0.6);
  EXPECT_NEAR(dash.y1, 55, 0.6);
  Box acct = f.BoxOf(vq::UiControl, Box{1200, 0, 1500, 76});
  EXPECT_NEAR(acct.x0, 1368, 0.6);
  EXPECT_NEAR(acct.x1, 1484, 0.6);
  EXPECT_NE(f.log.find("DASHBOARD"), std::string::npos);
  EXPECT_NE(f.log.find("ACCOUNT"), std::string::npos);

  // The page content follows the spacer at y 86, 10 below the band.
  EXPECT_TRUE(f.Has("spacer at 0,86")) << f.log;

  // The sandbox mark sits beside the title, clear of everything the header places.
  const DrawnText* mark = f.Find("SANDBOX");
  ASSERT_TRUE(mark);
  EXPECT_GT(mark->pos.x, 70 + 200);
  EXPECT_LT(mark->pos.x + 100, 900);
}

TEST_F(UiTest, LiveBadgeAndTabClicksChooseThePage) {
  GoLive();
  FrameCapture f = Show();
  const DrawnText* badge = f.Find("LIVE - REAL MONEY");
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->col, U32(vq::UiGreen));
  EXPECT_FALSE(f.BoxOf(vq::UiGreen, Box{900, 20, 935, 56}).empty());

  // The dot pulses: its alpha follows |sin(2.6 t)|.
  auto dot_alpha = [](const FrameCapture& c) {
    for (const auto& v : c.vertices)
      if ((v.col & ~IM_COL32_A_MASK) == (U32(vq::UiGreen) & ~IM_COL32_A_MASK) && (v.col >> IM_COL32_A_SHIFT) > 0 &&
          std::fabs(v.pos.x - 920) < 10 && std::fabs(v.pos.y - 38) < 10)
        return static_cast<int>(v.col >> IM_COL32_A_SHIFT);
    return -1;
  };
  g_now = std::round(kT0 / (std::numbers::pi / 2.6)) * (std::numbers::pi / 2.6);  // sin(2.6 t) = 0
  EXPECT_NEAR(dot_alpha(Again()), 0.45 * 255, 1.5);

  // Account tab: the page changes in the same frame and the tab turns blue.
  f = ui->Click(1420, 38, vq::DrawFrame);
  EXPECT_EQ(vq::current_page, 1);
  EXPECT_FALSE(f.Has("PAPER BALANCE") || f.Has("BALANCE"));
  f = Again();  // the tab is blue (hovered: lighter) from the next frame
  Box acct = f.BoxOf(vq::Lighter(vq::UiBlue), Box{1360, 15, 1490, 60});
  EXPECT_NEAR(acct.x0, 1368, 0.6);
  EXPECT_FALSE(f.BoxOf(vq::UiControl, Box{1230, 15, 1360, 60}).empty());
  f = ui->Click(1300, 38, vq::DrawFrame);
  EXPECT_EQ(vq::current_page, 0);
  EXPECT_TRUE(f.Has("BALANCE"));
}

//-----------------------------------------------------------------------------
// [SECTION] Dashboard tiles and engine cards
//-----------------------------------------------------------------------------

// Hovers the help marker that follows `label` and returns the tooltip frame.
FrameCapture HoverHelpAfter(vqtest::UiHarness& ui, const FrameCapture& f, const std::string& label) {
  const DrawnText* t = f.Find(label);
  EXPECT_TRUE(t) << label;
  if (!t) return f;
  ImFont* body = vq::UiFont(vq::FontBody);
  const float width = body->CalcTextSizeA(body->FontSize, 1e9f, 0, label.c_str()).x;
  ui.MoveMouse(t->pos.x + width + 6 + 8, t->pos.y + 9);
  ui.Frame(vq::DrawFrame);
  return ui.Frame(vq::DrawFrame);
}

TEST_F(UiTest, TilesShowTheSummaryOfTheShownMode) {
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 500;
  }
  settings.bet = 12.6;
  settings.day_stop = 30;
  FrameCapture f = Show();
  // No bets at all.
  const DrawnText* bal = f.Find("$500.00");
  ASSERT_TRUE(bal);
  EXPECT_NEAR(bal->size, 44 * 0.68, 0.05);
  EXPECT_TRUE(f.Has("cash $500.00"));
  EXPECT_TRUE(f.Has("$0.00"));
  EXPECT_TRUE(f.Has("0 open bets"));
  EXPECT_TRUE(f.Has("0-0"));
  EXPECT_TRUE(f.Has("settled +$0.00"));
  EXPECT_TRUE(f.Has("stops at -$30"));
  const DrawnText* size = f.Find("$13");
  ASSERT_TRUE(size);  // whole dollars
  EXPECT_EQ(size->col, U32(vq::UiAmber));
  EXPECT_TRUE(f.Has("change it in Account"));
  EXPECT_TRUE(f.Has("Downloading the trading rules..."));

  // The tooltip wraps at 24 times the font size.
  FrameCapture tip = HoverHelpAfter(*ui, f, "PAPER BALANCE");
  const DrawnText* help = tip.FindContaining("Pretend money for practice. Starts at $500;");
  ASSERT_TRUE(help) << tip.Dump();
  EXPECT_EQ(help->col, U32(vq::UiWhite));
  EXPECT_TRUE(tip.FindContaining("would have done."));

  // Today's result: sign, cents and colour.
  const std::vector<std::tuple<double, std::string, ImVec4>> today = {
      {0.0, "+$0.00", vq::UiGreen}, {-3.456, "-$3.46", vq::UiRed}, {12.5, "+$12.50", vq::UiGreen}};
  for (const auto& [pnl, text, colour] : today) {
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->day_paper = pnl;
    }
    f = Show();
    const DrawnText* t = f.Find(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->col, U32(colour)) << text << " " << Colour(t->col);
  }

  // Live with a balance never read.
  GoLive();
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->live_balance = -1;
    bot->bets["x"] = MakeBet("CLOSER", "live", 10, 9.4, "WIN", 0.6);
    bot->bets["y"] = MakeBet("CRYPTO", "live", 10, 9.0, "LOSS", -9.0);
  }
  f = Show();
  EXPECT_TRUE(f.Has("BALANCE"));
  EXPECT_FALSE(f.Has("PAPER BALANCE"));
  EXPECT_TRUE(f.Has("reading..."));
  EXPECT_TRUE(f.Has("1-1"));
  EXPECT_TRUE(f.Has("settled -$8.40"));
  tip = HoverHelpAfter(*ui, f, "BALANCE");
  EXPECT_TRUE(tip.FindContaining("Your Polymarket cash plus what's in open bets")) << tip.Dump();
}

TEST_F(UiTest, RulesLineFollowsTheRulesState) {
  struct Case {
    bool loaded;
    std::string status;
    std::string shown;  // empty: no line
  };
  const std::vector<Case> cases = {{false, "", "Downloading the trading rules..."},
                                   {false, "Couldn't reach the Velquor server - retrying", "Couldn't reach the Velquor server - retrying"},
                                   {true, "", ""},
                                   {true, "Rules from 10:42 in use", "Rules from 10:42 in use"}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(bot->state_lock);
      bot->rules_loaded = c.loaded;
      bot->rules_status = c.status;
    }
    FrameCapture f = Show();
    if (c.shown.empty()) {
      // No amber line in the body font above the engine cards.
      for (const auto& t : f.texts)
        EXPECT_FALSE(t.col == U32(vq::UiAmber) && std::fabs(t.size - 17) < 0.01 && t.pos.y < 250) << t.text;
      continue;
    }
    const DrawnText* t = f.Find(c.shown);
    ASSERT_TRUE(t) << c.shown;
    EXPECT_EQ(t->col, U32(vq::UiAmber));
  }
}

// Each engine card's coloured strip runs down its whole left edge (on:
// strong, off: faint), and its help marker's tooltip is body text although the
// marker sits on the heading's line.
TEST_F(UiTest, EngineCardsShowTheirStripAndBodyTextHelp) {
  settings.parlay = false;
  FrameCapture f = Show();
  const DrawnText* name = f.Find("CRYPTO");
  ASSERT_TRUE(name) << f.Dump();
  const float left = name->pos.x - 14;  // the card's padding
  const Box strip = f.BoxOf(vq::UiAmber, Box{left - 2, name->pos.y - 30, left + 10, name->pos.y + 160});
  ASSERT_FALSE(strip.empty()) << "no strip drawn";
  // 5 wide and the card's height, less the half pixel of edge smoothing on each side.
  EXPECT_NEAR(strip.x0, left + 0.5, 0.6);
  EXPECT_NEAR(strip.x1 - strip.x0, 4, 0.6);
  EXPECT_NEAR(strip.y1 - strip.y0, 139, 1.1);
  bool strong = false;
  for (const auto& v : f.vertices)
    strong = strong || (v.col == U32(vq::UiAmber, 0.95f) && v.pos.x < left + 5.5f && v.pos.x > left - 0.5f);
  EXPECT_TRUE(strong);

  // The marker follows the name at the heading's size.
  ImFont* heading = vq::UiFont(vq::FontHeading);
  const float width = heading->CalcTextSizeA(heading->FontSize, 1e9f, 0, "CRYPTO").x;
  ui->MoveMouse(name->pos.x + width + 6 + 8, name->pos.y + 11);
  ui->Frame(vq::DrawFrame);
  FrameCapture tip = ui->Frame(vq::DrawFrame);
  const DrawnText* help = tip.FindContaining("Trades Polymarket's Bitcoin and XRP");
  ASSERT_TRUE(help) << tip.Dump();
  EXPECT_NEAR(help->size, 17, 0.01) << help->text;
}

TEST_F(UiTest, EngineCardSwitchWritesTheSettingsFile) {
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->bets["w"] = MakeBet("CRYPTO", "paper", 10, 9.0, "WIN", 1.25);
    bot->bets["o"] = MakeBet("CRYPTO", "paper", 10, 9.0);
  }
  FrameCapture f = Show();
  const DrawnText* name = f.Find("CRYPTO");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->col, U32(vq::UiAmber));
  EXPECT_NEAR(name->size, 22, 0.01);
  EXPECT_TRUE(f.Has("1-0"));
  EXPECT_TRUE(f.Has("+$1.25"));
  EXPECT_TRUE(f.Has("1 open"));
  // The card: x from 0, (1500 - 30) / 4 wide; its button 108 from the right, 42 from the bottom.
  const float card_w = (1500 - 30) * 0.25f;
  std::vector<const DrawnText*> offs = f.AllContaining("TURN OFF");
  ASSERT_EQ(offs.size(), 3u);  // parlay is off by default
  EXPECT_TRUE(f.Has("TURN ON"));
  const DrawnText* off = offs[0];
  EXPECT_LT(off->pos.x, card_w);
  EXPECT_GT(off->pos.x, card_w - 108);
  EXPECT_TRUE(f.Has("ON"));
  EXPECT_TRUE(f.Has("OFF"));

  f = ui->Click(off->pos.x + 10, off->pos.y + 5, vq::DrawFrame);
  EXPECT_FALSE(settings.crypto.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"),
            "{\n"
            " \"accepted\": true,\n"
            " \"bet\": 10.0,\n"
            " \"closer\": true,\n"
            " \"crypto\": false,\n"
            " \"day_stop\": 30.0,\n"
            " \"favorites\": true,\n"
            " \"paper_start\": 500.0,\n"
            " \"parlay\": false,\n"
            " \"real_money\": false\n"
            "}");
  // The card now reads off: grey name, OFF pill, a blue TURN ON, the other tooltip.
  f = Again();
  name = f.Find("CRYPTO");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->col, U32(vq::UiGrey));
  EXPECT_EQ(f.AllContaining("TURN ON").size(), 2u);
  EXPECT_EQ(f.AllContaining("OFF").size(), 2u + 2u);  // two pills, two "TURN OFF"
  EXPECT_TRUE(f.Has("Let this engine start placing bets again.")) << f.Dump();
  // The hovered button: 96 wide, 12 from the card's right edge (child sizes are whole pixels).
  Box button = f.BoxOf(vq::Lighter(vq::UiBlue), Box{0, 150, card_w, 400});
  EXPECT_NEAR(button.x1, std::floor(card_w) - 12, 0.6);
  EXPECT_NEAR(button.x1 - button.x0, 96, 1.1);
}

//-----------------------------------------------------------------------------
// [SECTION] Tables and activity list
//-----------------------------------------------------------------------------

TEST(DashboardText, MinutesPricesAndActivityColours) {
  EXPECT_EQ(vq::MinutesText(4.5), "4:30");
  EXPECT_EQ(vq::MinutesText(0.999), "0:59");
  EXPECT_EQ(vq::MinutesText(61.25), "61:15");
  EXPECT_EQ(vq::MinutesText(std::nan("")), "0:00");
  EXPECT_EQ(vq::CentsText(-1), "-");
  EXPECT_EQ(vq::CentsText(0.456), "46c");
  EXPECT_EQ(vq::CentsText(0), "0c");

  struct Line {
    const char* text;
    bool shown;
    ImVec4 colour;
  };
  const std::vector<Line> lines = {
      {"12-01 10:00:00 PAPER CRYPTO BOUGHT BTC [UP] 10 @ 90c cost $9.00", true, vq::UiGreen},
      {"12-01 10:00:00 SETTLED WIN BTC +$1.00", true, vq::UiGreen},
      {"12-01 10:00:00 SETTLED LOSS BTC -$9.00", true, vq::UiRed},
      {"12-01 10:00:00 SETTLED VOID BTC +$0.00", true, vq::UiGrey},
      {"12-01 10:00:00 error: bad reply", true, vq::UiRed},
      {"12-01 10:00:00 crypto error: boom", true, vq::UiRed},
      {"12-01 10:00:00 PAPER CRYPTO no fill BTC", false, {}},
      {"12-01 10:00:00 Rules updated", false, {}},
      {"", false, {}},
  };
  for (const Line& l : lines) {
    ImVec4 c;
    EXPECT_EQ(vq::ActivityLineColour(l.text, &c), l.shown) << l.text;
    if (l.shown) {
      EXPECT_EQ(U32(c), U32(l.colour)) << l.text;
    }
  }
}

TEST_F(UiTest, EmptyPanelsSayWhyTheyAreEmpty) {
  FrameCapture f = Show();

  EXPECT_TRUE(f.Has("starting..."));
  EXPECT_NE(f.log.find("no live NBA / NFL games right now"), std::string::npos);
  EXPECT_TRUE(f.Has("nothing open"));
  EXPECT_TRUE(f.Has("LIVE GAMES  (0)"));
  EXPECT_TRUE(f.Has("OPEN BETS  (0)"));
  EXPECT_TRUE(f.Has("your balance line fills in as Velquor runs"));
  const DrawnText* crypto = f.Find("CRYPTO  -  15 min + hourly");
  ASSERT_TRUE(crypto);
  EXPECT_EQ(crypto->col, U32(vq::UiAmber));
  EXPECT_NE(f.log.find("Market"), std::string::npos);
  EXPECT_NE(f.log.find("Closes in"), std::string::npos);
}

TEST_F(UiTest, TablesShowRowsFromTheSnapshot) {
  const std::string long_title = "Golden State Warriors vs. Los Angeles Clipper";  // 45 characters
  ASSERT_EQ(long_title.size(), 45u);
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->crypto_rows = {vq::CryptoRow{"BTC", "15m", "UP", 4.5, -1, 0.45},
                        vq::CryptoRow{"XRP", "1h", "", 42.0, 0.97, 0.04},
                        vq::CryptoRow{"XRP", "15M", "", 3.0, 0.5, 0.5}};
    bot->games = {vq::GameRow{"nba-a", "NBA", "Alpha vs. Beta", "Q1", "Alpha", 0.62, 5},
                  vq::GameRow{"nfl-b", "NFL", long_title, "Q3", "Philadelphia Eagles", 0.91, 40},
                  vq::GameRow{"nba-c", "NBA", "Gamma vs. Delta", "Q4", "Delta", 0.75, 40}};
    bot->bets["nfl-b"] = MakeBet("CLOSER", "paper", 10, 9.1);
    bot->bets["nfl-b"].title = "Eagles game";
    bot->bets["nfl-b"].pick = "Philadelphia Eagles of the NFL";
  }
  FrameCapture f = Show();

  // Crypto rows.
  const DrawnText* btc = f.Find("BTC");
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->col, U32(vq::UiIce));
  EXPECT_TRUE(f.Has("4:30"));
  EXPECT_TRUE(f.Has("- / 45c"));
  EXPECT_TRUE(f.Has("97c / 4c"));
  const DrawnText* held = f.Find("BET UP");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->col, U32(vq::UiGreen));
  // Card subtitle and table title, then the one "15m" row; "1h" and "15M" are hourly.
  EXPECT_EQ(f.AllContaining("15 min").size(), 3u);
  EXPECT_EQ(f.AllContaining("hourly").size(), 4u);

  // Games board: highest leader first, titles cut to 30, leaders to 12.
  EXPECT_TRUE(f.Has("LIVE GAMES  (3)"));
  // The column clips what it cannot fit; the text handed to it is the first 30.
  EXPECT_NE(f.log.find(long_title.substr(0, 30)), std::string::npos) << f.log;
  EXPECT_EQ(f.log.find(long_title.substr(0, 31)), std::string::npos);
  const DrawnText* eagles = f.FindContaining("Golden State Warriors");
  const DrawnText* delta = f.Find("Gamma vs. Delta");
  const DrawnText* alpha = f.Find("Alpha vs. Beta");
  ASSERT_TRUE(eagles && delta && alpha);
  EXPECT_LT(eagles->pos.y, delta->pos.y);
  EXPECT_LT(delta->pos.y, alpha->pos.y);
  EXPECT_TRUE(f.Has("Philadelphia 91c"));
  const DrawnText* bet_on = f.Find("BET ON");
  ASSERT_TRUE(bet_on);
  EXPECT_EQ(bet_on->col, U32(vq::UiGreen));  // the closer's colour
  EXPECT_NEAR(bet_on->pos.y, eagles->pos.y, 0.5);
  EXPECT_EQ(f.AllContaining("watching").size(), 2u + 2u);  // two games, two crypto rows
  // The snapshot keeps the scan order.
  EXPECT_EQ(vq::shown_snapshot.games[0].slug, "nba-a");

  // Open bets: pick cut to 24, engine colour, title cut to 30, cost and payout.
  EXPECT_TRUE(f.Has("OPEN BETS  (1)"));
  EXPECT_TRUE(f.Has("Philadelphia Eagles of t"));
  EXPECT_TRUE(f.Has("Eagles game   $9.10  pays $10.00"));
}

TEST_F(UiTest, ParlayRowAndActivityList) {
  GoLive();
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->parlays["p"] = MakeParlay({"Lakers", "Celtics", "Knicks"}, 5.0);
    bot->log_tail = {"12-01 10:00:00 CRYPTO BOUGHT BTC [UP] 10 @ 90c cost $9.00",
                     "12-01 10:00:01 CRYPTO no fill XRP",
                     "12-01 10:00:02 SETTLED VOID game",
                     "12-01 10:00:03 SETTLED LOSS game -$9.00",
                     "12-01 10:00:04 error: " + std::string(300, 'x')};
  }
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("3 legs"));
  const DrawnText* parlay = f.Find("PARLAY");
  ASSERT_TRUE(parlay);
  // The card title and the row both say PARLAY; the row's is in body size.
  bool violet_row = false;
  for (const DrawnText* t : f.AllContaining("PARLAY"))
    if (t->text == "PARLAY" && std::fabs(t->size - 17) < 0.01 && t->col == U32(vq::UiViolet)) violet_row = true;
  EXPECT_TRUE(violet_row);
  EXPECT_TRUE(f.Has("Lakers + Celtics + Knicks   $5.00  pays $25.00"));
  // Violet strip beside the row.
  Box strip = f.BoxOf(vq::UiViolet, Box{1000, 380, 1500, 700});
  EXPECT_NEAR(strip.y1 - strip.y0, 38, 1.1);

  // Activity: shown lines in order with their colours, the error cut to 150.
  const DrawnText* bought = f.FindContaining("BOUGHT BTC");
  const DrawnText* voided = f.FindContaining("SETTLED VOID");
  const DrawnText* loss = f.FindContaining("SETTLED LOSS");
  const DrawnText* err = f.FindContaining("error: xxx");
  ASSERT_TRUE(bought && voided && loss && err);
  EXPECT_EQ(bought->col, U32(vq::UiGreen));
  EXPECT_EQ(voided->col, U32(vq::UiGrey));
  EXPECT_EQ(loss->col, U32(vq::UiRed));
  EXPECT_EQ(err->col, U32(vq::UiRed));
  EXPECT_NEAR(bought->size, 14.5, 0.01);
  EXPECT_LT(bought->pos.y, voided->pos.y);
  EXPECT_LT(voided->pos.y, loss->pos.y);
  EXPECT_EQ(f.FindContaining("no fill"), nullptr);
  // 150 characters (the text runs show it whole while it fits the panel).
  EXPECT_NE(f.log.find(("12-01 10:00:04 error: " + std::string(300, 'x')).substr(0, 150)), std::string::npos);
  EXPECT_EQ(f.log.find(("12-01 10:00:04 error: " + std::string(300, 'x')).substr(0, 151)), std::string::npos);
}

TEST_F(UiTest, ActivityFollowsNewLinesUnlessScrolledUp) {
  auto fill = [&](int n) {
    std::lock_guard<std::mutex> g(bot->state_lock);
    for (int i = 0; i < n; ++i)
      bot->log_tail.push_back("12-01 10:00:00 CRYPTO BOUGHT line " + std::to_string(bot->log_tail.size()));
  };
  // A few frames: a new panel learns its content height on its first frames.
  auto settle = [&] {
    Show();
    FrameCapture f;
    for (int i = 0; i < 3; ++i) f = Again();
    return f;
  };
  fill(100);
  FrameCapture f = settle();
  ASSERT_TRUE(f.FindContaining("BOUGHT line 99")) << f.Dump();
  const ImVec2 over_list = f.FindContaining("BOUGHT line 99")->pos;
  EXPECT_FALSE(f.FindContaining("BOUGHT line 0"));
  fill(5);
  f = settle();
  EXPECT_TRUE(f.FindContaining("BOUGHT line 104"));

  // The user scrolls up with the wheel over the list: new lines do not pull it down.
  ui->MoveMouse(over_list.x + 50, over_list.y);
  for (int i = 0; i < 10; ++i) {
    ImGui::GetIO().MouseWheel = 1;
    Again();
  }
  f = Again();
  ASSERT_TRUE(f.FindContaining("BOUGHT line"));
  const std::string top = f.FindContaining("BOUGHT line")->text;
  fill(5);
  f = settle();
  EXPECT_FALSE(f.FindContaining("BOUGHT line 109"));
  EXPECT_TRUE(f.FindContaining(top)) << "the list stays where the user left it";
  // Back at the bottom it follows again.
  for (int i = 0; i < 30; ++i) {
    ImGui::GetIO().MouseWheel = -5;
    Again();
  }
  fill(5);
  f = settle();
  EXPECT_TRUE(f.FindContaining("BOUGHT line 114"));
}

void OneBar(double price) {
  ImGui::SetCursorScreenPos(ImVec2(100, 100));
  vq::DrawPriceBar(price, 140, 12);
}

TEST_F(UiTest, PriceBarFillsFromHalfToWhole) {
  const std::vector<std::pair<double, float>> cases = {{0.5, 0}, {0.3, 0}, {0.9, 112}, {1.0, 140}, {1.4, 140}};
  for (const auto& [price, fill] : cases) {
    SCOPED_TRACE(price);
    static double g_price;
    g_price = price;
    FrameCapture f = ui->Frame([] { OneBar(g_price); });
    // Track and marker always; the marker (white) stands at the fill's end.
    Box track = f.BoxOf(ImVec4(0.12f, 0.15f, 0.25f, 1), Box{90, 90, 260, 130});
    EXPECT_NEAR(track.x0, 100, 0.6);
    EXPECT_NEAR(track.x1, 240, 0.6);
    EXPECT_NEAR(track.y0, 103, 0.6);
    EXPECT_NEAR(track.y1, 115, 0.6);
    Box marker = f.BoxOf(vq::UiWhite, Box{90, 90, 260, 130});
    EXPECT_NEAR(marker.cx(), 100 + fill, 0.6);
    EXPECT_NEAR(marker.y0, 101, 1.1);
    EXPECT_NEAR(marker.y1, 117, 1.1);
    Box sky = f.BoxOf(vq::UiSky, Box{90, 90, 260, 130});
    if (fill < 1) {
      EXPECT_TRUE(sky.empty() || sky.x1 - sky.x0 < 1.5);
    } else {
      EXPECT_NEAR(sky.x1 - sky.x0, fill, 1.1);
    }
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Equity chart
//-----------------------------------------------------------------------------

void WriteEquity(const std::string& text) { vqtest::WriteFile("data/vq_equity_paper.csv", text); }

void Chart() {
  ImGui::SetCursorScreenPos(ImVec2(100, 200));
  vq::DrawEquityChart(570, 300);
}

TEST(EquityLine, ParsesLikeTheStandardConversion) {
  struct Case {
    const char* line;
    bool ok;
    double t, v;
  };
  const std::vector<Case> cases = {
      {"1765731234,512.346", true, 1765731234, 512.346},
      {"1765731234,500\r", true, 1765731234, 500},
      {"  1765731234,  1.23457e+06", true, 1765731234, 1234570},
      {"1765731234.5,500x", true, 1765731234.5, 500},
      {"1765731234,51", true, 1765731234, 51},  // a line still being written
      {"abc,500", false, 0, 0},
      {"1765731234,", false, 0, 0},
      {"1765731234 500", false, 0, 0},
      {",", false, 0, 0},
      {"1765731234,1e999", false, 0, 0},
      {"1e999,500", false, 0, 0},
      {"1765731234,nan", false, 0, 0},
      {"1765731234,-inf", false, 0, 0},
      {"1765731234,-12.5", true, 1765731234, -12.5},
  };
  for (const Case& c : cases) {
    double t = 0, v = 0;
    EXPECT_EQ(vq::ParseEquityLine(c.line, &t, &v), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(t, c.t) << c.line;
      EXPECT_EQ(v, c.v) << c.line;
    }
  }
}

struct ChartTest : UiTest {
  FrameCapture Draw(const std::string& file) {
    WriteEquity(file);
    vq::ResetEquityHistory();
    vq::LoadEquityHistory();
    return ui->Frame(Chart);
  }
};

TEST_F(ChartTest, FewPointsShowThePlaceholder) {
  for (const std::string& file : {std::string(), std::string("1765731234,500\n"),
                                  std::string("garbage\nnope,\n1765731234,500\n")}) {
    FrameCapture f = Draw(file);
    const DrawnText* t = f.Find("your balance line fills in as Velquor runs");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->col, U32(vq::UiGrey));
    EXPECT_NEAR(t->pos.x, 110, 0.01);
    EXPECT_NEAR(t->pos.y, 200 + 150 - 8, 0.01);
  }
}

TEST_F(ChartTest, FlatLineLiesInTheMiddle) {
  FrameCapture f = Draw("1765731234,500\n1765731354,500\n1765731474,500\n");
  // Lines are drawn through pixel centres, half a pixel down and right.
  Box line = f.BoxOf(vq::UiIce, Box{0, 0, 1500, 940});
  EXPECT_NEAR(line.cy(), 200 + 150 + 0.5, 0.01);
  EXPECT_NEAR(line.x0, 100, 1.5);
  EXPECT_NEAR(line.x1, 100 + 500, 1.5);
  // Marker at the right end of the plot area; green (last equals first); label.
  Box marker = f.BoxOf(vq::UiGreen, Box{0, 0, 1500, 940});
  EXPECT_NEAR(marker.cx(), 600, 0.6);
  EXPECT_NEAR(marker.cy(), 350, 0.6);
  const DrawnText* label = f.Find("$500.00");
  ASSERT_TRUE(label);
  EXPECT_NEAR(label->pos.x, 610, 0.01);
  EXPECT_NEAR(label->pos.y, 342, 0.01);
  EXPECT_EQ(label->col, U32(vq::UiWhite));
  // The area under the line fades from sky blue at 0.3 to nothing.
  EXPECT_TRUE(f.HasVertex(ImVec2(100, 350), U32(vq::UiSky, 0.3f)));
  EXPECT_TRUE(f.HasVertex(ImVec2(100, 500), U32(vq::UiSky, 0.0f)));
}

TEST_F(ChartTest, MarkerColourAndPlacement) {
  // Two points at one time: both at the left edge, the marker as well.
  FrameCapture f = Draw("1765731234,500\n1765731234,520\n");
  Box marker = f.BoxOf(vq::UiGreen, Box{0, 0, 1500, 940});
  EXPECT_NEAR(marker.cx(), 100, 0.6);
  // Range 480..540 around 500..520: 520 sits at h - 6 - (520 - 497) / 26 * ph.
  const double lo = 500 - 3, r = 20 + 6;
  EXPECT_NEAR(marker.cy(), 200 + 300 - 6 - (520 - lo) / r * 288, 0.6);

  // A last value below the first: red.
  f = Draw("1765731234,500\n1765731354,530.5\n1765731474,499.99\n");
  EXPECT_TRUE(f.BoxOf(vq::UiGreen, Box{0, 0, 1500, 940}).empty());
  Box red = f.BoxOf(vq::UiRed, Box{0, 0, 1500, 940});
  EXPECT_NEAR(red.cx(), 600, 0.6);
  EXPECT_TRUE(f.Has("$499.99"));
}

TEST_F(ChartTest, KeepsTheNewestTwoThousandPointsAndSkipsDamagedLines) {
  std::string file;
  for (int i = 0; i < 2500; ++i) {
    file += std::to_string(1765731234 + 120 * i) + "," + std::to_string(500 + i) + "\n";
    if (i % 500 == 7) file += "half-written\n1765,\n,\nnan,1\n1765731234,1e999\n\n";
  }
  Draw(file);
  ASSERT_EQ(vq::equity_points.size(), 2000u);
  EXPECT_EQ(vq::equity_points.front().second, 1000);
  EXPECT_EQ(vq::equity_points.back().second, 2999);
}

// Appended lines are read on their own; the result equals a whole-file read.
TEST_F(ChartTest, ReloadReadsOnlyWhatWasAppended) {
  std::string file;
  for (int i = 0; i < 3000; ++i) file += std::to_string(1765731234 + i) + "," + std::to_string(i) + ".5\n";
  WriteEquity(file);
  vq::ResetEquityHistory();
  vq::LoadEquityHistory();
  ASSERT_EQ(vq::equity_points.size(), 2000u);
  EXPECT_EQ(vq::equity_points.front().second, 1000.5);

  auto whole_file_points = [] {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(vqtest::ReadFile("data/vq_equity_paper.csv"));
    for (std::string line; std::getline(in, line);) {
      double t, v;
      if (vq::ParseEquityLine(line, &t, &v)) out.emplace_back(t, v);
    }
    if (out.size() > 2000) out.erase(out.begin(), out.end() - 2000);
    return out;
  };

  // A line still being written is read as far as it goes, then again in full.
  {
    std::ofstream app("data/vq_equity_paper.csv", std::ios::app);
    app << "1765740000,12";
  }
  vq::LoadEquityHistory();
  EXPECT_EQ(vq::equity_points, whole_file_points());
  EXPECT_EQ(vq::equity_points.back().second, 12);
  {
    std::ofstream app("data/vq_equity_paper.csv", std::ios::app);
    app << "34.5\n1765740120,99\ngarbage\n";
  }
  vq::LoadEquityHistory();
  EXPECT_EQ(vq::equity_points, whole_file_points());
  EXPECT_EQ(vq::equity_points.back().second, 99);
  EXPECT_EQ(vq::equity_points[vq::equity_points.size() - 2].second, 1234.5);

  // A paper reset deletes the file; a new one starts small.
  WriteEquity("1765750000,500\n1765750120,501\n");
  vq::LoadEquityHistory();
  EXPECT_EQ(vq::equity_points, whole_file_points());
  ASSERT_EQ(vq::equity_points.size(), 2u);
  // A file replaced by one of the same length but other lines is read afresh.
  WriteEquity("1765750000,600\n1765750120,601\n");
  vq::LoadEquityHistory();
  EXPECT_EQ(vq::equity_points.back().second, 601);
  // Gone: no points.
  std::remove("data/vq_equity_paper.csv");
  vq::LoadEquityHistory();
  EXPECT_TRUE(vq::equity_points.empty());
}

TEST_F(UiTest, ChartFollowsTheShownModeEveryThirtySeconds) {
  vqtest::WriteFile("data/vq_equity_paper.csv", "1765731234,500\n1765731354,505\n");
  vqtest::WriteFile("data/vq_equity_live.csv", "1765731234,20\n1765731354,25\n");
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("$505.00"));
  GoLive();
  f = Show();  // the snapshot is live now, the chart waits for its reload
  EXPECT_TRUE(f.Has("$505.00"));
  g_now = g_now + 30.0;
  f = Again();
  EXPECT_TRUE(f.Has("$25.00"));
}

// The wall clock set back an hour (by the user or a time sync): the snapshot
// and the chart keep following the ledger instead of waiting for the clock to
// catch up.
TEST_F(UiTest, TimersKeepRunningAfterTheClockIsSetBack) {
  vqtest::WriteFile("data/vq_equity_paper.csv", "1765731234,500\n1765731354,505\n");
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 500;
  }
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("cash $500.00"));
  EXPECT_TRUE(f.Has("$505.00"));
  g_now = g_now - 3600.0;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 650;
  }
  vqtest::WriteFile("data/vq_equity_paper.csv", "1765731234,500\n1765731354,505\n1765731474,612\n");
  f = Again();
  EXPECT_TRUE(f.Has("cash $650.00")) << f.Dump();
  EXPECT_TRUE(f.Has("$612.00")) << f.Dump();  // the chart's last point
  // And they run on from the new time.
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 640;
  }
  f = Show();
  EXPECT_TRUE(f.Has("cash $640.00")) << f.Dump();
}

//-----------------------------------------------------------------------------
// [SECTION] Frame pacing
//-----------------------------------------------------------------------------

// Frames a loop draws in `seconds` when each frame costs `work` seconds plus a
// swap that waits `swap(now)` seconds, starting each frame at the pacer's time.
template <typename Swap>
int FramesIn(vq::FramePacer& pacer, double seconds, double work, Swap swap, bool visible = true) {
  double now = 1000.0;
  const double end = now + seconds;
  int frames = 0;
  while (now < end) {
    now = std::max(now, pacer.next_frame);  // the loop waits for the deadline
    now += work;
    const double s = visible ? swap(now) : 0;
    now += s;
    pacer.AfterFrame(now, s, visible);
    ++frames;
  }
  return frames;
}

TEST(FramePacing, KeepsToTheRefreshAndIdlesWhenNothingShows) {
  // A swap that waits for the next 60 Hz refresh: the pacer adds no wait.
  auto vsync60 = [](double now) { return std::ceil(now * 60) / 60 - now + 1e-6; };
  vq::FramePacer vsynced;
  EXPECT_NEAR(FramesIn(vsynced, 10, 0.002, vsync60), 600, 12);
  // Swaps that return at once: no more than the display's refresh...
  auto instant = [](double) { return 0.0001; };
  vq::FramePacer fast;
  EXPECT_NEAR(FramesIn(fast, 10, 0.001, instant), 600, 3);
  // ...and never above 60 a second, even where the display claims more.
  vq::FramePacer claims144;
  claims144.refresh_hz = 144;
  EXPECT_NEAR(FramesIn(claims144, 10, 0.001, instant), 600, 5);
  // A 144 Hz display whose swaps wait keeps its own rate.
  auto vsync144 = [](double now) { return std::ceil(now * 144) / 144 - now + 1e-6; };
  vq::FramePacer real144;
  real144.refresh_hz = 144;
  EXPECT_NEAR(FramesIn(real144, 10, 0.001, vsync144), 1440, 20);
  // Slow frames are not followed by a burst of catch-up frames.
  vq::FramePacer slow;
  EXPECT_NEAR(FramesIn(slow, 10, 0.05, instant), 200, 2);
  // Minimised or unmapped: four frames a second.
  vq::FramePacer hidden;
  EXPECT_NEAR(FramesIn(hidden, 10, 0.001, instant, false), 40, 1);
}

TEST(FramePacing, DropsToTheIdleRateWhileNobodyUsesTheWindow) {
  auto instant = [](double) { return 0.0001; };
  // Swaps that return at once and no input: the full rate for the quiet
  // seconds, then the idle rate.
  vq::FramePacer quiet;
  quiet.software = true;
  quiet.last_input = 1000.0;
  const double expected = 60 * vq::kIdleAfterSeconds + vq::kIdleFramesPerSecond * (10 - vq::kIdleAfterSeconds);
  EXPECT_NEAR(FramesIn(quiet, 10, 0.001, instant), expected, 3);
  EXPECT_TRUE(quiet.idle);
  // Input during an idle wait: the next frame is due at once, and the full
  // rate holds while input goes on.
  const double now = 1010.0;
  ASSERT_GT(quiet.next_frame, now);
  quiet.Input(now);
  EXPECT_EQ(quiet.next_frame, now);
  double t = now;
  int frames = 0;
  while (t < now + 1) {
    t = std::max(t, quiet.next_frame) + 0.001;
    quiet.Input(t);
    quiet.AfterFrame(t, 0.0001, true);
    ++frames;
  }
  EXPECT_NEAR(frames, 60, 2);
  EXPECT_FALSE(quiet.idle);
  // A driver on the graphics card keeps the full rate, input or not.
  vq::FramePacer card;
  EXPECT_NEAR(FramesIn(card, 10, 0.001, instant), 600, 3);
  EXPECT_FALSE(card.idle);
  // Software drivers are known by their renderer names.
  for (const char* soft : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa X11 swrast",
                           "Google SwiftShader", "GDI Generic"})
    EXPECT_TRUE(vq::IsSoftwareRenderer(soft)) << soft;
  for (const char* card_name : {"NVIDIA GeForce RTX 3060/PCIe/SSE2", "AMD Radeon RX 6600 (radeonsi, navi23)",
                                "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", ""})
    EXPECT_FALSE(vq::IsSoftwareRenderer(card_name)) << card_name;
  EXPECT_FALSE(vq::IsSoftwareRenderer(nullptr));
}

//-----------------------------------------------------------------------------
// [SECTION] Bad input
//-----------------------------------------------------------------------------

TEST_F(UiTest, DamagedLedgerAndFilesStillDraw) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = nan;
    bot->day_paper = -inf;
    vq::Bet b = MakeBet("FAVORITES", "paper", 10, inf);
    b.title = std::string(10000, 'T');
    b.pick = "bad \xff\xfe utf8 \xc3";
    bot->bets["a"] = b;
    bot->bets["b"] = MakeBet("NOT-AN-ENGINE", "paper", 1e308, -1e308, "WIN", nan);
    bot->bets["c"] = MakeBet("CRYPTO", "paper", inf, nan, "", 0);
    bot->bets["d"] = MakeBet("NOT-AN-ENGINE", "paper", 5, 4.0);
    bot->games = {vq::GameRow{"a", "NBA", std::string(10000, 'G') + "\xe2\x82", "\xc0", "\xff\xff", nan, 1},
                  vq::GameRow{"b", "NFL", "t", "Q1", "L", inf, 1}, vq::GameRow{"c", "NFL", "t", "Q1", "L", -inf, 1}};
    bot->crypto_rows = {vq::CryptoRow{"\xff", "15m", "\xfe", nan, nan, -inf},
                        vq::CryptoRow{"BTC", "", "", 1e300, 1e300, inf}};
    bot->log_tail = {"BOUGHT " + std::string(10000, 'x') + "\xff", "error \xc3", "SETTLED"};
  }
  settings.bet = nan;
  settings.day_stop = inf;
  WriteEquity("1765731234,1e308\n1765731354,-1e308\nzzz\n1765731474,5e307\n,,,\n\xff\xfe,\n");
  for (int page = 0; page < 2; ++page) {
    vq::current_page = page;
    g_now = g_now + 31.0;
    FrameCapture f = Again();
    EXPECT_FALSE(f.texts.empty());
  }
  vq::current_page = 0;
  FrameCapture f = Again();
  EXPECT_EQ(vq::equity_points.size(), 3u);  // only the damaged lines are skipped
  // An engine outside the four has its own entry and is listed in white.
  EXPECT_EQ(vq::StatsOf(vq::shown_snapshot, "NOT-AN-ENGINE").wins, 1);
  EXPECT_EQ(vq::StatsOf(vq::shown_snapshot, "NOT-AN-ENGINE").open, 1);
  const DrawnText* odd = f.Find("NOT-AN-ENGINE");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->col, U32(vq::UiWhite));
}

}  // namespace
