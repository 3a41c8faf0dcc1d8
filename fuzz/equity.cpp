// The balance chart's equity-file reader. Input: the file's first text, NUL,
// text appended to it, NUL, the text of a new file after the old one was
// deleted (a paper reset) and loaded as missing. After each load the
// points must be those a plain whole-file read gives (the newest 2000 lines
// that read as "time,equity"), whatever the incremental reader remembered.
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "harness.h"
#include "store/equity.h"
#include "ui/equity_chart.h"
#include "ui/frame.h"

namespace {

std::vector<std::pair<double, double>> WholeFileRead(const std::string& text) {
  std::deque<std::pair<double, double>> points;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::pair<double, double> p;
    if (vq::ParseEquityLine(text.substr(from, nl - from), &p.first, &p.second)) {
      points.push_back(p);
      if (points.size() > vq::kEquityPointsKept) points.pop_front();
    }
    from = nl + 1;
  }
  return {points.begin(), points.end()};
}

void LoadAndCompare(const std::string& text, const char* stage) {
  vq::LoadEquityHistory();
  if (vq::equity_points == WholeFileRead(text)) return;
  std::fprintf(stderr, "equity points after the %s load differ from a whole-file read\n", stage);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  vq::shown_snapshot.mode = "paper";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::SplitInput(data, size, 3);
  const std::string path = vq::EquityPath("paper");
  vq::ResetEquityHistory();

  fuzz::WriteFile(path, parts[0]);
  LoadAndCompare(parts[0], "first");
  fuzz::WriteFile(path, parts[0] + parts[1]);
  LoadAndCompare(parts[0] + parts[1], "appended");
  std::remove(path.c_str());
  LoadAndCompare("", "deleted");
  fuzz::WriteFile(path, parts[2]);
  LoadAndCompare(parts[2], "new file's");
  return 0;
}
