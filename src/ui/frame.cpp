#include "ui/frame.h"

#include <imgui.h>

namespace vq {

namespace {
// UiPageBg
const ImVec4 kUiPageBg(0.027f, 0.039f, 0.078f, 1.0f);
}  // namespace

void DrawFrame() {
  ImVec2 pos = ImGui::GetWindowPos();
  ImVec2 size = ImGui::GetWindowSize();
  ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y),
                                            ImGui::GetColorU32(kUiPageBg));
}

}  // namespace vq
