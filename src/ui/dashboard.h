// The dashboard page and its panels.
#pragma once

#include "ui/snapshot.h"
#include "ui/widgets.h"

namespace vq {

// One engine's card: name, record, on/off pill and switch.
void DrawEngineCard(const EngineCard& card, const EngineStats& stats, float width);
// The card around the equity chart.
void DrawBalanceCard();

// The dashboard tables and the activity list.
void DrawCryptoTable(float height);
void DrawGamesBoard(float height);
void DrawOpenBets(float height);
void DrawActivity();
// The fill bar of the games board: empty at 0.5, full at 1.0.
void DrawPriceBar(double price, float width, float height);

// "%d:%02d" of a number of minutes (4.5 -> "4:30").
std::string MinutesText(double minutes);
// "%.0fc" of a price times 100, or "-" when the price is negative (unknown).
std::string CentsText(double price);
// Colour of an activity line, or false when the line is not shown.
bool ActivityLineColour(const std::string& line, ImVec4* colour);

}  // namespace vq
