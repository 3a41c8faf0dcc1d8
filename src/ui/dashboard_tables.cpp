// [SECTION] Crypto table
// [SECTION] Live games board and price bar
// [SECTION] Open bets
// [SECTION] Activity list
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/dashboard.h"
#include "ui/frame.h"
#include "ui/window.h"

namespace vq {

namespace {

// Whole part of a double as an int; values outside int (or NaN) are clamped
// instead of being converted with undefined behaviour.
int TruncToInt(double v) {
  // NaN has to be caught first: every ordered comparison with it is false, so it would slip past
  // both clamps and reach the cast.
  if (std::isnan(v)) return 0;
  // Cuts towards zero: 4.9 gives 4 and -4.9 gives -4.
  const double t = std::trunc(v);
  // Both limits of int are exact as doubles, so the inclusive tests lose nothing; the infinities
  // end here as well.
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// A panel title in the bold body font.
void PanelTitle(const ImVec4& colour, const std::string& text) {
  ImGui::PushFont(UiFont(FontBodyBold));
  ColouredText(colour, text);
  ImGui::PopFont();
}

}  // namespace

// The fraction of a minute times 60 is cut, not rounded, so the seconds never reach 60: 0.25 gives
// "0:15" and 1.999 gives "1:59". For an infinite input the fraction is NaN, which TruncToInt turns
// into 0 seconds.
std::string MinutesText(double minutes) {
  const int whole = TruncToInt(minutes);
  const int seconds = TruncToInt((minutes - std::trunc(minutes)) * 60);
  return Format("%d:%02d", whole, seconds);
}

// The test is written so that NaN fails it too and gives "-". A price of 0.874 gives "87c", and 0
// is a known price, "0c".
std::string CentsText(double price) { return price >= 0 ? Format("%.0fc", price * 100) : "-"; }

//-----------------------------------------------------------------------------
// [SECTION] Crypto table
//-----------------------------------------------------------------------------

void DrawCryptoTable(float height) {
  const ViewSnapshot& s = shown_snapshot;
  // The first panel in its row, so this is 0.34 of the full width; the panels after it divide what
  // remains.
  BeginCard("crypto", ImVec2(0.34f * ImGui::GetContentRegionAvail().x, height));
  PanelTitle(UiAmber, "CRYPTO  -  15 min + hourly");
  HelpMarker(
      "The Bitcoin and XRP windows Velquor is watching right now.\n\nUp / Down = what each side "
      "costs now (99c means the market thinks it's almost certain).\n\"BET\" means Velquor holds a "
      "bet in that window.");
  // ImGui wants EndTable only when BeginTable returned true, so it sits inside the branch, whereas
  // EndCard must run in either case.
  if (ImGui::BeginTable("cr", 4, ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg)) {
    // The market name stretches over whatever the three fixed columns, 240 pixels together, leave
    // free.
    ImGui::TableSetupColumn("Market", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Closes in", ImGuiTableColumnFlags_WidthFixed, 74);
    ImGui::TableSetupColumn("Up / Down", ImGuiTableColumnFlags_WidthFixed, 86);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableHeadersRow();
    for (const CryptoRow& r : s.crypto_rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ColouredText(UiIce, r.coin);
      ImGui::SameLine();
      // Any window other than "15m" is labelled hourly.
      ColouredText(UiGrey, r.window == "15m" ? "15 min" : "hourly");
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(MinutesText(r.minutes_left).c_str());
      ImGui::TableSetColumnIndex(2);
      // Each side is converted on its own, so one unknown price still leaves the other readable:
      // "62c / -".
      ColouredText(UiGrey, CentsText(r.up_price) + " / " + CentsText(r.down_price));
      ImGui::TableSetColumnIndex(3);
      if (!r.holding.empty())
        ColouredText(UiGreen, "BET " + r.holding);
      else
        ColouredText(UiGrey, "watching");
    }
    // One placeholder row keeps the panel from being blank under its headings while no windows are
    // listed.
    if (s.crypto_rows.empty()) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ColouredText(UiGrey, "starting...");
    }
    ImGui::EndTable();
  }
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Live games board and price bar
//-----------------------------------------------------------------------------

void DrawPriceBar(double price, float width, float height) {
  // Stretches 0.5..1 to 0..1: a price of 0.85 gives 0.7, which fills 98 of 140 pixels.
  double f = (price - 0.5) * 2;
  // Negated because NaN > 0 is false; a plain f < 0 would let NaN through into the coordinates.
  if (!(f > 0)) f = 0;  // also NaN
  if (f > 1) f = 1;
  const float fill = static_cast<float>(f) * width;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The track starts at 3 and ends at height + 3, the fill runs from 6 to height, which leaves a
  // rim of 3 pixels above and below. A height of 6 or less would therefore leave no room for the
  // fill.
  dl->AddRectFilled(ImVec2(p.x, p.y + 3), ImVec2(p.x + width, p.y + 3 + height),
                    ImGui::GetColorU32(ImVec4(0.12f, 0.15f, 0.25f, 1.0f)), 4);
  if (fill > 0)  // an empty fill is no rectangle (its smoothed edge would still show)
    dl->AddRectFilled(ImVec2(p.x, p.y + 6), ImVec2(p.x + fill, p.y + height), ImGui::GetColorU32(UiSky), 3);
  // Drawn even when the fill is empty, so a price of 0.5 or less still shows a marker at the left
  // end.
  dl->AddLine(ImVec2(p.x + fill, p.y + 1), ImVec2(p.x + fill, p.y + height + 5), ImGui::GetColorU32(UiWhite),
              2);
  // Drawing into the list does not move the cursor, so this reserves the space. The extra 6 covers
  // the marker, which ends at height + 5.
  ImGui::Dummy(ImVec2(width, height + 6));
}

void DrawGamesBoard(float height) {
  const ViewSnapshot& s = shown_snapshot;
  BeginCard("board", ImVec2(0.58f * ImGui::GetContentRegionAvail().x, height));
  PanelTitle(UiIce, Format("LIVE GAMES  (%d)", static_cast<int>(s.games.size())));
  HelpMarker(
      "NBA and NFL games being played right now.\n\nFavorite = the team the market expects to win "
      "and what it costs (85c = about an 85% chance). The bar fills as a team gets closer to a sure "
      "thing.\n\n\"BET ON\" means Velquor holds that game.");

  // Highest leader price first, on a copy: the snapshot keeps the scan order.
  std::vector<GameRow> games = s.games;
  // std::sort needs a consistent order and NaN compares false with everything, which would make
  // the sort undefined. Taken as minus infinity, games without a price go to the end.
  auto key = [](const GameRow& g) { return std::isnan(g.leader_price) ? -HUGE_VAL : g.leader_price; };
  // Games with equal prices may come out in any order, as std::sort does not keep their original
  // one.
  std::sort(games.begin(), games.end(), [&](const GameRow& a, const GameRow& b) { return key(a) > key(b); });

  if (ImGui::BeginTable("b", 4,
                        ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) {
    ImGui::TableSetupColumn("Game", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Clock", ImGuiTableColumnFlags_WidthFixed, 50);
    ImGui::TableSetupColumn("Favorite", ImGuiTableColumnFlags_WidthFixed, 150);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 72);
    ImGui::TableHeadersRow();
    for (const GameRow& g : games) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ColouredText(UiIce, g.sport);
      ImGui::SameLine();
      // The precision cuts long titles to 30 bytes, so one name cannot push the row out of shape;
      // the leader's name below is cut to 12.
      ColouredText(UiWhite, Format("%.30s", g.title.c_str()));
      ImGui::TableSetColumnIndex(1);
      ColouredText(UiGrey, g.period);
      ImGui::TableSetColumnIndex(2);
      ColouredText(UiWhite, Format("%.12s %.0fc", g.leader.c_str(), g.leader_price * 100));
      // The 140 pixels fit inside the column's fixed 150.
      DrawPriceBar(g.leader_price, 140, 12);
      ImGui::TableSetColumnIndex(3);
      // A game counts as held when an open bet has the same slug. If several bets do, the first
      // one in the list decides the colour.
      auto held = std::find_if(s.open_bets.begin(), s.open_bets.end(),
                               [&](const OpenBetRow& r) { return r.slug == g.slug; });
      if (held != s.open_bets.end())
        ColouredText(EngineColour(held->engine), "BET ON");
      else
        ColouredText(UiGrey, "watching");
    }
    if (games.empty()) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ColouredText(UiGrey, "no live NBA / NFL games right now");
    }
    ImGui::EndTable();
  }
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Open bets
//-----------------------------------------------------------------------------

void DrawOpenBets(float height) {
  const ViewSnapshot& s = shown_snapshot;
  // Takes all the width left in the row, so this panel has to be drawn after the other two.
  BeginCard("pos", ImVec2(ImGui::GetContentRegionAvail().x, height));
  PanelTitle(UiIce, Format("OPEN BETS  (%d)", static_cast<int>(s.open_bets.size())));
  HelpMarker(
      "Bets that haven't finished yet. \"Pays\" is what you get back if it wins (your stake plus "
      "profit).");
  if (s.open_bets.empty()) ColouredText(UiGrey, "nothing open");
  for (const OpenBetRow& r : s.open_bets) {
    // Kept before anything is drawn, because both the coloured strip and the text are placed from
    // this corner.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec4 colour = EngineColour(r.engine);
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 3, p.y + 38), ImGui::GetColorU32(colour), 2);
    // The strip did not move the cursor, so the text is shifted by hand: 3 pixels of strip and a
    // gap of 7.
    ImGui::SetCursorScreenPos(ImVec2(p.x + 10, p.y));
    // The group keeps the shifted left edge for its second line, which would otherwise start at
    // the panel's margin, on top of the strip.
    ImGui::BeginGroup();
    ColouredText(UiWhite, Format("%.24s", r.pick.c_str()));
    ImGui::SameLine();
    ColouredText(colour, r.engine);
    // The small line shows cost and payout: 12.5 shares bought for 10 dollars read "$10.00  pays
    // $12.50".
    ImGui::PushFont(UiFont(FontSmall));
    // Each share pays one dollar if the bet wins.
    ColouredText(UiGrey, Format("%.30s   %s  pays %s", r.title.c_str(), Format("$%.2f", r.cost).c_str(),
                                Format("$%.2f", r.filled).c_str()));
    ImGui::PopFont();
    ImGui::EndGroup();
    ImGui::Spacing();
  }
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Activity list
//-----------------------------------------------------------------------------

bool ActivityLineColour(const std::string& line, ImVec4* colour) {
  // The search is case-sensitive and finds the word anywhere in the line.
  auto has = [&](const char* word) { return line.find(word) != std::string::npos; };
  // Leaves before *colour is written, so a caller may use the colour only after true.
  if (!has("BOUGHT") && !has("SETTLED") && !has("error")) return false;
  // The order decides when several words occur: a line with both BOUGHT and error is green,
  // because this test comes first.
  if (has("WIN") || has("BOUGHT"))
    *colour = UiGreen;
  else if (has("LOSS") || has("error"))
    *colour = UiRed;
  else
    *colour = UiGrey;  // a void settlement, for example
  return true;
}

void DrawActivity() {
  const ViewSnapshot& s = shown_snapshot;
  BeginCard("log", ImGui::GetContentRegionAvail());
  PanelTitle(UiIce, "ACTIVITY");
  ImGui::PushFont(UiFont(FontSmall));
  for (const std::string& line : s.log_tail) {
    ImVec4 colour;
    // Lines without one of the key words are skipped, so the list can be shorter than the log
    // tail. Those shown are cut to 150 bytes.
    if (ActivityLineColour(line, &colour)) ColouredText(colour, Format("%.150s", line.c_str()));
  }
  ImGui::PopFont();
  // Follow new lines unless the user has scrolled up.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 30) ImGui::SetScrollHereY(1.0f);
  EndCard();
}

}  // namespace vq
