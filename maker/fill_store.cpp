/*
 * Keeps reports in a SQLite table that holds each pair of machine and id once, and copies such a
 * database to another file. OpenFillStore has to succeed before StoreFill can store anything.
 * Storing and closing take the same mutex, so a close waits for a store in progress, and a store
 * after it fails cleanly. BackupFillStore uses no FillStore and opens two connections of its own.
 */
#include "fill_store.h"

#include <sqlite3.h>

namespace vq::vendor {

namespace {

// The index starts with machine, then received, so the daily count reads just one machine's rows
// from the start of the day on. The UNIQUE constraint is what ON CONFLICT in StoreFill relies on.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS fills ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received REAL NOT NULL,"
    " machine TEXT NOT NULL,"
    " build INTEGER NOT NULL,"
    " id TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " UNIQUE (machine, id));"
    "CREATE INDEX IF NOT EXISTS fills_by_machine_day ON fills (machine, received);";

}  // namespace

bool OpenFillStore(FillStore& store, const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of this connection, so threads must hold
  // FillStore::lock while they use it.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open usually still returns a handle, which has to be closed; closing a null one
    // does nothing.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  // WAL keeps a crash in the middle of a write from damaging what is stored.
  rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    sqlite3_close(db);
    return false;
  }
  // Set only once the table is ready, so a failed opening leaves the store's handle unchanged.
  store.db = db;
  return true;
}

void CloseFillStore(FillStore& store) {
  std::lock_guard<std::mutex> g(store.lock);
  if (store.db) sqlite3_close(store.db);
  store.db = nullptr;
}

StoreResult StoreFill(FillStore& store, const FillRecord& r, std::string* error, const FillQuota* quota) {
  std::lock_guard<std::mutex> g(store.lock);
  auto failed = [&] {
    if (error) *error = store.db ? sqlite3_errmsg(store.db) : "the database is closed";
    return StoreResult::kFailed;
  };
  if (!store.db) return failed();
  sqlite3_stmt* st = nullptr;
  if (quota) {
    // A report stored before is a duplicate whatever the count; otherwise the
    // machine's reports of the day are counted.
    const char* count_sql =
        "SELECT (SELECT COUNT(*) FROM fills WHERE machine = ?1 AND id = ?2),"
        " (SELECT COUNT(*) FROM fills WHERE machine = ?1 AND received >= ?3);";
    if (sqlite3_prepare_v2(store.db, count_sql, -1, &st, nullptr) != SQLITE_OK) return failed();
    sqlite3_bind_text(st, 1, r.machine.data(), static_cast<int>(r.machine.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, quota->day_start);
    if (sqlite3_step(st) != SQLITE_ROW) {
      // Called before the finalize because later SQLite calls may replace the connection's error
      // message.
      failed();
      sqlite3_finalize(st);
      return StoreResult::kFailed;
    }
    const int64_t same = sqlite3_column_int64(st, 0), today = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    st = nullptr;
    if (same > 0) return StoreResult::kDuplicate;
    // With per_day at 2000, a report that finds 1999 stored becomes the 2000th, and the next new
    // one is refused.
    if (today >= quota->per_day) return StoreResult::kOverQuota;
  }
  const char* sql =
      "INSERT INTO fills (received, machine, build, id, body) VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT (machine, id) DO NOTHING;";
  if (sqlite3_prepare_v2(store.db, sql, -1, &st, nullptr) != SQLITE_OK) return failed();
  sqlite3_bind_double(st, 1, r.received);
  sqlite3_bind_text(st, 2, r.machine.data(), static_cast<int>(r.machine.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, r.build);
  sqlite3_bind_text(st, 4, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 5, r.body.data(), static_cast<int>(r.body.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    failed();
    sqlite3_finalize(st);
    return StoreResult::kFailed;
  }
  sqlite3_finalize(st);
  // A skipped duplicate also ends in SQLITE_DONE, so only the count of changed rows, 1 or 0, tells
  // the two apart. The lock is still held, so no other thread's insert can alter that count first.
  return sqlite3_changes(store.db) == 1 ? StoreResult::kStored : StoreResult::kDuplicate;
}

bool BackupFillStore(const std::string& path, const std::string& target, std::string& error) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  bool ok = false;
  // Opened without the CREATE flag, so a wrong path gives an error instead of a new empty
  // database.
  if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = path + ": " + (from ? sqlite3_errmsg(from) : "cannot open");
  } else if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
             SQLITE_OK) {
    error = target + ": " + (to ? sqlite3_errmsg(to) : "cannot create");
  } else {
    sqlite3_busy_timeout(from, 5000);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) {
      error = target + ": " + sqlite3_errmsg(to);
    } else {
      // All pages in one step: under WAL the service goes on writing meanwhile.
      int rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      ok = rc == SQLITE_DONE;
      // Finishing the backup leaves the step's error on the target connection, so the message is
      // read from there, after the finish.
      if (!ok) error = target + ": " + sqlite3_errmsg(to);
    }
  }
  sqlite3_close(from);
  sqlite3_close(to);
  return ok;
}

}  // namespace vq::vendor
