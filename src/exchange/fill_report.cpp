#include "exchange/fill_report.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/common.h"
#include "store/ledger.h"
#include "update/identity.h"

namespace vq {

namespace {

// Report threads still running: counted from before the thread starts until
// its last statement, so a waiter never misses one that is about to begin.
// Never destroyed: the report threads are detached and may still be finishing
// while the process exits and runs its static destructors.
struct ReportCount {
  std::mutex lock;
  std::condition_variable done;
  int running = 0;
};

ReportCount& Reports() {
  static ReportCount* const reports = new ReportCount();
  return *reports;
}

void EndReport() {
  ReportCount& r = Reports();
  std::lock_guard<std::mutex> g(r.lock);
  --r.running;
  r.done.notify_all();
}

}  // namespace

std::string FillReportBody(const std::string& slug, const Bet& bet) {
  // "%s|%.0f" into 256 bytes: the id is at most 255 characters.
  char id[256];
  std::snprintf(id, sizeof id, "%s|%.0f", slug.c_str(), bet.ts * 1000.0);

  Json body = Json::object();
  body["build"] = static_cast<int>(BuildNumber);
  body["count"] = bet.filled;
  body["engine"] = bet.engine;
  body["id"] = std::string(id);
  body["long"] = bet.long_side;
  body["machine"] = ComputeMachineId();
  body["pick"] = bet.pick;
  body["price"] = bet.price;
  body["product"] = ProductId;
  body["slug"] = slug;
  body["title"] = bet.title;
  body["ts"] = bet.ts;
  // A title with invalid UTF-8 gets U+FFFD in place of the bad bytes rather
  // than throwing out of a purchase that is already booked.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void ReportLiveFill(const std::string& body) {
  {
    ReportCount& r = Reports();
    std::lock_guard<std::mutex> g(r.lock);
    ++r.running;
  }
  try {
    std::thread([copy = body] {
      VendorPost("/v1/live_fill", copy, 8);  // answer read and discarded
      EndReport();
    }).detach();
  } catch (const std::system_error&) {
    EndReport();  // no thread could be started: the report is lost
  }
}

int FillReportsInFlight() {
  ReportCount& r = Reports();
  std::lock_guard<std::mutex> g(r.lock);
  return r.running;
}

bool WaitForFillReports(double timeout_s) {
  ReportCount& r = Reports();
  std::unique_lock<std::mutex> g(r.lock);
  return r.done.wait_for(g, std::chrono::duration<double>(timeout_s), [&r] { return r.running == 0; });
}

}  // namespace vq
