// The replay's fills: how its paper orders fill (--fills) and which recorded
// book they meet (--latency).
//
// By default a paper order takes every share within the limit at the best
// price, as velquor's paper mode does. With --fills book it takes each level
// at its own price up to the limit, as a live immediate-or-cancel order would,
// and is booked with the fee of those executions. With --latency the order's
// book read is answered with the book recorded that many milliseconds after
// the engine's decision; the read the run would have made is still made, so
// the feed reads on exactly as without it.

#include "exchange/execution.h"
#include "exchange/http.h"
#include "replay/replay.h"

namespace vq::replay {

namespace {

long long g_latency_ms = 0;

HttpResponse LaterBook(const std::string& source, const std::string& target) {
  PublicGet(source.c_str(), "", target, {}, 0);  // the read of the decision, as without latency
  return RecordedAnswerAt(source, target, VirtualNowMs() + g_latency_ms);
}

}  // namespace

void UseFills(const Options& options) {
  SetPaperFills(options.book_fills ? PaperFills::kBookLevels : PaperFills::kBestPrice);
  g_latency_ms = options.latency_ms;
  SetPaperBookReader(options.latency_ms > 0 ? LaterBook : nullptr);
}

std::string FillsLine(const Options& options) {
  std::string line = options.book_fills ? "Fills: each book level at its price, fee per execution"
                                        : "Fills: best price within the limit (paper rule)";
  if (options.latency_ms > 0) line += "; latency " + std::to_string(options.latency_ms) + " ms";
  return line;
}

}  // namespace vq::replay
