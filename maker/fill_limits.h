// Limits on fill reports, so nobody can fill the disk with valid reports: a
// rate per client address and per machine, a number stored per machine and
// day, and bounds on the store's size and the disk's free space.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vq::vendor {

// Settings of `serve`. A real program reports a handful of fills an hour; the
// defaults leave room for a busy day and for offices where many installations
// share one address, and stop a flood long before it matters to the disk.
struct FillLimits {
  double per_address_per_minute = 120;  // reports from one client address (also the burst)
  double per_machine_per_minute = 30;   // reports from one machine (also the burst)
  int64_t per_machine_per_day = 2000;   // reports stored for one machine in one UTC day
  int64_t store_max_mb = 2048;          // the fill store's files together
  int64_t min_free_mb = 1024;           // free space left on the data folder's disk
};

// Token buckets by key: each holds up to `per_minute` tokens and refills at
// that rate. Keys whose bucket is full again are dropped when the table grows,
// so a flood of new keys costs little memory for long.
struct RateTable {
  struct Bucket {
    double tokens = 0;
    double at = 0;  // monotonic seconds of the last refill
  };
  std::mutex lock;
  std::unordered_map<std::string, Bucket> buckets;
};

// Takes one token for `key` at monotonic time `now` (seconds). 0: taken; else
// the whole seconds (at least 1) until one is available.
int64_t TakeToken(RateTable& table, const std::string& key, double per_minute, double now);

// The client address that rate limits count by: the peer, or, when the peer is
// a loopback address (the web server in front), the last X-Forwarded-For entry
// it added. An IPv6 address counts by its /64 network, which one client holds.
std::string ClientAddressKey(const std::string& peer, const std::string& forwarded_for);

// Seconds from Unix time `now` to the next UTC midnight (at least 1).
int64_t SecondsToNextUtcDay(double now);

// Bytes of the fill store's files (database and its write-ahead log) and the
// bytes free for an unprivileged writer on the disk of `dir`; -1 unknown.
int64_t FillStoreBytes(const std::string& database_path);
int64_t FreeBytes(const std::string& dir);

}  // namespace vq::vendor
