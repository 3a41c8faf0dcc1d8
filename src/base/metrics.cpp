#include "base/metrics.h"

#include <chrono>
#include <mutex>

namespace vq {

namespace {
std::mutex g_metrics_lock;  // leaf lock: guards g_figures only
MetricsFigures g_figures;
}  // namespace

void NoteHttpAnswer(const std::string& service, int status) {
  // The machine's own clock, not the program's: a count must never depend on
  // (or disturb) the clock the trading code reads.
  const double now =
      status > 0 ? std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() : 0;
  std::lock_guard<std::mutex> g(g_metrics_lock);
  ++g_figures.http[{service, status}];
  if (status > 0) g_figures.last_contact[service] = now;
}

void NoteOrderAnswer(int status) {
  std::lock_guard<std::mutex> g(g_metrics_lock);
  ++g_figures.orders[status];
}

void NoteLoopPass(const std::string& loop, double seconds) {
  std::lock_guard<std::mutex> g(g_metrics_lock);
  LoopPassFigures& f = g_figures.loops[loop];
  ++f.count;
  f.sum += seconds;
  f.last = seconds;
}

MetricsFigures ReadMetrics() {
  std::lock_guard<std::mutex> g(g_metrics_lock);
  return g_figures;
}

void ResetMetrics() {
  std::lock_guard<std::mutex> g(g_metrics_lock);
  g_figures = MetricsFigures();
}

}  // namespace vq
