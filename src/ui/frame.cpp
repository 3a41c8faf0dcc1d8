#include "ui/frame.h"

#include <imgui.h>

#include "ui/window.h"
#include "velquor_config.h"

namespace vq {

namespace {
const ImVec4 kUiPageBg(0.027f, 0.039f, 0.078f, 1.0f);
const ImVec4 kUiAmber(1.0f, 0.8f, 0.28f, 1.0f);
}  // namespace

void DrawFrame() {
  ImVec2 pos = ImGui::GetWindowPos();
  ImVec2 size = ImGui::GetWindowSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(kUiPageBg));
  // A build that does not talk to the real exchange says so, so nobody
  // mistakes simulated money for real.
  if (!config::kIsProduction) {
    ImFont* font = UiFont(FontSmall);
    dl->AddText(font, font->FontSize, ImVec2(pos.x + 14, pos.y + size.y - 26),
                ImGui::GetColorU32(kUiAmber), "SANDBOX");
  }
}

}  // namespace vq
