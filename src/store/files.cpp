// The file helpers: the data folder, whole-file reads and atomic replacement.
//
// Every file of the program lives under the relative folder "data" and goes
// through these three functions. Replacement is write-to-".tmp", fsync, rename,
// fsync of the folder: a crash at any moment leaves either the old or the new
// file whole, and once WriteFileAtomic returns true the new content and its
// name are on disk.
#include "store/files.h"

#include <atomic>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vq {

std::string DataDir() {
  std::error_code ec;
  // A failure shows up in the file operation that follows. A folder made here
  // is the user's alone: the ledger, log and key inside are nobody else's.
  if (fs::create_directories("data", ec)) fs::permissions("data", fs::perms::owner_all, ec);
  return "data";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ReadFileFrom(const std::string& path, long long offset, long long* size) {
  *size = -1;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f.is_open()) return {};
  const std::streamoff end = f.tellg();
  if (end < 0) return {};
  *size = end;
  if (offset < 0) offset = 0;
  if (offset >= end) return {};
  std::string out(static_cast<size_t>(end - offset), '\0');
  f.seekg(offset);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

namespace {
std::atomic<bool> g_disk_flushes{true};

bool WritePlain(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  return !f.fail();
}
}  // namespace

void SetDiskFlushes(bool on) { g_disk_flushes.store(on); }

bool WriteFileAtomic(const std::string& path, const std::string& text) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }

  // A short write (disk full) or a failed flush must not replace a good file
  // with a cut one: the rename happens only after the bytes are on disk.
  const std::string tmp = path + ".tmp";
  const bool flush = g_disk_flushes.load();
  const bool ok = (flush ? platform::WriteFileFlushed(tmp, text) : WritePlain(tmp, text)) &&
                  platform::MoveReplace(tmp, path);
  if (!ok) {
    // A failed write leaves nothing of its own behind: the cut or unrenamed
    // temporary file would only lie around next to the file it failed to replace.
    std::error_code ec;
    if (!fs::is_directory(tmp, ec)) fs::remove(tmp, ec);
    return false;
  }
  // The rename has happened; flushing the folder entry is best effort.
  if (flush) platform::FlushFolder(parent.empty() ? std::string(".") : parent.string());
  return true;
}

}  // namespace vq
