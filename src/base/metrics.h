// Process-wide counters for the operator's view (`/metrics` of the web view):
// HTTP answers per outside service, order answers, the last contact with each
// service and the length of the worker loops' passes.
//
// Each note takes one small leaf lock (never nested with another lock) for a
// few map updates; the notes come at most once per network request or loop
// pass, so the cost is nothing beside the request itself. Nothing here is
// written to a file: the figures start from zero with the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vq {

// One answer (or none: status 0) from an outside service: "gateway", "api",
// "feed", "vendor" or "other".
void NoteHttpAnswer(const std::string& service, int status);

// The answer to one live order (status 0: no answer).
void NoteOrderAnswer(int status);

// One pass of a worker loop ("sports", "crypto", "account"), in seconds.
void NoteLoopPass(const std::string& loop, double seconds);

struct LoopPassFigures {
  uint64_t count = 0;   // passes finished
  double sum = 0;       // seconds, all passes together
  double last = 0;      // seconds, the latest pass
};

struct MetricsFigures {
  std::map<std::pair<std::string, int>, uint64_t> http;  // (service, status) -> answers
  std::map<std::string, double> last_contact;           // service -> Unix seconds of the latest answer (status > 0)
  std::map<int, uint64_t> orders;                       // status -> live orders
  std::map<std::string, LoopPassFigures> loops;         // loop name -> passes
};

// A copy of every figure so far.
MetricsFigures ReadMetrics();

// Back to zero (tests).
void ResetMetrics();

}  // namespace vq
