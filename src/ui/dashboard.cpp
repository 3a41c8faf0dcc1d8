// [SECTION] DrawDashboard
// [SECTION] Engine cards
// [SECTION] Balance card
#include "ui/dashboard.h"

#include <algorithm>

#include "app/bot.h"
#include "store/settings.h"
#include "ui/equity_chart.h"
#include "ui/frame.h"
#include "ui/window.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] DrawDashboard
//-----------------------------------------------------------------------------

void DrawDashboard() {
  Bot* bot = UiBot();
  if (!bot) return;
  // Bet size and loss limit are read from the live settings and not from the snapshot, so a change
  // made on the Account page shows in the next frame.
  const Settings& settings = bot->settings;
  const ViewSnapshot& s = shown_snapshot;
  // Measured before anything is drawn, because both the tiles and the engine cards divide the full
  // width of the page.
  const float W = ImGui::GetContentRegionAvail().x;

  const bool live = s.mode == "live";
  // The RECORD tile sums every entry in the snapshot's engines, whether or not that engine has a
  // card below.
  int wins = 0, losses = 0;
  double settled = 0;
  for (const auto& [name, st] : s.engines) {
    wins += st.wins;
    losses += st.losses;
    settled += st.pnl;
  }
  // Adds up what was paid for the open bets, not what they would fetch now.
  double in_play = 0;
  for (const OpenBetRow& r : s.open_bets) in_play += r.cost;
  const int open_count = static_cast<int>(s.open_bets.size());

  // Summary tiles.
  const float tile = (W - 40) / 5;
  // Five tiles and four gaps of 10 fill the row: a width of 1040 gives (1040 - 40) / 5 = 200 each.
  // Negative cash means no figure yet and shows "reading...".
  DrawTile(live ? "BALANCE" : "PAPER BALANCE", Format("$%.2f", s.equity), UiWhite, tile,
           s.cash >= 0 ? "cash " + Format("$%.2f", s.cash) : "reading...",
           live ? "Your Polymarket cash plus what's in open bets (counted at what you paid)."
                : "Pretend money for practice. Starts at $500; paper bets use real live prices, so "
                  "it shows how Velquor would have done.");
  ImGui::SameLine(0, 10);
  DrawTile("IN PLAY", Format("$%.2f", in_play), UiIce, tile, Format("%d open bets", open_count),
           "Money in bets that haven't finished yet.");
  ImGui::SameLine(0, 10);
  // The limit is stored as a positive amount and gets its minus sign here: 30 reads "stops at
  // -$30".
  DrawTile("TODAY", SignedDollars(s.today_pnl), GainColour(s.today_pnl), tile,
           Format("stops at -$%.0f", settings.day_stop.load()),
           "Profit or loss from bets that finished today. If losses reach your daily loss limit, "
           "Velquor stops opening new bets until tomorrow.");
  ImGui::SameLine(0, 10);
  DrawTile("RECORD", Format("%d-%d", wins, losses), UiWhite, tile, "settled " + SignedDollars(settled),
           "Wins - losses for every finished bet, and the total profit.");
  ImGui::SameLine(0, 10);
  DrawTile("BET SIZE", Format("$%.0f", settings.bet.load()), UiAmber, tile, "change it in Account",
           "How many dollars Velquor puts on each bet. Change it on the Account page.");

  // Trading rules status.
  if (!s.rules_loaded)
    ColouredText(UiAmber, s.rules_status.empty() ? "Downloading the trading rules..." : s.rules_status);
  else if (!s.rules_status.empty())
    ColouredText(UiAmber, s.rules_status);

  // Engine cards.
  ImGui::Spacing();
  // Four cards and three gaps of 10 fill the row: a width of 1030 gives 250 each.
  const float card = (W - 30) * 0.25f;
  for (int i = 0; i < 4; ++i) {
    if (i) ImGui::SameLine(0, 10);
    DrawEngineCard(EngineCards[i], StatsOf(s, EngineCards[i].name), card);
  }

  // Crypto windows, live games and open bets side by side.
  ImGui::Spacing();
  // About half of the remaining height, but at least 230 pixels: 600 left gives 312, while 400
  // left gives 208, which is raised to 230.
  const float row = std::max(0.52f * ImGui::GetContentRegionAvail().y, 230.0f);
  // The order of these three matters, since each takes its share of the width still free. From
  // 1000 pixels the crypto table takes 340, the board 0.58 of the remaining 650, which is 377, and
  // the open bets the last 263.
  DrawCryptoTable(row);
  ImGui::SameLine(0, 10);
  DrawGamesBoard(row);
  ImGui::SameLine(0, 10);
  DrawOpenBets(row);

  // Balance chart beside the activity list.
  ImGui::Spacing();
  // Takes 0.4 of the width and all the height left; DrawActivity then fills the rest of the row.
  DrawBalanceCard();
  ImGui::SameLine(0, 10);
  DrawActivity();
}

//-----------------------------------------------------------------------------
// [SECTION] Engine cards
//-----------------------------------------------------------------------------

void DrawEngineCard(const EngineCard& card, const EngineStats& stats, float width) {
  Bot* bot = UiBot();
  if (!bot) return;
  // card.swtch is a pointer to a member of Settings, so one function serves every engine. The
  // reference reaches the atomic itself, which lets the click below change the live setting.
  std::atomic<bool>& swtch = bot->settings.*card.swtch;
  // Read once, so colours, label and click all act on the same state within a frame.
  const bool on = swtch.load();

  // The strip lies on the card's edge, outside the clip rectangle of the card's
  // own content (which stops inside the padding), so it is drawn under a clip
  // rectangle of the whole card, kept within what the page shows.
  ImDrawList* page = ImGui::GetWindowDrawList();
  // Must be read before BeginCard, after which the current window and its clip rectangle are the
  // card's own.
  const ImVec2 shown_min = page->GetClipRectMin(), shown_max = page->GetClipRectMax();
  BeginCard(card.name, ImVec2(width, 140), on ? UiControl : UiCard);
  const ImVec2 cp = ImGui::GetWindowPos();
  const ImVec2 cs = ImGui::GetWindowSize();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The final false makes this rectangle replace the current clip instead of being intersected
  // with it, so the limit to the visible page is worked out by hand. A card whose top is at 100 on
  // a page visible from 130 is clipped from 130.
  dl->PushClipRect(ImVec2(std::max(cp.x, shown_min.x), std::max(cp.y, shown_min.y)),
                   ImVec2(std::min(cp.x + cs.x, shown_max.x), std::min(cp.y + cs.y, shown_max.y)), false);
  dl->AddRectFilled(cp, ImVec2(cp.x + 5, cp.y + cs.y), ImGui::GetColorU32(WithAlpha(card.colour, on ? 0.95f : 0.3f)),
                    12, ImDrawFlags_RoundCornersLeft);
  dl->PopClipRect();

  // Name and help, at the heading's size so the marker sits level with it.
  ImGui::PushFont(UiFont(FontHeading));
  ColouredText(on ? card.colour : UiGrey, card.name);
  HelpMarker(card.help);
  ImGui::PopFont();

  // Counted from the card's left edge, so the pill sits 66 pixels short of the right edge whatever
  // the length of the name.
  ImGui::SameLine(cs.x - 66);
  StatusPill(on ? "ON" : "OFF", on ? UiGreen : UiGrey, on);

  ImGui::PushFont(UiFont(FontSmall));
  ColouredText(on ? UiWhite : UiGrey, card.subtitle);
  ImGui::PopFont();

  ImGui::PushFont(UiFont(FontHeading));
  ColouredText(UiWhite, Format("%d-%d", stats.wins, stats.losses));
  ImGui::SameLine(0, 14);
  ColouredText(GainColour(stats.pnl), SignedDollars(stats.pnl));
  ImGui::PopFont();
  ImGui::SameLine(0, 14);
  ColouredText(UiGrey, Format("%d open", stats.open));

  // Placed from the bottom right corner, so the text above cannot move it: 108 minus the width of
  // 96, and 42 minus the height of 30, both leave a margin of 12.
  ImGui::SetCursorScreenPos(ImVec2(cp.x + cs.x - 108, cp.y + cs.y - 42));
  // ImGui does not display what follows ##, but it counts towards the ID, which keeps buttons with
  // the same words apart.
  const std::string label = Format("%s##%s", on ? "TURN OFF" : "TURN ON", card.name);
  if (AccentButton(label.c_str(), ImVec2(96, 30), on ? ImVec4(0.35f, 0.1f, 0.16f, 1.0f) : UiBlue)) {
    // The engines read the switch at their next pass.
    swtch.store(!on);
    // Saved after the store, since the whole record is written from its current values.
    SaveSettings(bot->settings);
  }
  // Refers to the last item drawn, so it has to stay directly behind the button.
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", on ? "Stop opening new bets with this engine. Bets already open stay "
                                 "open until they settle."
                               : "Let this engine start placing bets again.");
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Balance card
//-----------------------------------------------------------------------------

void DrawBalanceCard() {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  BeginCard("eqp", ImVec2(0.4f * avail.x, avail.y));
  ImGui::PushFont(UiFont(FontBodyBold));
  ColouredText(UiIce, "BALANCE");
  ImGui::PopFont();
  // Measured after the title, so the chart gets only what is left. Its height never drops below 60
  // pixels, even in a very short card.
  const ImVec2 inner = ImGui::GetContentRegionAvail();
  DrawEquityChart(inner.x, std::max(inner.y - 4, 60.0f));
  EndCard();
}

}  // namespace vq
