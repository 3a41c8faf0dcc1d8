// Self-update: the periodic check for a newer build signed by the maker, the
// verified download beside the executable, the install that swaps it in and
// starts it, and the clean-up of an update's leftovers at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

// A copy of the updater's state for the window.
struct UpdateStatus {
  int32_t own_build = 0;      // BuildNumber
  int32_t offered_build = 0;  // build of the last offer read, newer or not
  std::string notes;          // "notes" of the last offer
  std::string status_text;    // outcome of the last check or install
  bool ready = false;         // a verified download waits to be installed
  bool busy = false;          // a check or download is running
};

// The one process-wide updater. Every field is guarded by `lock`, which is
// never held during network or file work and never nests with another lock.
struct Updater {
  std::mutex lock;
  int32_t offered_build = 0;
  std::string notes;
  std::string status_text;
  bool ready = false;
  bool busy = false;
  std::string download_path;    // the verified download (UTF-8)
  std::string download_sha256;  // its digest as the signed offer gave it
  bool restart_in_place = false;     // an install is finished by replacing this process
  std::vector<std::string> options;  // the options this copy was started with ("--updated" dropped)
  bool restart_pending = false;      // installed: the entry point replaces the process on its way out
};
extern Updater updater;

// Largest download accepted: an answer that grows past it is stopped and
// deleted, so an endless answer cannot fill the user's disk.
inline constexpr int64_t kUpdateDownloadCap = int64_t{256} << 20;
// Largest version answer read (an offer is a few hundred bytes): a longer one
// is stopped and the check ends silently, like an unreadable answer.
inline constexpr size_t kVersionAnswerCap = size_t{1} << 20;

// Deletes P + ".old" and P + ".download" (P = ExecutablePath()); a missing
// file or a failed delete is ignored. Called once early at start.
void CleanupUpdateFiles();

// The members of the service's answer to GET /v1/version that the check reads.
struct VersionOffer {
  int32_t build = 0;   // 0 when missing
  std::string sha256;  // empty when missing, likewise the others
  std::string sig;
  std::string notes;
};

// Reads an answer to GET /v1/version. False when it is not a JSON object, a
// member has the wrong type, or "build" is out of the 32-bit range (a fraction
// is dropped); `out` is written only on success.
bool ReadVersionOffer(const std::string& body, VersionOffer& out);

// Asks the maker's service for an offer; when it names a newer build with a
// valid signature over "build|sha256", downloads it to P + ".download",
// checks its digest and marks the update ready. Blocking; never throws.
void CheckForUpdate();

// Seconds between the end of one update check and the start of the next.
inline constexpr double kUpdateCheckInterval = 600;

// The maintenance thread's body: an update check at once, then one
// kUpdateCheckInterval after each check returned, by the program's clock (or
// by the steady clock, should the wall clock be set back). Returns only when
// `stop` is given and set; the program's thread runs for the life of the process.
void MaintenanceLoop(const std::atomic<bool>* stop = nullptr);

// The updater's state, taken under its lock.
UpdateStatus GetUpdateStatus();

// Checks the download's digest again and gives it the executable's mode, then
// moves the running executable to P + ".old", the download to P, and starts
// it with "--updated" (and "--headless" when `headless`). True when the new
// build runs and the caller must close. When it cannot be started, the
// previous build is put back at P (the new one is dropped and downloaded again
// by a later check), so the next start runs what ran before.
bool InstallUpdate(bool headless = false);

// Where the system can replace a running process image, an install ends in
// place: the entry point gives the options it was started with (without
// "--updated"), InstallUpdate then moves the files and checks that the new
// build can run, but leaves starting it to the entry point, which stops the
// program cleanly and calls RestartIntoUpdate. The same process id, terminal
// and service go on with the new build and the same options.
void SetRestartInPlace(const std::vector<std::string>& options);
// True once an install has put the new build in place to be run by
// RestartIntoUpdate.
bool UpdateRestartPending();
// Replaces the process with the installed build: "--updated" and the options.
// Should that fail, the previous build is put back and run the same way.
// Returns only when neither could be run.
void RestartIntoUpdate();

// Full path of the running executable: the system's answer, else the current
// folder joined with "Dunmarrow".
std::string ExecutablePath();

// Lower-case hexadecimal SHA-256 of a file's bytes; empty when it cannot be opened.
std::string FileSha256Hex(const std::string& path);

// Tests only: the executable the updater works on (empty: the running one),
// the download cap, and a fresh updater.
void SetUpdateExecutablePath(const std::string& path);
void SetUpdateDownloadCap(int64_t bytes);
void ResetUpdater();

}  // namespace vq
