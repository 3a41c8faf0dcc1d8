// The user's settings: the record, and vq_settings.json in the data folder.
#pragma once

#include <atomic>
#include <string>

namespace vq {

// Written only by the main thread, read by the workers without a lock: every
// field is atomic so a reader always sees a whole old or new value.
struct Settings {
  std::atomic<bool> real_money{false};    // trade with real money when a key is connected
  std::atomic<bool> accepted{false};      // the welcome terms were accepted
  std::atomic<double> bet{10.0};          // most dollars put on one bet
  std::atomic<double> day_stop{30.0};     // daily loss limit, dollars
  std::atomic<double> paper_start{500.0}; // paper balance after a reset or without a state file
  std::atomic<bool> crypto{true};         // engine switches
  std::atomic<bool> favorites{true};
  std::atomic<bool> closer{true};
  std::atomic<bool> parlay{false};
};

// Path of vq_settings.json (inside DataDir()).
std::string SettingsPath();

// Fills `s` from vq_settings.json; stops at the first failure and keeps what it has.
void LoadSettings(Settings& s);

// The exact text SaveSettings writes: one-space indentation, keys in byte order.
std::string SettingsText(const Settings& s);

// Writes the whole record atomically; the result is not reported.
void SaveSettings(const Settings& s);

}  // namespace vq
