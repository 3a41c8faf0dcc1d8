// The small widgets every page shares (card style, summary tile, help marker,
// status pill, accent button) and the table of the four strategy engines.
#pragma once

#include <imgui.h>

#include <atomic>
#include <string>

#include "store/settings.h"
#include "ui/palette.h"

namespace vq {

struct Bot;

// One strategy engine as the pages show it.
struct EngineCard {
  const char* name;                        // engine name; key of EngineStats and Bet::engine
  const char* subtitle;                    // one line under the name
  ImVec4 colour;                           // the engine's colour
  std::atomic<bool> Settings::*swtch;      // the Settings switch it controls
  const char* help;                        // help marker text
};

// The four engines in display order.
extern const EngineCard EngineCards[4];

// Colour of the engine with exactly this name; UiWhite for any other name.
ImVec4 EngineColour(const std::string& name);

// Card style: a bordered child region that always applies its padding. Each
// BeginCard pushes the style and begins the child; EndCard ends it and pops.
bool BeginCard(const char* id, const ImVec2& size, const ImVec4& background = UiCard,
               ImGuiWindowFlags extra_flags = 0);
void EndCard();

// A summary tile: label (+ help), value in the large font, optional small line.
// `help` may be null.
void DrawTile(const char* label, const std::string& value, const ImVec4& value_colour, float width,
              const std::string& small_line, const char* help);

// A round "i" on the current line that shows `text` in a tooltip while hovered.
// The help text is the marker's identifier, so equal texts share one marker id.
void HelpMarker(const char* text);

// A rounded label in `colour`; `filled` adds a faint background.
void StatusPill(const char* text, const ImVec4& colour, bool filled);
// The same pill drawn at `pos` without taking layout space; returns its size.
ImVec2 DrawPillAt(ImDrawList* dl, const ImVec2& pos, const char* text, const ImVec4& colour,
                  bool filled);

// A button in `colour` (hover: 0.12 lighter); true when clicked.
bool AccentButton(const char* label, const ImVec2& size, const ImVec4& colour);

// Text in `colour`, never read as a format string.
void ColouredText(const ImVec4& colour, const std::string& text);

// printf into a std::string (for the pages' value texts).
std::string Format(const char* fmt, ...) IM_FMTARGS(1);

// "+$1.23" / "-$1.23": a plus sign for zero and gains, then the absolute value.
std::string SignedDollars(double v);
// UiGreen when v >= 0, else UiRed.
ImVec4 GainColour(double v);

// The Bot the pages act on (ActiveBot); null before the entry point sets it.
Bot* UiBot();

}  // namespace vq
