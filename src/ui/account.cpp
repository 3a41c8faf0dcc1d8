// [SECTION] Amounts
// [SECTION] Key card
// [SECTION] Trading card
#include "ui/account.h"

#include <imgui.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "app/bot.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/equity.h"
#include "store/settings.h"
#include "ui/frame.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace vq {

// ImGui edits these arrays in place, and the terminating zero counts, so they hold at most 159 and
// 255 characters. Both cards share account_message: saving a key or a refused switch to real money
// sets it, and DrawKeyCard shows it until another message replaces it.
char key_id_input[160] = {};
char secret_input[256] = {};
std::string account_message;

//-----------------------------------------------------------------------------
// [SECTION] Amounts
//-----------------------------------------------------------------------------

// A typed "nan" or a number beyond single precision (read as infinity) would
// write an unreadable settings file: such input is ignored.
bool BetSizeFromInput(double typed, double* stored) {
  // On false *stored is left untouched, so callers must test the result before using it.
  if (!std::isfinite(typed)) return false;
  // Rounding comes before the clamp, so the result is a whole number: 2.5 gives 3, 0.4 rounds to 0
  // and is raised to 1, 1000.6 rounds to 1001 and is cut to 1000.
  const double v = std::round(typed);  // halves away from zero
  *stored = v < 1 ? 1 : (v > 1000 ? 1000 : v);
  return true;
}

// Same steps as BetSizeFromInput but without an upper bound: -20 becomes 1, 2500 stays 2500. The
// two share a signature so that AmountField can take either one.
bool DayStopFromInput(double typed, double* stored) {
  if (!std::isfinite(typed)) return false;
  const double v = std::round(typed);
  *stored = v < 1 ? 1 : v;
  return true;
}

namespace {

void CardTitle(const char* text) {
  ImGui::PushFont(UiFont(FontBodyBold));
  ColouredText(UiIce, text);
  ImGui::PopFont();
}

void WrappedText(const std::string& text) {
  ImGui::PushTextWrapPos(0.0f);
  // Passing both ends prints the text as it stands, so a percent sign in a message is not read as
  // a format.
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
}

//-----------------------------------------------------------------------------
// [SECTION] Key card
//-----------------------------------------------------------------------------

void DrawKeyCard(Bot& bot) {
  KeyStore& ks = bot.key_store;
  Settings& settings = bot.settings;
  // The height is fixed because DrawTradingCard takes all the space left below this card.
  BeginCard("keys", ImVec2(ImGui::GetContentRegionAvail().x, 340));
  CardTitle("POLYMARKET US KEY");
  const std::string help = std::string("Lets Velquor place bets on YOUR Polymarket US account.\n\n") +
                           platform::KeyProtectionHelp() +
                           " - it never leaves this computer and we never see it. Disconnect erases it.";
  HelpMarker(help.c_str());
  WrappedText(std::string("Create an API key at ") + config::kExchangeWebUrl +
              " -> Settings -> API keys, then paste it here. " + platform::KeyProtectionNote() +
              " and it never leaves this computer.");
  ImGui::Spacing();

  // Asked again in each frame, so saving or erasing a key below switches the card to its other
  // half on the next one.
  if (HasCompleteKey(ks)) {
    StatusPill("CONNECTED", UiGreen, true);
    // The ID is copied inside a short scope so that the lock is not held while drawing; the
    // balance below is read the same way.
    std::string shown_id;
    {
      std::lock_guard<std::mutex> g(ks.lock);  // the Key ID only; the secret stays where it is
      shown_id = ks.key_id;
    }
    ColouredText(UiGrey, Format("Key ID %.6s...", shown_id.c_str()));
    double cash = -1;
    {
      std::lock_guard<std::mutex> g(bot.state_lock);
      cash = bot.live_balance;
    }
    // A negative balance hides the line, while a balance of exactly 0 is shown as $0.00.
    if (cash >= 0) ColouredText(UiWhite, Format("Polymarket cash: %s", Format("$%.2f", cash).c_str()));
    if (AccentButton("DISCONNECT (erase key)", ImVec2(230, 32), ImVec4(0.35f, 0.1f, 0.16f, 1.0f))) {
      // Disconnecting also turns real money off and saves that, so connecting a key later does not
      // by itself resume live trading.
      EraseKey(ks);
      settings.real_money = false;  // the next start is in paper mode too
      SaveSettings(settings);
    }
  } else {
    ImGui::SetNextItemWidth(380);
    ImGui::InputText("Key ID", key_id_input, sizeof key_id_input);
    ImGui::SetNextItemWidth(380);
    ImGui::InputText("Secret key", secret_input, sizeof secret_input, ImGuiInputTextFlags_Password);
    if (AccentButton("SAVE KEY", ImVec2(140, 32), UiBlue)) {
      // Tests the key against the exchange: the window waits for the answer.
      std::string message;
      // The outcome is read back through HasCompleteKey; message only carries the words for the
      // user, and an empty one clears the previous message.
      SaveKey(ks, key_id_input, secret_input, message);
      account_message = message;
      const bool connected = HasCompleteKey(ks);
      if (connected) StartBalanceRefresh();  // the balance shows without waiting for the account loop
      // The typed secret is wiped whether or not the key was accepted. The Key ID stays after a
      // failure, so it need not be pasted again.
      std::memset(secret_input, 0, sizeof secret_input);
      if (connected) std::memset(key_id_input, 0, sizeof key_id_input);
    }
  }

  if (!account_message.empty()) {
    ImGui::Spacing();
    WrappedText(account_message);
  }
  EndCard();
}

//-----------------------------------------------------------------------------
// [SECTION] Trading card
//-----------------------------------------------------------------------------

// A whole-dollar number field editing a single-precision copy of `value`;
// a change is corrected by `convert`, stored and saved at once.
void AmountField(const char* label, std::atomic<double>& value, float step, float fast_step,
                 bool (*convert)(double, double*), Settings& settings) {
  // InputFloat needs a plain float to edit, so the atomic is copied into a local that is rebuilt
  // from the stored value in each frame.
  float shown = static_cast<float>(value.load());
  ImGui::SetNextItemWidth(220);
  // True only in a frame where the value changed, so an idle field never writes the settings file.
  if (!ImGui::InputFloat(label, &shown, step, fast_step, "%.0f")) return;
  double stored = 0;
  // A refused value leaves before the store and the save. An accepted one may still differ from
  // what was typed: 2000 in the bet field is stored as 1000.
  if (!convert(shown, &stored)) return;
  // The store must come first, because SaveSettings writes whatever the record holds at that
  // moment.
  value = stored;
  SaveSettings(settings);
}

void DrawTradingCard(Bot& bot) {
  Settings& settings = bot.settings;
  BeginCard("trade", ImGui::GetContentRegionAvail());
  CardTitle("TRADING");
  // Read once, so the button's branch and the hint beside it agree within a frame.
  const bool key_ready = HasCompleteKey(bot.key_store);

  ColouredText(UiWhite, "Real money:");
  HelpMarker(
      "OFF = paper money: pretend bets on the real live markets, nothing real is spent.\n\n"
      "ON = real bets on your own Polymarket US account. Needs your key, connected above.\n\n"
      "You can switch back to paper at any time.");
  ImGui::SameLine();
  const bool real = settings.real_money.load();
  if (AccentButton(real ? "ON  - click to go back to paper##rm" : "OFF - paper money##rm", ImVec2(320, 34),
                   real ? ImVec4(0.1f, 0.45f, 0.25f, 1.0f) : UiControl)) {
    // Going back to paper is allowed without a key; only switching to real money requires one.
    if (real) {
      settings.real_money = false;
      SaveSettings(settings);
    } else if (key_ready) {
      settings.real_money = true;  // the loops trade live from their next pass
      SaveSettings(settings);
    } else {
      // DrawKeyCard has already run in this frame, so the message appears in the card above on the
      // next one.
      account_message = "Real money needs your Polymarket US key: connect it above first.";
    }
  }
  if (!key_ready) {
    ImGui::SameLine();
    ColouredText(UiGrey, "connect your key first");
  }
  ImGui::Spacing();

  // The numbers are the normal and the fast step. A step past a bound is clamped like typed input:
  // 998 plus a fast step of 5 is stored as 1000.
  AmountField("Bet size ($ per bet)", settings.bet, 1, 5, BetSizeFromInput, settings);
  HelpMarker("Dollars put on each bet, for every engine. Start small - one losing bet can cost most of this amount.");
  AmountField("Daily loss limit ($)", settings.day_stop, 5, 25, DayStopFromInput, settings);
  HelpMarker(
      "Safety stop. Once today's losses reach this amount, Velquor stops opening new bets until tomorrow. Open "
      "bets still finish.");
  ColouredText(UiGrey, "Velquor stops opening new bets for the day once today's losses reach this limit.");

  ImGui::Spacing();
  if (AccentButton("Reset paper balance", ImVec2(200, 30), UiControl)) ResetPaper(bot);
  HelpMarker("Puts the paper balance back to $500 and clears paper bets. Doesn't touch real money.");

  ImGui::Spacing();
  ColouredText(UiGrey, Format("Velquor build %d", BuildNumber));
  ImGui::PushFont(UiFont(FontSmall));
  WrappedText(
      "Trading on prediction markets is risky and you can lose the money you put in. Velquor places bets "
      "automatically on your own Polymarket US account; past results don't promise future results. Not financial "
      "advice.");
  ImGui::PopFont();
  EndCard();
}

}  // namespace

void account() {
  Bot* bot = UiBot();
  // Without a bot there are no settings or keys to show, so the page stays empty.
  if (!bot) return;
  DrawKeyCard(*bot);
  ImGui::Spacing();
  DrawTradingCard(*bot);
}

}  // namespace vq
