// [SECTION] Updater state
// [SECTION] Files beside the executable
// [SECTION] Transfers
// [SECTION] CheckForUpdate
// [SECTION] MaintenanceLoop
// [SECTION] InstallUpdate
// [SECTION] Restart in place
#include "update/updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/notify.h"
#include "base/clock.h"
#include "base/metrics.h"
#include "platform/platform.h"
#include "store/contact.h"
#include "update/identity.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Updater state
//-----------------------------------------------------------------------------

Updater updater;

namespace {

std::mutex g_seam_lock;
std::string g_exe_override;  // tests: the executable to update; empty: the running one
int64_t g_download_cap = kUpdateDownloadCap;

int64_t DownloadCap() {
  std::lock_guard<std::mutex> g(g_seam_lock);
  return g_download_cap;
}

// Ends a check with a text; an empty text keeps the previous one.
void Record(const std::string& text) {
  std::lock_guard<std::mutex> g(updater.lock);
  updater.busy = false;
  if (!text.empty()) updater.status_text = text;
}

}  // namespace

void SetUpdateExecutablePath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_seam_lock);
  g_exe_override = path;
}

void SetUpdateDownloadCap(int64_t bytes) {
  std::lock_guard<std::mutex> g(g_seam_lock);
  g_download_cap = bytes;
}

void ResetUpdater() {
  std::lock_guard<std::mutex> g(updater.lock);
  updater.offered_build = 0;
  updater.notes.clear();
  updater.status_text.clear();
  updater.ready = false;
  updater.busy = false;
  updater.download_path.clear();
  updater.download_sha256.clear();
  updater.restart_in_place = false;
  updater.options.clear();
  updater.restart_pending = false;
}

UpdateStatus GetUpdateStatus() {
  std::lock_guard<std::mutex> g(updater.lock);
  UpdateStatus s;
  s.own_build = BuildNumber;
  s.offered_build = updater.offered_build;
  s.notes = updater.notes;
  s.status_text = updater.status_text;
  s.ready = updater.ready;
  s.busy = updater.busy;
  return s;
}

//-----------------------------------------------------------------------------
// [SECTION] Files beside the executable
//-----------------------------------------------------------------------------

std::string ExecutablePath() {
  {
    std::lock_guard<std::mutex> g(g_seam_lock);
    if (!g_exe_override.empty()) return g_exe_override;
  }
  std::string path = platform::ExecutablePath();
  if (!path.empty()) return path;
  std::error_code ec;
  return platform::Utf8FromPath(std::filesystem::current_path(ec) / "Dunmarrow");
}

std::string FileSha256Hex(const std::string& path) {
  std::FILE* f = platform::OpenFileForRead(path);
  if (!f) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> chunk(65536);
  while (ok) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    if (n > 0 && EVP_DigestUpdate(ctx, chunk.data(), n) != 1) ok = false;
    if (n < chunk.size()) {
      if (std::ferror(f)) ok = false;
      break;
    }
  }
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, digest, &len) != 1) ok = false;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

void CleanupUpdateFiles() {
  const std::string p = ExecutablePath();
  platform::RemoveFile(p + ".old");
  platform::RemoveFile(p + ".download");
}

//-----------------------------------------------------------------------------
// [SECTION] Transfers
//-----------------------------------------------------------------------------

namespace {

struct TextSink {
  std::string text;
  size_t cap = 0;
};

// Collects the body; one that grows past the cap returns a short count,
// which makes the transfer fail.
size_t CollectText(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const size_t n = size * count;
  if (n > sink->cap - sink->text.size()) return 0;
  sink->text.append(data, n);
  return n;
}

struct FileSink {
  std::FILE* file = nullptr;
  int64_t written = 0;
  int64_t cap = 0;
};

// Writes the body straight into the file. A short write or a body that grows
// past the cap returns a short count, which makes the transfer fail.
size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  if (sink->written + static_cast<int64_t>(n) > sink->cap) return 0;
  size_t put = std::fwrite(data, 1, n, sink->file);
  sink->written += static_cast<int64_t>(put);
  return put;
}

// One GET of the maker's service with only the URL, the time-out and the body
// sink set. Returns the HTTP status, 0 when the transfer failed.
long VendorGet(const std::string& path, long timeout_s, curl_write_callback sink, void* user) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  const std::string url = VendorBaseUrl() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // runs beside other threads' transfers
  long code = 0;
  const bool done = curl_easy_perform(curl) == CURLE_OK;
  // A transfer cut short after the answer began (a download over its cap)
  // still reached the service.
  long answered = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
  if (done) code = answered;
  curl_easy_cleanup(curl);
  NoteContact(Peer::kMaker, static_cast<int>(answered));
  NoteHttpAnswer("vendor", static_cast<int>(code));
  NotifyContact(Service::kMaker, static_cast<int>(code));
  return code;
}

std::string ServiceQuery() { return std::string("?p=") + ProductId + "&m=" + ComputeMachineId(); }

// A member of the offer: missing gives the default; another type than the
// expected one makes the whole offer unreadable.
bool ReadText(const nlohmann::json& offer, const char* key, std::string& out) {
  auto it = offer.find(key);
  if (it == offer.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadBuild(const nlohmann::json& offer, int32_t& out) {
  auto it = offer.find("build");
  if (it == offer.end()) return true;
  if (!it->is_number()) return false;
  // A fraction is dropped; a number no 32-bit build can be is not an offer.
  const double v = std::trunc(it->get<double>());
  if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()))
    return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool ReadVersionOffer(const std::string& body, VersionOffer& out) {
  VersionOffer read;
  nlohmann::json offer = nlohmann::json::parse(body, nullptr, false);
  if (offer.is_discarded() || !offer.is_object() || !ReadBuild(offer, read.build) ||
      !ReadText(offer, "sha256", read.sha256) || !ReadText(offer, "sig", read.sig) ||
      !ReadText(offer, "notes", read.notes))
    return false;
  out = std::move(read);
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] CheckForUpdate
//-----------------------------------------------------------------------------

void CheckForUpdate() {
  {
    std::lock_guard<std::mutex> g(updater.lock);
    if (updater.busy || updater.ready) return;
    updater.busy = true;
  }

  TextSink answer;
  answer.cap = kVersionAnswerCap;
  if (VendorGet("/v1/version" + ServiceQuery(), 15, CollectText, &answer) != 200) return Record("");

  VersionOffer offer;
  if (!ReadVersionOffer(answer.text, offer)) return Record("");
  const int32_t build = offer.build;
  const std::string& sha256 = offer.sha256;
  const std::string& sig = offer.sig;
  const std::string& notes = offer.notes;
  {
    std::lock_guard<std::mutex> g(updater.lock);
    updater.offered_build = build;
    updater.notes = notes;
  }
  if (build <= BuildNumber || sha256.size() != 64) return Record("");

  const std::string message = std::to_string(build) + "|" + sha256;
  if (!VerifyMakerSignature(message, sig))
    return Record("An update was offered but its signature didn't check out - ignored.");

  // A fresh file, created only if nothing is at the name any more: a symbolic
  // link planted there is removed, never written through.
  const std::string path = ExecutablePath() + ".download";
  platform::RemoveFile(path);
  FileSink sink;
  sink.file = platform::CreateNewFile(path);
  if (!sink.file) return Record("Couldn't save the update (folder is read-only?).");
  sink.cap = DownloadCap();
  long status = VendorGet("/v1/download" + ServiceQuery(), 300, WriteToFile, &sink);
  // On the disk before it counts as downloaded: the install renames it into
  // the executable's place, and a power cut must not leave an empty program there.
  const bool flushed = status == 200 && platform::FlushFile(sink.file);
  const bool closed = std::fclose(sink.file) == 0;
  if (status != 200 || !flushed || !closed) {
    platform::RemoveFile(path);
    return Record("Update download failed - will try again later.");
  }

  if (FileSha256Hex(path) != sha256) {
    platform::RemoveFile(path);
    return Record("Update download was damaged - will try again later.");
  }
  std::lock_guard<std::mutex> g(updater.lock);
  updater.download_path = path;
  updater.download_sha256 = sha256;
  updater.ready = true;
  updater.busy = false;
  updater.status_text = "Update ready (build " + std::to_string(build) + ").";
}

//-----------------------------------------------------------------------------
// [SECTION] MaintenanceLoop
//-----------------------------------------------------------------------------

void MaintenanceLoop(const std::atomic<bool>* stop) {
  for (;;) {
    CheckForUpdate();
    const double due = WallNow() + kUpdateCheckInterval;
    const auto steady_due = std::chrono::steady_clock::now() +
                            std::chrono::duration<double>(kUpdateCheckInterval);
    while (WallNow() < due && std::chrono::steady_clock::now() < steady_due) {
      if (stop && stop->load()) return;
      SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    if (stop && stop->load()) return;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] InstallUpdate
//-----------------------------------------------------------------------------

bool InstallUpdate(bool headless) {
  std::string download, sha256;
  {
    std::lock_guard<std::mutex> g(updater.lock);
    download = updater.download_path;
    sha256 = updater.download_sha256;
  }
  if (download.empty()) return false;
  const std::string p = ExecutablePath();
  const std::string old = p + ".old";

  auto fail = [](const char* text) {
    std::lock_guard<std::mutex> g(updater.lock);
    updater.status_text = text;
    updater.ready = false;
    return false;
  };
  // The download may have waited for days beside the program: it is checked
  // again, and given the running executable's permission bits (without them
  // the new build could not start), before anything is moved.
  if (FileSha256Hex(download) != sha256) {
    platform::RemoveFile(download);
    return fail("Update download was damaged - will try again later.");
  }
  if (!platform::CopyFileMode(p, download)) return fail("Couldn't install the update.");

  platform::RemoveFile(old);
  if (!platform::MoveReplace(p, old)) return fail("Couldn't install the update (file in use).");
  if (!platform::MoveReplace(download, p)) {
    platform::MoveReplace(old, p);
    return fail("Couldn't install the update.");
  }
  const std::string folder = platform::Utf8FromPath(platform::PathFromUtf8(p).parent_path());
  platform::FlushFolder(folder.empty() ? std::string(".") : folder);
  bool in_place = false;
  {
    std::lock_guard<std::mutex> g(updater.lock);
    in_place = updater.restart_in_place;
  }
  if (in_place && platform::LooksRunnable(p)) {
    std::lock_guard<std::mutex> g(updater.lock);
    updater.restart_pending = true;
    return true;
  }
  if (!in_place && platform::StartUpdatedProcess(p, headless)) return true;

  // The new build cannot be started: the previous one goes back in one step
  // (replacing the new one, so the program's name is never empty), and the
  // next start runs what ran before. A later check downloads the update again.
  if (!platform::MoveReplace(old, p)) return fail("Couldn't install the update.");
  platform::FlushFolder(folder.empty() ? std::string(".") : folder);
  return fail("Couldn't start the new build - will try again later.");
}

//-----------------------------------------------------------------------------
// [SECTION] Restart in place
//-----------------------------------------------------------------------------

void SetRestartInPlace(const std::vector<std::string>& options) {
  std::lock_guard<std::mutex> g(updater.lock);
  updater.restart_in_place = true;
  updater.options = options;
}

bool UpdateRestartPending() {
  std::lock_guard<std::mutex> g(updater.lock);
  return updater.restart_pending;
}

void RestartIntoUpdate() {
  std::vector<std::string> options;
  {
    std::lock_guard<std::mutex> g(updater.lock);
    if (!updater.restart_pending) return;
    options = updater.options;
  }
  const std::string p = ExecutablePath();
  if (platform::ReplaceProcessWithUpdated(p, options)) return;
  // The new build did not run after all: the previous one goes back in its
  // place and takes over the same way, so the process goes on with what ran.
  const std::string folder = platform::Utf8FromPath(platform::PathFromUtf8(p).parent_path());
  if (!platform::MoveReplace(p + ".old", p)) return;
  platform::FlushFolder(folder.empty() ? std::string(".") : folder);
  platform::ReplaceProcessWithUpdated(p, options);
}

}  // namespace vq
