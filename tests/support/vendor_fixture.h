// velquor-vendor as a real process on an ephemeral loopback port, with its
// own key, rules and data folders, for the service's limit, deployment and
// load tests; and the files and bodies those tests send it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vqtest {

// Bodies of the fill reports stored in the maker's fill store at `path`,
// oldest first, exactly as stored; empty when it cannot be opened.
std::vector<std::string> StoredFillBodies(const std::string& path, int busy_ms = 5000);

class VendorRun {
 public:
  VendorRun() = default;
  ~VendorRun();
  VendorRun(const VendorRun&) = delete;
  VendorRun& operator=(const VendorRun&) = delete;

  // Writes a key folder (the program's rules key) and a rules file under
  // `dir`, starts the service with `extra` arguments and waits for its
  // "listening on" line. The data folder is dir/data.
  bool Start(const std::string& dir, const std::vector<std::string>& extra = {});
  // The service's program; empty: the one built beside the tests.
  std::string program;
  // SIGTERM; the exit status (-1 when it had to be killed).
  int Stop();
  bool Running();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string data() const { return dir_ + "/data"; }
  std::string keys() const { return dir_ + "/keys"; }
  std::string Log() const;
  // Bodies of the stored fill reports, oldest first, exactly as stored.
  std::vector<std::string> Fills() const;
  // Resident memory now and at its peak, in KiB (/proc/PID/status).
  long RssKib() const;
  long PeakRssKib() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A file a Windows client can install: the headers of a 64-bit PE program
// for x86-64 (`machine`, image `flags`, `subsystem` as given), then
// pseudo-random bytes from `seed`, `size` bytes in all.
std::string FakeWindowsProgram(size_t size, unsigned seed = 1, uint16_t machine = 0x8664,
                               uint16_t flags = 0x0022, uint16_t subsystem = 2);

// A fill report as the program sends it (every member, compact, keys in
// order) for the market `slug`, with `title` as its title.
std::string FillReport(const std::string& slug, const std::string& title = "Celtics vs Lakers",
                       int build = 10);

// The machine identifier the tests' requests use.
inline const char* kTestMachine = "00112233445566778899aabbccddeeff";

}  // namespace vqtest
