// [SECTION] Loading the equity history
// [SECTION] Drawing the chart
#include "ui/equity_chart.h"

#include <imgui.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "store/equity.h"
#include "store/files.h"
#include "ui/frame.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace vq {

std::vector<std::pair<double, double>> equity_points;

//-----------------------------------------------------------------------------
// [SECTION] Loading the equity history
//-----------------------------------------------------------------------------
//
// The account loop appends a line every two minutes and the chart reloads
// every 30 s on the UI thread, so a year of history (a quarter of a million
// lines) must not be parsed again and again inside one frame. A load therefore
// remembers how far it has read: the offset just after the last complete line
// and the bytes before it. When the same file has grown and still holds those
// bytes there, only the new lines are read; otherwise (another mode, a paper
// reset, a shorter or replaced file) the file is read afresh from its end
// backwards until the newest 2000 readable lines are found. Either way the
// points are the ones a whole-file read would give. A line after the last line
// feed (one being written right now) is read as it stands but not remembered,
// so the next load reads it again in full.

namespace {

using Point = std::pair<double, double>;

struct EquityReader {
  std::string path;            // file the remembered lines come from; empty: none
  long long offset = 0;        // just after the last line feed read
  std::string mark;            // the bytes before `offset` (up to 32), to spot a replaced file
  std::deque<Point> complete;  // newest points of the complete lines, at most 2000
};

EquityReader g_reader;

constexpr size_t kMarkBytes = 32;

// Parses every line of text[from, to) (each ended by a line feed) into `out`,
// keeping the newest kEquityPointsKept.
void ParseCompleteLines(const std::string& text, size_t from, size_t to, std::deque<Point>* out) {
  std::string line;
  while (from < to) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos || nl >= to) nl = to;
    line.assign(text, from, nl - from);
    Point p;
    if (ParseEquityLine(line, &p.first, &p.second)) {
      out->push_back(p);
      if (out->size() > kEquityPointsKept) out->pop_front();
    }
    from = nl + 1;
  }
}

// Remembers where the complete lines end: `text` starts at file offset `base`.
void Remember(const std::string& text, long long base, size_t end_of_lines) {
  g_reader.offset = base + static_cast<long long>(end_of_lines);
  if (end_of_lines >= kMarkBytes) {
    g_reader.mark.assign(text, end_of_lines - kMarkBytes, kMarkBytes);
    return;
  }
  // Few new bytes: the mark keeps the tail of the previous one.
  std::string before = g_reader.mark + text.substr(0, end_of_lines);
  g_reader.mark = before.size() > kMarkBytes ? before.substr(before.size() - kMarkBytes) : before;
}

// Reads the file afresh from its end backwards. Returns the unfinished last line.
std::string LoadFromEnd(const std::string& path) {
  g_reader = EquityReader{};
  g_reader.path = path;
  long long size = 0;
  ReadFileFrom(path, 1LL << 62, &size);  // just the length
  if (size < 0) {
    g_reader.path.clear();
    return {};
  }
  for (long long window = 1 << 17;; window *= 4) {
    const long long start = size > window ? size - window : 0;
    long long now_size = 0;
    std::string text = ReadFileFrom(path, start, &now_size);
    if (now_size < 0) {
      g_reader.path.clear();
      return {};
    }
    // Text before the first line feed of a window that does not start the file
    // is the end of a line that began earlier.
    size_t first = 0;
    if (start > 0) {
      size_t nl = text.find('\n');
      if (nl == std::string::npos) continue;  // one long line: look further back
      first = nl + 1;
    }
    const size_t last_nl = text.rfind('\n');
    const size_t end_of_lines = last_nl == std::string::npos ? 0 : last_nl + 1;
    std::deque<Point> points;
    ParseCompleteLines(text, first, end_of_lines, &points);
    if (points.size() >= kEquityPointsKept || start == 0) {
      g_reader.complete = std::move(points);
      g_reader.mark.clear();
      Remember(text, start, end_of_lines);
      return text.substr(end_of_lines);
    }
  }
}

// Reads what was appended since the previous load, or afresh when the file is
// not the one remembered. Returns the unfinished last line.
std::string LoadAppended(const std::string& path) {
  if (path != g_reader.path) return LoadFromEnd(path);
  const long long mark_at = g_reader.offset - static_cast<long long>(g_reader.mark.size());
  long long size = 0;
  std::string text = ReadFileFrom(path, mark_at, &size);
  if (size < 0) {
    g_reader = EquityReader{};
    return {};
  }
  if (size < g_reader.offset || text.compare(0, g_reader.mark.size(), g_reader.mark) != 0)
    return LoadFromEnd(path);
  text.erase(0, g_reader.mark.size());
  const size_t last_nl = text.rfind('\n');
  const size_t end_of_lines = last_nl == std::string::npos ? 0 : last_nl + 1;
  ParseCompleteLines(text, 0, end_of_lines, &g_reader.complete);
  Remember(text, g_reader.offset, end_of_lines);
  return text.substr(end_of_lines);
}

}  // namespace

bool ParseEquityLine(const std::string& line, double* time, double* equity) {
  const size_t comma = line.find(',');
  if (comma == std::string::npos) return false;
  // Each side on its own, so a blank after the comma cannot run into the next line.
  const std::string left = line.substr(0, comma);
  const char* after = line.c_str() + comma + 1;
  char* end = nullptr;
  errno = 0;
  const double t = std::strtod(left.c_str(), &end);
  if (end == left.c_str() || errno == ERANGE) return false;
  errno = 0;
  const double v = std::strtod(after, &end);
  if (end == after || errno == ERANGE) return false;
  // "inf" and "nan" read as numbers but are no point of a balance line.
  if (!std::isfinite(t) || !std::isfinite(v)) return false;
  *time = t;
  *equity = v;
  return true;
}

void LoadEquityHistory() {
  const std::string tail = LoadAppended(EquityPath(shown_snapshot.mode));
  equity_points.assign(g_reader.complete.begin(), g_reader.complete.end());
  Point p;
  if (!tail.empty() && ParseEquityLine(tail, &p.first, &p.second)) equity_points.push_back(p);
  if (equity_points.size() > kEquityPointsKept)
    equity_points.erase(equity_points.begin(),
                        equity_points.end() - static_cast<std::ptrdiff_t>(kEquityPointsKept));
}

void ResetEquityHistory() {
  g_reader = EquityReader{};
  equity_points.clear();
}

//-----------------------------------------------------------------------------
// [SECTION] Drawing the chart
//-----------------------------------------------------------------------------

namespace {
bool Finite(const ImVec2& a) { return std::isfinite(a.x) && std::isfinite(a.y); }
}  // namespace

void DrawEquityChart(float w, float h) {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::vector<Point>& pts = equity_points;
  if (pts.size() < 2) {
    dl->AddText(ImVec2(o.x + 10, o.y + h / 2 - 8), ImGui::GetColorU32(UiGrey),
                "your balance line fills in as Velquor runs");
    return;
  }

  double vmin = 1e18, vmax = -1e18;
  for (const Point& p : pts) {
    vmin = std::min(vmin, p.second);
    vmax = std::max(vmax, p.second);
  }
  const double pad = std::max(0.15 * (vmax - vmin), 0.5);
  const double lo = vmin - pad;
  const double r = vmax - vmin + 2 * pad;
  const double t0 = pts.front().first;
  const double span = pts.back().first - t0;
  const double s = std::max(span, 1.0);
  const double pw = w - 70.0, ph = h - 12.0;
  auto x = [&](double t) { return static_cast<float>(o.x + (t - t0) / s * pw); };
  auto y = [&](double v) { return static_cast<float>(o.y + h - 6 - (v - lo) / r * ph); };

  // Vast values can overflow the range; such primitives are left out rather
  // than handed to the renderer as infinities.
  const ImU32 top = ImGui::GetColorU32(WithAlpha(UiSky, 0.3f));
  const ImU32 bottom = ImGui::GetColorU32(WithAlpha(UiSky, 0.0f));
  const ImU32 line = ImGui::GetColorU32(UiIce);
  for (size_t i = 1; i < pts.size(); ++i) {
    const Point& a = pts[i - 1];
    const Point& b = pts[i];
    const ImVec2 area_min(x(a.first), y(std::max(a.second, b.second)));
    const ImVec2 area_max(x(b.first) + 1, o.y + h);
    if (Finite(area_min) && Finite(area_max))
      dl->AddRectFilledMultiColor(area_min, area_max, top, top, bottom, bottom);
    const ImVec2 p1(x(a.first), y(a.second)), p2(x(b.first), y(b.second));
    if (Finite(p1) && Finite(p2)) dl->AddLine(p1, p2, line, 2.2f);
  }

  const double first = pts.front().second, last = pts.back().second;
  const ImVec2 marker(static_cast<float>(o.x + span / s * pw), y(last));
  if (!Finite(marker)) return;
  dl->AddCircleFilled(marker, 5, ImGui::GetColorU32(last >= first ? UiGreen : UiRed));
  const std::string label = Format("$%.2f", last);
  dl->AddText(ImVec2(marker.x + 10, marker.y - 8), ImGui::GetColorU32(UiWhite), label.c_str());
}

}  // namespace vq
