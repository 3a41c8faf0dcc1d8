/*
 * Helpers that decide how fast reports may come in and measure what they take up. The only lasting
 * state is the token buckets, which live in the caller's RateTable and change under its mutex. The
 * other functions work from their arguments and, for the two sizes, from the file system.
 */
#include "fill_limits.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

namespace vq::vendor {

namespace {

// Past this many keys, buckets that are full again are dropped.
constexpr size_t kPruneAbove = 20000;

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool IsLoopback(const std::string& ip) {
  return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

int64_t TakeToken(RateTable& table, const std::string& key, double per_minute, double now) {
  if (per_minute <= 0) return 0;
  const double rate = per_minute / 60.0;  // tokens a second
  std::lock_guard<std::mutex> g(table.lock);
  if (table.buckets.size() > kPruneAbove) {
    for (auto it = table.buckets.begin(); it != table.buckets.end();) {
      // Dropping a full bucket loses nothing, since a key without one starts full.
      if (it->second.tokens + (now - it->second.at) * rate >= per_minute)
        it = table.buckets.erase(it);
      else
        ++it;
    }
  }
  auto found = table.buckets.find(key);
  if (found == table.buckets.end()) found = table.buckets.emplace(key, RateTable::Bucket{per_minute, now}).first;
  RateTable::Bucket& b = found->second;
  // A thread can take its `now` first and the lock second; the negative difference then counts as
  // zero instead of costing tokens.
  b.tokens = std::min(per_minute, b.tokens + std::max(0.0, now - b.at) * rate);
  b.at = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // At 30 a minute the rate is 0.5 a second, so with 0.2 tokens left the wait is 0.8 / 0.5 = 1.6,
  // rounded up to 2.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - b.tokens) / rate)));
}

std::string ClientAddressKey(const std::string& peer, const std::string& forwarded_for) {
  std::string ip = peer;
  if (IsLoopback(peer) && !forwarded_for.empty()) {
    size_t comma = forwarded_for.rfind(',');
    std::string last = Trim(comma == std::string::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    if (!last.empty()) ip = last;
  }
  unsigned char v6[16];
  if (ip.find(':') != std::string::npos && inet_pton(AF_INET6, ip.c_str(), v6) == 1) {
    const bool mapped = std::all_of(v6, v6 + 10, [](unsigned char c) { return c == 0; }) && v6[10] == 0xff &&
                        v6[11] == 0xff;
    // Mapped IPv4 addresses differ only in their last 4 bytes, so the /64 cut below would put all
    // of them under one key.
    if (mapped) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, v6 + 12, text, sizeof text)) return text;
    }
    std::fill(v6 + 8, v6 + 16, 0);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, v6, text, sizeof text)) return std::string(text) + "/64";
  }
  return ip;
}

int64_t SecondsToNextUtcDay(double now) {
  const int64_t t = static_cast<int64_t>(std::floor(now));
  // The second modulo handles times before 1970: for t = -1 the remainder -1 becomes 86399 and the
  // result is 1.
  return 86400 - ((t % 86400) + 86400) % 86400;
}

int64_t FillStoreBytes(const std::string& database_path) {
  int64_t total = 0;
  for (const std::string& p : {database_path, database_path + "-wal"}) {
    struct stat st{};
    if (stat(p.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

int64_t FreeBytes(const std::string& dir) {
  struct statvfs vs{};
  if (statvfs(dir.c_str(), &vs) != 0) return -1;
  return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
}

}  // namespace vq::vendor
