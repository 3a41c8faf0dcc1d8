// [SECTION] Engine table
// [SECTION] Card style and tile
// [SECTION] Help marker, status pill, accent button
// [SECTION] Text helpers
#include "ui/widgets.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "app/bot.h"
#include "ui/window.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Engine table
//-----------------------------------------------------------------------------

const EngineCard EngineCards[4] = {
    {"CRYPTO", "BTC + XRP  -  15 min + hourly", UiAmber, &Settings::crypto,
     "Trades Polymarket's Bitcoin and XRP \"Up or Down\" markets, which close every 15 minutes and "
     "every hour.\n\nNear the end of a window, when the price has clearly moved one way, Velquor "
     "buys the side that's winning and holds it to the close.\n\nMost bets win a small amount. A "
     "loss costs most of that bet, so the record is lots of small wins and the odd bigger loss."},
    {"FAVORITES", "Live NBA + NFL games", UiSky, &Settings::favorites,
     "Watches live NBA and NFL games while they're being played.\n\nOnce a game is well under way "
     "and one team is clearly ahead, Velquor buys that team to win and holds it until the final "
     "whistle. One bet per game."},
    {"CLOSER", "Live games, final stretch", UiGreen, &Settings::closer,
     "Also live NBA and NFL games, but later on - when the leader is very close to winning.\n\n"
     "Each win pays less than a Favorites bet, but they win more often. It never bets a game "
     "Favorites already holds."},
    {"PARLAY", "Multi-game combos (real money only)", UiViolet, &Settings::parlay,
     "Joins 2 or 3 live-game favorites into one combo bet (a parlay) for a bigger payout. Every "
     "game in it has to win.\n\nReal money only - Polymarket only makes combos on real accounts, "
     "so it does nothing on paper. Off by default."},
};

// Looks for an exact, case-sensitive match: "PARLAY" gives UiViolet, while "parlay" or a name
// outside the table falls through to white.
ImVec4 EngineColour(const std::string& name) {
  for (const EngineCard& e : EngineCards)
    if (name == e.name) return e.colour;
  return UiWhite;
}

//-----------------------------------------------------------------------------
// [SECTION] Card style and tile
//-----------------------------------------------------------------------------

bool BeginCard(const char* id, const ImVec2& size, const ImVec4& background,
               ImGuiWindowFlags extra_flags) {
  // These two colours and two style variables stay pushed while the card's contents are drawn;
  // EndCard takes them off again.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, background);
  ImGui::PushStyleColor(ImGuiCol_Border, UiEdge);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 12.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
  return ImGui::BeginChild(id, size, true, ImGuiWindowFlags_AlwaysUseWindowPadding | extra_flags);
}

// Must follow each BeginCard, also when that returned false: ImGui wants EndChild in either case,
// and the style stacks would otherwise keep growing.
void EndCard() {
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

// `label` is both the grey heading and the child window's ID, so tiles drawn in the same parent
// need different labels.
void DrawTile(const char* label, const std::string& value, const ImVec4& value_colour, float width,
              const std::string& small_line, const char* help) {
  // The large value and the help marker make the content a little taller than
  // the tile; it is a fixed summary, so no scroll bar.
  BeginCard(label, ImVec2(width, 96), UiCard, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ColouredText(UiGrey, label);
  if (help) HelpMarker(help);
  ImGui::PushFont(UiFont(FontDisplay));
  // The scale belongs to the card's window and is not on a stack, so PopFont does not undo it.
  // Without the reset to 1.0 below, the small line would shrink too.
  ImGui::SetWindowFontScale(0.68f);  // about 30 pixels
  ColouredText(value_colour, value);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  if (!small_line.empty()) {
    ImGui::PushFont(UiFont(FontSmall));
    ColouredText(UiGrey, small_line);
    ImGui::PopFont();
  }
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Help marker, status pill, accent button
//-----------------------------------------------------------------------------

void HelpMarker(const char* text) {
  // Places the marker 6 pixels to the right of the item drawn just before, so the caller draws its
  // label first.
  ImGui::SameLine(0, 6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float f = ImGui::GetFontSize();
  // Reserves the space and detects the mouse; the visible circle is painted over it below. The
  // help text serves as the ID, and the hover query must come right after, since it asks about the
  // last item.
  ImGui::InvisibleButton(text, ImVec2(18, f + 2));
  const bool hovered = ImGui::IsItemHovered();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Centred in the button's height of f + 2. With radius 8 the circle covers 16 of the 18 pixels
  // across.
  const ImVec2 centre(p.x + 8, p.y + f / 2 + 1);
  dl->AddCircleFilled(centre, 8, ImGui::GetColorU32(hovered ? UiSky : ImVec4(0.18f, 0.25f, 0.45f, 1)));
  ImFont* small = UiFont(FontSmall);
  const ImVec2 ts = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, "i");
  dl->AddText(small, small->FontSize, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2),
              ImGui::GetColorU32(UiWhite), "i");

  if (hovered) {
    // The tooltip is a window of its own and takes its background, border, padding and rounding
    // when it begins, so these come before BeginTooltip.
    ImGui::PushStyleColor(ImGuiCol_PopupBg, UiControl);
    ImGui::PushStyleColor(ImGuiCol_Border, UiSky);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::BeginTooltip();
    // Help is body text, whatever font the marker's line is in (a card's
    // heading, for one).
    ImGui::PushFont(UiFont(FontBody));
    // Measured after the body font is pushed, so the width follows that font: at 18 pixels, lines
    // wrap at 432.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24);
    ImGui::PushStyleColor(ImGuiCol_Text, UiWhite);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndTooltip();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
  }
}

// Only paints and leaves the layout cursor alone, so it can be used at any position, as in the
// header. The returned size lets a caller reserve the space. A text of 40 x 13 gives a pill of 56
// x 19 with corner radius 9.5, which makes the ends half circles.
ImVec2 DrawPillAt(ImDrawList* dl, const ImVec2& p, const char* text, const ImVec4& colour,
                  bool filled) {
  ImFont* small = UiFont(FontSmall);
  const ImVec2 ts = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, text);
  const ImVec2 size(ts.x + 16, ts.y + 6);
  const ImVec2 q(p.x + size.x, p.y + size.y);
  const float rounding = size.y / 2;
  // Unfilled means a fill with alpha 0, which leaves just the outline and the text.
  dl->AddRectFilled(p, q, ImGui::GetColorU32(WithAlpha(colour, filled ? 0.2f : 0.0f)), rounding);
  dl->AddRect(p, q, ImGui::GetColorU32(WithAlpha(colour, 0.85f)), rounding, 0, 1.2f);
  // Half of the 16 and 6 added to the size above, which centres the text.
  dl->AddText(small, small->FontSize, ImVec2(p.x + 8, p.y + 3), ImGui::GetColorU32(colour), text);
  return size;
}

// The cursor position is read and the pill painted before Dummy runs; Dummy then claims the same
// area, so the next item is laid out after the pill.
void StatusPill(const char* text, const ImVec4& colour, bool filled) {
  ImGui::Dummy(DrawPillAt(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), text, colour, filled));
}

// The pressed colour is not set here and comes from the current style. The label is also the
// button's ID within its window.
bool AccentButton(const char* label, const ImVec2& size, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Button, colour);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Lighter(colour));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  const bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  return clicked;
}

//-----------------------------------------------------------------------------
// [SECTION] Text helpers
//-----------------------------------------------------------------------------

void ColouredText(const ImVec4& colour, const std::string& text) {
  // The text is passed as a range and not as a format string, so percent signs in titles or log
  // lines appear unchanged.
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// Formats as printf does, into a fixed buffer. Arguments must match the format, and strings are
// passed with c_str(), because a std::string cannot be read back through "%s".
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // A negative count reports a formatting error; the caller gets an empty string.
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would need, not what it wrote. A result of 600
  // bytes is therefore cut to the 511 that fit before the terminating zero.
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The sign goes before the dollar sign and the amount is printed without its own: -3.5 becomes
// "-$3.50", and 0 becomes "+$0.00".
std::string SignedDollars(double v) { return Format("%s$%.2f", v >= 0 ? "+" : "-", std::fabs(v)); }

// Zero counts as a gain, in step with the plus sign SignedDollars gives it.
ImVec4 GainColour(double v) { return v >= 0 ? UiGreen : UiRed; }

// Can be null, so callers check the result before using it, as DrawFrame and DrawWelcome do.
Bot* UiBot() { return ActiveBot.load(); }

}  // namespace vq
