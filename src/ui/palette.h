// The UI palette: the named colours every page draws with (red, green, blue on
// a 0..1 scale, alpha 1). A use that needs another alpha says so where it draws.
#pragma once

#include <imgui.h>

namespace vq {

inline const ImVec4 UiPageBg{0.027f, 0.039f, 0.078f, 1.0f};  // page background
inline const ImVec4 UiCard{0.055f, 0.075f, 0.135f, 1.0f};    // card and panel backgrounds
inline const ImVec4 UiControl{0.075f, 0.1f, 0.18f, 1.0f};    // input frames, inactive buttons
inline const ImVec4 UiEdge{0.13f, 0.18f, 0.32f, 1.0f};       // card borders
inline const ImVec4 UiBlue{0.086f, 0.322f, 0.941f, 1.0f};    // active tab, primary buttons, header gradient
inline const ImVec4 UiSky{0.3f, 0.55f, 1.0f, 1.0f};          // light accent, header outline, favorites
inline const ImVec4 UiIce{0.45f, 0.75f, 1.0f, 1.0f};         // subtitles and labels
inline const ImVec4 UiWhite{0.94f, 0.96f, 1.0f, 1.0f};       // main text
inline const ImVec4 UiGrey{0.48f, 0.55f, 0.7f, 1.0f};        // secondary text
inline const ImVec4 UiGreen{0.24f, 0.84f, 0.55f, 1.0f};      // live mode, gains, closer
inline const ImVec4 UiRed{1.0f, 0.3f, 0.42f, 1.0f};          // losses and errors
inline const ImVec4 UiAmber{1.0f, 0.8f, 0.28f, 1.0f};        // paper mode, notices, crypto
inline const ImVec4 UiViolet{0.62f, 0.45f, 1.0f, 1.0f};      // parlay

// The colour with another alpha.
inline ImVec4 WithAlpha(const ImVec4& c, float a) { return ImVec4(c.x, c.y, c.z, a); }

// Hover shade of a button colour: 0.12 lighter on each channel (capped at 1), opaque.
inline ImVec4 Lighter(const ImVec4& c) {
  auto up = [](float v) { return v + 0.12f > 1.0f ? 1.0f : v + 0.12f; };
  return ImVec4(up(c.x), up(c.y), up(c.z), 1.0f);
}

}  // namespace vq
