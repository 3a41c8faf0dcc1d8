// The settings file vq_settings.json: load in a fixed order, save atomically.
//
// Loading stops at the first failure and keeps whatever it has set so far, so a
// file damaged in one member still gives the members before it. Every member's
// JSON type is checked exactly: a number is not a boolean, a boolean is not a
// number, null is nothing.
#include "store/settings.h"

#include <stdexcept>

#include "base/common.h"
#include "store/files.h"

namespace vq {

namespace {

// Thrown when a member has the wrong JSON type; ends the load at that member.
struct WrongType : std::runtime_error {
  explicit WrongType(const char* key) : std::runtime_error(key) {}
};

// Member `key` as a boolean, or the default when the document lacks it.
bool BoolOr(const Json& doc, const char* key, bool def) {
  auto it = doc.find(key);
  if (it == doc.end()) return def;
  if (!it->is_boolean()) throw WrongType(key);
  return it->get<bool>();
}

// Member `key` as dollars (any JSON number), or the default when missing.
double NumberOr(const Json& doc, const char* key, double def) {
  auto it = doc.find(key);
  if (it == doc.end()) return def;
  if (!it->is_number()) throw WrongType(key);
  return it->get<double>();
}

}  // namespace

std::string SettingsPath() { return DataDir() + "/vq_settings.json"; }

void LoadSettings(Settings& s) {
  const Settings defaults;  // the record's values before any load
  try {
    Json doc = Json::parse(ReadWholeFile(SettingsPath()));
    if (!doc.is_object()) return;
    // Load order matters: a wrong type stops here and leaves the rest as they are.
    s.real_money.store(BoolOr(doc, "real_money", defaults.real_money.load()));
    s.accepted.store(BoolOr(doc, "accepted", defaults.accepted.load()));
    s.bet.store(NumberOr(doc, "bet", defaults.bet.load()));
    s.day_stop.store(NumberOr(doc, "day_stop", defaults.day_stop.load()));
    s.paper_start.store(NumberOr(doc, "paper_start", defaults.paper_start.load()));
    s.crypto.store(BoolOr(doc, "crypto", defaults.crypto.load()));
    s.favorites.store(BoolOr(doc, "favorites", defaults.favorites.load()));
    s.closer.store(BoolOr(doc, "closer", defaults.closer.load()));
    s.parlay.store(BoolOr(doc, "parlay", defaults.parlay.load()));
  } catch (const std::exception&) {
    // Missing, empty, unparsable or mistyped: keep what is set. Nothing is shown.
  }
}

std::string SettingsText(const Settings& s) {
  Json doc = Json::object();
  doc["real_money"] = s.real_money.load();
  doc["accepted"] = s.accepted.load();
  doc["bet"] = s.bet.load();
  doc["day_stop"] = s.day_stop.load();
  doc["paper_start"] = s.paper_start.load();
  doc["crypto"] = s.crypto.load();
  doc["favorites"] = s.favorites.load();
  doc["closer"] = s.closer.load();
  doc["parlay"] = s.parlay.load();
  // Json objects keep keys in byte order; indent 1 gives one member per line.
  return doc.dump(1);
}

void SaveSettings(const Settings& s) { WriteFileAtomic(SettingsPath(), SettingsText(s)); }

}  // namespace vq
