// The file helpers: the data folder, whole-file reads and atomic replacement.
//
// Every file of the program lives under the relative folder "data" and goes
// through these three functions. Replacement is write-to-".tmp", fsync, rename,
// fsync of the folder: a crash at any moment leaves either the old or the new
// file whole, and once WriteFileAtomic returns true the new content and its
// name are on disk.
#include "store/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace vq {

namespace {

// Writes all of `data` to `fd`, resuming after short writes and EINTR.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder entry of `path` so a rename into it survives a power loss.
// Best effort: the rename has already happened when this runs.
void SyncParentFolder(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string DataDir() {
  std::error_code ec;
  fs::create_directories("data", ec);  // a failure shows up in the file operation that follows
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

bool WriteFileAtomic(const std::string& path, const std::string& text) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }

  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;

  // A short write (disk full) or a failed flush must not replace a good file
  // with a cut one: the rename happens only after the bytes are on disk.
  bool ok = WriteAll(fd, text.data(), text.size());
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  // A failed write leaves nothing of its own behind: the cut or unrenamed
  // temporary file would only lie around next to the file it failed to replace.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncParentFolder(path);
  return true;
}

}  // namespace vq
