// The fill reports the service has received, in one SQLite file. Every
// statement binds its values; no text from a request is ever part of SQL.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct sqlite3;

namespace vq::vendor {

struct FillStore {
  sqlite3* db = nullptr;
  std::mutex lock;  // one connection shared by the server's threads
};

// One report as it is stored.
struct FillRecord {
  double received = 0;   // Unix seconds when the service received it
  std::string machine;   // the reporting installation's machine identifier
  int64_t build = 0;     // the reporting program's build
  std::string id;        // the report's "id" (market slug | milliseconds)
  std::string body;      // the whole request body, as received
};

// kOverQuota: the machine has as many reports stored for the day as allowed.
enum class StoreResult { kStored, kDuplicate, kFailed, kOverQuota };

// At most `per_day` reports stored for one machine whose received time is at
// or after `day_start` (Unix seconds); counted and stored under one lock.
struct FillQuota {
  double day_start = 0;
  int64_t per_day = 0;
};

// Opens (creating) the database file and its table. False with a reason.
bool OpenFillStore(FillStore& store, const std::string& path, std::string& error);
void CloseFillStore(FillStore& store);

// Stores one report in a single statement; a report whose (machine, id) is
// already stored is left as it is and answered kDuplicate. kFailed puts
// SQLite's message in `error` when given.
// With `quota`, a new report of a machine at its quota is refused kOverQuota
// (a report already stored is still answered kDuplicate).
StoreResult StoreFill(FillStore& store, const FillRecord& record, std::string* error = nullptr,
                      const FillQuota* quota = nullptr);

// Copies the database into `target` (a new file) while the service may be
// writing to it; the copy is a consistent snapshot. False with a reason.
bool BackupFillStore(const std::string& path, const std::string& target, std::string& error);

}  // namespace vq::vendor
