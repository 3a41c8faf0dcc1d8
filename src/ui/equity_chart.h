// The balance chart: the equity history of the shown mode, reloaded every
// 30 s, drawn as a filled line with the latest value marked.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vq {

// (Unix seconds, equity in dollars) in file order; at most 2000 after a load.
extern std::vector<std::pair<double, double>> equity_points;

// Most points a load keeps (the newest).
inline constexpr size_t kEquityPointsKept = 2000;

// Refills equity_points from vq_equity_<shown mode>.csv. Reads only what was
// appended since the previous load of the same file; a file that was replaced,
// shortened or changed mode is read afresh from its end backwards.
void LoadEquityHistory();

// Forgets what the incremental load remembers (tests; a fresh window).
void ResetEquityHistory();

// One line of an equity file: "time,equity" (leading blanks allowed, trailing
// text after each number ignored). False for a line without a comma, without
// a number on either side, out of the double range, or not finite.
bool ParseEquityLine(const std::string& line, double* time, double* equity);

// Draws the chart in a w x h area at the cursor.
void DrawEquityChart(float w, float h);

}  // namespace vq
