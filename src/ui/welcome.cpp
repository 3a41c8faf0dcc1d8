// The welcome dialog, drawn in front of the page until the terms are accepted.
#include <imgui.h>

#include "app/bot.h"
#include "platform/platform.h"
#include "store/settings.h"
#include "ui/account.h"
#include "ui/frame.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "update/identity.h"

namespace vq {

const char* const kWelcomeTitle = "Welcome to Velquor";
const char* const kWelcomePaper =
    "Velquor starts on PAPER money - pretend money on the real live markets - so you can watch how it trades.";
const char* const kWelcomeRealMoney =
    "When you switch on real money, Velquor places bets automatically on your own Polymarket US account, using "
    "your own API key. Trading is risky: you can lose the money you put in, and past results don't promise future "
    "results. This is software, not financial advice. You choose the bet size and a daily loss limit. Your "
    "real-money fills (market, side, size, price) are sent to the Velquor server.";

namespace {
// The wrap position 0.0 breaks lines at the right edge of the window's content area, so the text
// follows the dialog's width and padding. TextUnformatted reads no format codes, so a percent sign
// in the wording would be shown as it is.
void Wrapped(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
}
}  // namespace

// DrawFrame calls this after the page, in each frame where `accepted` is still false, with its own
// five style colours still pushed; the button labels take their white from there.
void DrawWelcome() {
  Bot* bot = UiBot();
  if (!bot) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 centre = vp->GetWorkCenter();
  // Set again in each frame, so the dialog stays centred when the main window is resized. Half of
  // 680 is 340; 170 is 5 more than half of 330, so the box sits 5 pixels above the exact middle.
  ImGui::SetNextWindowPos(ImVec2(centre.x - 340, centre.y - 170));
  ImGui::SetNextWindowSize(ImVec2(680, 330));
  // Begin reads these colours and sizes, so they are pushed before it.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, UiCard);
  ImGui::PushStyleColor(ImGuiCol_Border, UiSky);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::Begin("##terms", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse);

  ImGui::PushFont(UiFont(FontHeading));
  ColouredText(UiWhite, kWelcomeTitle);
  ImGui::PopFont();
  ImGui::Spacing();
  Wrapped(kWelcomePaper);
  ImGui::Spacing();
  Wrapped(kWelcomeRealMoney);
  ImGui::Spacing();
  ImGui::Spacing();
  // The click ends the dialog from the next frame on; the rest of this one is still drawn, which
  // keeps the pushes and pops below balanced.
  if (AccentButton("I UNDERSTAND - START ON PAPER", ImVec2(320, 40), UiBlue)) {
    bot->settings.accepted = true;  // never shown again, also after restarts
    SaveSettings(bot->settings);
  }
  ImGui::SameLine();
  if (AccentButton("Read the terms", ImVec2(170, 40), UiControl)) {
    const std::string base = VendorBaseUrl();
    if (!base.empty()) platform::OpenUrl(base + "/terms");  // a failed launch is ignored
  }

  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

}  // namespace vq
