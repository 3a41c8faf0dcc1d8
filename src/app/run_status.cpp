/*
 * Publishes the running program's state as a small JSON file for other processes to read.
 * StartRunStatus writes it once on the caller's thread, then a background thread keeps rebuilding
 * the text and replacing the file. g_stop, guarded by g_lock, and g_wake cut that thread's wait
 * short. Each start needs its StopRunStatus before the next one, since assigning over a joinable
 * std::thread terminates the process.
 */
#include "app/run_status.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/contact.h"
#include "store/files.h"
#include "update/identity.h"

namespace vq {

namespace {

std::mutex g_lock;
std::condition_variable g_wake;
bool g_stop = false;  // g_lock
std::thread g_thread;

// Each of the first six digest bytes gives two characters, high half first: 0xa7 adds "a7". A
// failed digest gives an empty string.
std::string ShortDigest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr)) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string RunStatusPath() { return DataDir() + "/vq_running.json"; }

std::string RunStatusText(Bot& bot, bool headless, double started) {
  std::string rules_version;
  double rules_loaded_at = 0;
  {
    // Rules and load time are read under one lock, so the version matches its time.
    std::lock_guard<std::mutex> g(bot.state_lock);
    if (bot.rules_loaded) {
      rules_version = ShortDigest(bot.rules.dump());
      rules_loaded_at = bot.rules_loaded_at;
    }
  }
  const ContactStatus c = GetContactStatus();
  const char* key = !HasCompleteKey(bot.key_store) ? "none"
                    : c.key > 0                    ? "accepted"
                    : c.key < 0                    ? "refused"
                                                   : "not checked yet";
  Json j = {{"build", static_cast<int>(BuildNumber)},
            {"exchange_ok", c.exchange_ok},
            {"headless", headless},
            {"key", key},
            {"maker_ok", c.maker_ok},
            {"mode", bot.CurrentMode()},
            {"pid", platform::ProcessId()},
            {"rules_loaded_at", rules_loaded_at},
            {"rules_version", rules_version},
            {"started", started},
            {"written", WallNow()}};
  return j.dump();
}

void StartRunStatus(Bot& bot, bool headless) {
  const double started = WallNow();
  WriteFileAtomic(RunStatusPath(), RunStatusText(bot, headless, started));
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_stop = false;
  }
  // The thread keeps a reference to bot, which must therefore live until StopRunStatus has joined.
  g_thread = std::thread([&bot, headless, started] {
    std::unique_lock<std::mutex> g(g_lock);
    for (;;) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRunStatusInterval);
      // The predicate catches a stop set during a write and ignores spurious wake-ups.
      if (g_wake.wait_until(g, due, [] { return g_stop; })) return;
      // Unlocked while writing, so StopRunStatus can set the flag without waiting for the disk.
      g.unlock();
      WriteFileAtomic(RunStatusPath(), RunStatusText(bot, headless, started));
      g.lock();
    }
  });
}

void StopRunStatus() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_stop = true;
  }
  g_wake.notify_all();
  // Joined before the removal: a write still under way could otherwise put the file back.
  if (g_thread.joinable()) g_thread.join();
  platform::RemoveFile(RunStatusPath());
}

}  // namespace vq
