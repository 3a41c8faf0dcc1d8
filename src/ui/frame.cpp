// [SECTION] UI state
// [SECTION] DrawFrame
// [SECTION] DrawHeader
// [SECTION] DrawUpdateBanner
#include "ui/frame.h"

#include <cmath>

#include "app/bot.h"
#include "app/control.h"
#include "ui/equity_chart.h"
#include "ui/palette.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "update/updater.h"
#include "velquor_config.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] UI state
//-----------------------------------------------------------------------------

ViewSnapshot shown_snapshot;
int current_page = 0;

namespace {
double g_last_snapshot = 0;       // NowSeconds of the last copy; 0: never
double g_last_equity_reload = 0;  // NowSeconds of the last equity reload; 0: never
// The update banner's countdown: when it (re)started, and whether the one
// automatic install of this run has been tried. Never reset while running.
double countdown_start = 0;
bool install_attempted = false;
}  // namespace

void ResetUiState() {
  shown_snapshot = ViewSnapshot{};
  current_page = 0;
  g_last_snapshot = 0;
  g_last_equity_reload = 0;
  countdown_start = 0;
  install_attempted = false;
  ResetEquityHistory();
}

//-----------------------------------------------------------------------------
// [SECTION] DrawFrame
//-----------------------------------------------------------------------------

namespace {
// True when more than `interval` seconds have passed since `last`, or when the
// wall clock has been set back behind it (otherwise the timer would stand
// still until the clock caught up again, perhaps hours later).
bool Due(double last, double interval) {
  const double now = NowSeconds();
  return now - last > interval || now < last;
}
}  // namespace

void DrawFrame() {
  Bot* bot = UiBot();
  // Settings sent from a terminal are applied here, as a click would.
  if (bot) ServeControlRequests(*bot);
  // The trading threads meet the UI only here, twice a second, for a copy.
  if (bot && Due(g_last_snapshot, 0.5)) {
    shown_snapshot = TakeSnapshot(*bot);
    g_last_snapshot = NowSeconds();
  }
  if (Due(g_last_equity_reload, 30)) {
    LoadEquityHistory();
    g_last_equity_reload = NowSeconds();
  }

  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y),
                                            ImGui::GetColorU32(UiPageBg));

  ImGui::PushStyleColor(ImGuiCol_Text, UiWhite);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, UiControl);
  ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, ImVec4(0.09f, 0.13f, 0.24f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, ImVec4(1.0f, 1.0f, 1.0f, 0.025f));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, ImVec4(0.18f, 0.25f, 0.45f, 1.0f));

  DrawHeader();
  if (current_page == 1)
    account();
  else
    DrawDashboard();
  if (bot && !bot->settings.accepted.load()) DrawWelcome();

  ImGui::PopStyleColor(5);
}

//-----------------------------------------------------------------------------
// [SECTION] DrawHeader
//-----------------------------------------------------------------------------

namespace {

void DrawTab(const char* label, int page) {
  if (AccentButton(label, ImVec2(116, 34), current_page == page ? UiBlue : UiControl))
    current_page = page;
}

}  // namespace

void DrawHeader() {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 band_end(o.x + w, o.y + 76);

  // Band and outline.
  const ImVec4 deep(0.05f, 0.1f, 0.3f, 1.0f);
  dl->AddRectFilledMultiColor(o, band_end, ImGui::GetColorU32(WithAlpha(UiBlue, 0.55f)),
                              ImGui::GetColorU32(WithAlpha(deep, 0.35f)),
                              ImGui::GetColorU32(WithAlpha(deep, 0.1f)),
                              ImGui::GetColorU32(WithAlpha(UiBlue, 0.25f)));
  dl->AddRect(o, band_end, ImGui::GetColorU32(WithAlpha(UiSky, 0.45f)), 14, 0, 1);

  // Logo: three bars.
  const float bar_width[3] = {30, 22, 36};
  const float bar_alpha[3] = {1.0f, 0.8f, 0.65f};
  for (int i = 0; i < 3; ++i)
    dl->AddRectFilled(ImVec2(o.x + 22, o.y + 18 + 13 * i),
                      ImVec2(o.x + 22 + bar_width[i], o.y + 27 + 13 * i),
                      ImGui::GetColorU32(WithAlpha(UiWhite, bar_alpha[i])), 3);

  // Title and subtitle.
  ImFont* display = UiFont(FontDisplay);
  ImFont* small = UiFont(FontSmall);
  dl->AddText(display, display->FontSize, ImVec2(o.x + 70, o.y + 6), ImGui::GetColorU32(UiWhite),
              "VELQUOR");
  dl->AddText(small, small->FontSize, ImVec2(o.x + 72, o.y + 52), ImGui::GetColorU32(UiIce),
              "Automatic trading for Polymarket US");

  // A build that does not talk to the real exchange says so beside the title,
  // so nobody mistakes simulated money for real.
  if (!config::kIsProduction) {
    const float title_w = display->CalcTextSizeA(display->FontSize, 1e9f, 0, "VELQUOR").x;
    DrawPillAt(dl, ImVec2(o.x + 70 + title_w + 16, o.y + 20), "SANDBOX", UiAmber, true);
  }

  // Mode badge: a pulsing dot and the mode in words.
  const bool live = shown_snapshot.mode == "live";
  const ImVec4 badge = live ? UiGreen : UiAmber;
  const float pulse = 0.45f + 0.55f * static_cast<float>(std::fabs(std::sin(2.6 * NowSeconds())));
  dl->AddCircleFilled(ImVec2(o.x + w - 580, o.y + 38), 8, ImGui::GetColorU32(WithAlpha(badge, pulse)));
  ImFont* heading = UiFont(FontHeading);
  dl->AddText(heading, heading->FontSize, ImVec2(o.x + w - 560, o.y + 26), ImGui::GetColorU32(badge),
              live ? "LIVE - REAL MONEY" : "PAPER MONEY");

  // Page tabs. The page is chosen after the header, so a click shows the new
  // page in the same frame.
  ImGui::SetCursorScreenPos(ImVec2(o.x + w - 260, o.y + 21));
  DrawTab("DASHBOARD", 0);
  ImGui::SameLine();
  DrawTab("ACCOUNT", 1);

  // The content starts 10 below the band.
  ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + 86));
  ImGui::Dummy(ImVec2(1, 1));
  DrawUpdateBanner();
}

//-----------------------------------------------------------------------------
// [SECTION] DrawUpdateBanner
//-----------------------------------------------------------------------------

void DrawUpdateBanner() {
  const UpdateStatus status = GetUpdateStatus();
  if (!status.ready) return;
  const int build = status.offered_build;
  // A countdown start in the future means the clock was set back: start again.
  if (countdown_start == 0 || NowSeconds() < countdown_start) countdown_start = NowSeconds();

  // Open bets of the shown mode, with live parlays in live mode: an update
  // never restarts the program under a bet that is waiting for its result.
  int open = 0;
  for (const auto& [name, stats] : shown_snapshot.engines) open += stats.open;

  std::string text;
  if (open > 0) {
    countdown_start = NowSeconds();
    text = Format("Update (build %d) ready - installs automatically when your %d open bet%s settle%s.",
                  build, open, open == 1 ? "" : "s", open == 1 ? "s" : "");
  } else {
    const double remaining = 30 - (NowSeconds() - countdown_start);
    if (remaining > 0) {
      text = Format("Updating to build %d in %.0f s...", build, remaining);
    } else if (install_attempted) {
      text = Format("A new version (build %d) is ready.", build);
    } else {
      install_attempted = true;
      if (InstallUpdate()) RequestWindowClose();
    }
  }
  if (!text.empty()) {
    ColouredText(UiAmber, text);
    ImGui::SameLine();
  }
  if (ImGui::SmallButton("Restart to update now") && InstallUpdate()) RequestWindowClose();
}

}  // namespace vq
