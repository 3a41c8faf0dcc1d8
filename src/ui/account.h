// The account page (exchange key and trading settings) and the welcome dialog.
#pragma once

#include <string>

namespace vq {

// The page's input buffers and its last message (UI thread only; they live for
// the whole process, so switching pages keeps them).
extern char key_id_input[160];
extern char secret_input[256];
extern std::string account_message;

// The amounts as the page stores them: whole dollars, halves away from zero.
// Bet size 1..1000; loss limit at least 1. False for a value that is no number
// (the setting then keeps its value).
bool BetSizeFromInput(double typed, double* stored);
bool DayStopFromInput(double typed, double* stored);

// The welcome dialog's words (also printed by the terminal's terms command).
extern const char* const kWelcomeTitle;
extern const char* const kWelcomePaper;
extern const char* const kWelcomeRealMoney;

}  // namespace vq
