// The readers through which the engines take their parameters from a rules
// document. A reader may refuse a document with a JSON exception (that ends
// the engine's pass); anything else - another exception, a sanitizer report -
// is a fault. So is a refusal of a document the rules schema accepts, but for
// the closer window of a document without "closer" (the closer then has no
// parameters at all).
#include <cstdlib>

#include "engines/rules.h"
#include "engines/rules_schema.h"

namespace {

void ReadAll(const vq::Json& rules) {
  vq::ReadSportsRules(rules);
  const auto sports = vq::ReadSportPrefixes(rules);
  const auto block = vq::ReadBlockedPrefixes(rules);
  vq::SportOfSeries(sports, "nba-2025");
  vq::SeriesBlocked(block, "nba-2025");
  for (const vq::Json& item : vq::FavBandList(rules)) {
    const vq::FavBand band = vq::ReadFavBand(item);
    vq::BandMatches(band, band.sport, 30, 0.8);
  }
  vq::ReadCloserRules(rules);
  double start = 0, end = 0;
  for (const auto& sport : sports) vq::ReadCloserWindow(rules, sport.label, start, end);
  vq::ReadCloserWindow(rules, "NBA", start, end);
  vq::ReadParlayRules(rules);
}

void ReadCrypto(const vq::Json& rules) {
  const vq::Json crypto = rules.is_object() && rules.contains("crypto") ? rules["crypto"] : vq::Json();
  vq::ReadCryptoRules(crypto);
  if (!crypto.is_object()) return;
  const vq::Json windows = crypto.value("rules", vq::Json::object());
  const vq::Json coins = crypto.value("coins", vq::Json::object());
  if (!windows.is_object() || !coins.is_object()) return;
  for (auto w = windows.begin(); w != windows.end(); ++w) {
    vq::ReadWindowStep(w.value());
    for (auto c = coins.begin(); c != coins.end(); ++c) vq::ReadWindowParams(crypto, w.value(), c.key());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vq::Json rules = vq::Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (rules.is_discarded()) return 0;
  const bool accepted = vq::CheckRulesDocument(rules).empty();
  try {
    ReadAll(rules);
  } catch (const vq::Json::exception&) {
    if (accepted && rules.contains("closer")) std::abort();
  }
  try {
    ReadCrypto(rules);
  } catch (const vq::Json::exception&) {
    if (accepted) std::abort();
  }
  return 0;
}
