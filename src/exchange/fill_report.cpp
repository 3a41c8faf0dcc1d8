#include "exchange/fill_report.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/common.h"
#include "store/ledger.h"
#include "update/identity.h"

namespace vq {

namespace {

// Report threads still running: counted from before the thread starts until
// its last statement, so a waiter never misses one that is about to begin.
std::mutex g_reports_lock;
std::condition_variable g_reports_done;
int g_reports_running = 0;

void EndReport() {
  std::lock_guard<std::mutex> g(g_reports_lock);
  --g_reports_running;
  g_reports_done.notify_all();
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
    std::lock_guard<std::mutex> g(g_reports_lock);
    ++g_reports_running;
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
  std::lock_guard<std::mutex> g(g_reports_lock);
  return g_reports_running;
}

bool WaitForFillReports(double timeout_s) {
  std::unique_lock<std::mutex> g(g_reports_lock);
  return g_reports_done.wait_for(g, std::chrono::duration<double>(timeout_s),
                                 [] { return g_reports_running == 0; });
}

}  // namespace vq
