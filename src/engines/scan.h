// Live sports scan: the games being played right now on the exchange, each
// reduced to its open moneyline market, plus the UTC time helpers the engines
// share.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"

namespace vq {
struct Bot;

// One open moneyline market of a live game: a JSON object with exactly the
// members "sport", "title", "slug", "mins", "period", "fee", "long_name" and
// "short_name" (the engines read them by name).
using GameEntry = Json;

// Pages through the exchange's live events (six pages of 100 at most) and
// returns one GameEntry per open moneyline market of a game of a known,
// unblocked sport that started 0 to 300 minutes ago and is not in a skipped
// period. Malformed data (a "sports" element that is not two texts, an event,
// market or side that is not an object, a text member that is not text, a
// "closed" or "long" that is not a boolean) throws a JSON type error that ends
// the sports pass.
std::vector<GameEntry> ScanLiveGames(Bot& bot);

// Unix seconds of the first 19 characters of `text` read as
// "%Y-%m-%dT%H:%M:%S" in UTC (fractions and zone letters after them are
// ignored); 0 when the text is shorter or does not match.
double ParseIsoUtc(const std::string& text);

// Unix seconds of a UTC calendar time (proleptic Gregorian calendar).
double UtcSeconds(int year, int month, int day, int hour, int minute, int second);

// strftime-like UTC text of whole Unix seconds for the fields %Y %m %d %H %M %S
// (any other character is copied). Portable: no C library time zone calls.
std::string FormatUtc(double unix_seconds, const std::string& pattern);

}  // namespace vq
