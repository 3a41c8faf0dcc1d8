/*
 * Runs the vendor service as a child process for tests and builds the inputs they send it. Start
 * fills in the key and rules files, spawns the program and learns its port from its output, which
 * the other members rely on through pid_, port_ and dir_. Stop or the destructor ends the process.
 * Fills and Log read what the service left on disk, so they need only dir_ and still work after
 * Stop.
 */
#include "support/vendor_fixture.h"

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process_util.h"
#include "support/test_util.h"
#include "velquor_config.h"

namespace vqtest {

VendorRun::~VendorRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000, nullptr);
  }
}

bool VendorRun::Start(const std::string& dir, const std::vector<std::string>& extra) {
  dir_ = dir;
  // Files already in place are kept, so a test can put its own key or rules there first, or start
  // again on the same folder.
  if (!FileExists(keys() + "/rules_key.b64"))
    WriteFile(keys() + "/rules_key.b64", std::string(vq::config::kRulesKey) + "\n");
  if (!FileExists(dir + "/rules.json")) WriteFile(dir + "/rules.json", R"({"slip": 0.01, "sports": [["nba", "NBA"]]})");
  SpawnOptions opt;
  opt.stdout_path = dir + "/vendor.out";
  opt.stderr_path = dir + "/vendor.err";
  std::vector<std::string> argv = {program.empty() ? BuiltProgram("velquor-vendor") : program, "serve", "--listen", "127.0.0.1:0", "--keys",
                                   keys(), "--data", data(), "--rules", dir + "/rules.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Port 0 lets the system choose, so the real port is known only from this line; the check
  // returns false until the output holds it.
  const std::regex line("listening on http://[0-9.]+:([0-9]+)");
  return SpawnListening(
      argv, opt,
      [&] {
        std::smatch m;
        std::string out = ReadFile(opt.stdout_path);
        if (!std::regex_search(out, m, line)) return false;
        port_ = std::stoi(m[1]);
        return true;
      },
      std::chrono::seconds(20), std::chrono::seconds(0), pid_);
}

int VendorRun::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = -1;
  if (!WaitExit(pid_, 15000, &code)) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000, nullptr);
    code = -1;
  }
  // Forgetting the pid keeps the destructor and a second Stop from signalling a process that is
  // already gone.
  pid_ = -1;
  return code;
}

bool VendorRun::Running() { return pid_ > 0 && !WaitExit(pid_, 0, nullptr); }

std::string VendorRun::Log() const { return ReadFile(dir_ + "/vendor.err"); }

std::vector<std::string> StoredFillBodies(const std::string& path, int busy_ms) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, busy_ms);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT body FROM fills ORDER BY seq", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* b = sqlite3_column_blob(st, 0);
      int n = sqlite3_column_bytes(st, 0);
      // A zero-length blob comes back as a null pointer; the explicit length keeps zero bytes
      // inside a body.
      out.emplace_back(b ? static_cast<const char*>(b) : "", static_cast<size_t>(n));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> VendorRun::Fills() const { return StoredFillBodies(data() + "/fills.sqlite3"); }

namespace {
long StatusKib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
}  // namespace

long VendorRun::RssKib() const { return StatusKib(pid_, "VmRSS:"); }
long VendorRun::PeakRssKib() const { return StatusKib(pid_, "VmHWM:"); }

std::string FakeWindowsProgram(size_t size, unsigned seed, uint16_t machine, uint16_t flags, uint16_t subsystem) {
  // At least 0x200 bytes, so the header writes below stay in bounds; the final resize cuts a
  // smaller request back to size.
  std::string b(std::max<size_t>(size, 0x200), '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0x200; i < b.size(); ++i) b[i] = static_cast<char>(rng());
  auto put16 = [&b](size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  b[0] = 'M';
  b[1] = 'Z';
  put16(0x3c, 0x80);  // e_lfanew
  std::memcpy(&b[0x80], "PE\0\0", 4);
  put16(0x84, machine);
  put16(0x86, 1);      // sections
  put16(0x94, 0xf0);   // size of the optional header
  put16(0x96, flags);
  put16(0x98, 0x20b);  // PE32+
  // The optional header starts at 0x80 + 4 + 20 = 0x98, and the subsystem lies 68 bytes into it.
  put16(0x98 + 68, subsystem);
  b.resize(size);
  return b;
}

std::string FillReport(const std::string& slug, const std::string& title, int build) {
  nlohmann::json body = nlohmann::json::object();
  body["build"] = build;
  body["count"] = 16.0;
  body["engine"] = "FAVORITES";
  body["id"] = slug + "|1718000000123";
  body["long"] = true;
  body["machine"] = kTestMachine;
  body["pick"] = "Boston";
  body["price"] = 0.81;
  body["product"] = "velquor";
  body["slug"] = slug;
  body["title"] = title;
  body["ts"] = 1718000000.123;
  return body.dump();
}

}  // namespace vqtest
