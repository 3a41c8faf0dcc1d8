// Linux implementation of the platform layer.
//
// Index
//   [SECTION] Helpers            file descriptors, child reaping
//   [SECTION] Executable path    /proc/self/exe
//   [SECTION] User directory     ~/.velquor (0700, owned by the user)
//   [SECTION] Instance lock      flock on <user dir>/locks/<name>
//   [SECTION] Message box        xmessage, else standard error
//   [SECTION] Machine id         /etc/machine-id
//   [SECTION] Per-user sealing   AES-256-GCM under <user dir>/user.key
//   [SECTION] Shell services     xdg-open, rename, restart after an update
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <pwd.h>
#include <spawn.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vq::platform {

namespace {

// [SECTION] Helpers ----------------------------------------------------------

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }
};

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Children that outlive the call (browser opener, restarted build) are waited
// for on a detached thread so that a long-running parent keeps no zombie.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] { WaitChild(pid); }).detach();
  } catch (...) {
    // No thread could be made: the child stays a zombie until we exit.
  }
}

// Spawn attributes for every child: an empty signal mask and the default
// SIGPIPE action, whatever this process (or a library in it) has set.
struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnAttr() {
    if (posix_spawnattr_init(&attr) != 0) return;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ok = posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// argv for posix_spawn: pointers into the given strings, null-terminated.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// [SECTION] User directory ---------------------------------------------------

std::mutex g_user_dir_mu;
std::string g_user_dir_override;  // empty: the default below

std::string DefaultUserDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !pw.pw_dir || pw.pw_dir[0] != '/') return {};
    std::string home = pw.pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home + "/.velquor";
  }
}

// Opens the directory `name` below `parent` (AT_FDCWD for a full path),
// creating it 0700 first when `create` is set. Refuses a symbolic link,
// anything but a directory, a directory of another user, and one that group
// or others can write. Returns the open directory or -1.
int OpenPrivateDir(int parent, const std::string& name, bool create) {
  if (name.empty()) return -1;
  bool created = false;
  if (create) {
    if (mkdirat(parent, name.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  struct stat st {};
  if (fstat(fd.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
  if (created && (st.st_mode & 07777) != 0700) {
    // The umask may have taken bits away; the folder is ours, so set it exactly.
    if (fchmod(fd.fd, 0700) != 0 || fstat(fd.fd, &st) != 0) return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return -1;
  int out = fd.fd;
  fd.fd = -1;
  return out;
}

int OpenUserDir(bool create) {
  std::string dir = UserDirectory();
  if (dir.empty() || dir[0] != '/') return -1;
  return OpenPrivateDir(AT_FDCWD, dir, create);
}

// [SECTION] Per-user sealing -------------------------------------------------

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kBlobHeader[4] = {'V', 'Q', 'U', 0x01};  // magic and version 1
constexpr const char* kKeyFile = "user.key";

// Key bytes that wipe themselves.
struct KeyBytes {
  unsigned char b[kKeySize];
  ~KeyBytes() { OPENSSL_cleanse(b, sizeof b); }
};

// Writes a fresh random key as `kKeyFile` in `dir`. The key is written and
// flushed under a unique temporary name (O_EXCL, 0600) and then linked into
// place, so the key file appears whole or not at all and a key made at the
// same moment by another process or thread is never replaced.
bool CreateKeyFile(int dir) {
  KeyBytes key;
  unsigned char tag[8];
  if (RAND_bytes(key.b, sizeof key.b) != 1 || RAND_bytes(tag, sizeof tag) != 1) return false;
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "user.key.%ld.%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<long>(getpid()),
                tag[0], tag[1], tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
  bool written = false;
  {
    Fd fd(openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return false;
    written = fchmod(fd.fd, 0600) == 0 && WriteAll(fd.fd, key.b, sizeof key.b) && fsync(fd.fd) == 0;
  }
  bool linked = written && (linkat(dir, tmp, dir, kKeyFile, 0) == 0 || errno == EEXIST);
  unlinkat(dir, tmp, 0);
  if (linked) fsync(dir);
  return linked;
}

// Reads the per-user key, making it first when `create` is set and there is
// none. Refuses a key file that is not a regular file of this user, that group
// or others can access, or that is not exactly 32 bytes.
bool LoadUserKey(bool create, KeyBytes& key) {
  Fd dir(OpenUserDir(create));
  if (!dir.ok()) return false;
  Fd fd(openat(dir.fd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok() && errno == ENOENT && create) {
    if (!CreateKeyFile(dir.fd)) return false;
    fd.fd = openat(dir.fd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (!fd.ok()) return false;
  struct stat st {};
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize)) {
    return false;
  }
  return ReadAll(fd.fd, key.b, sizeof key.b);
}

// Associated data: the blob header, the user id and the machine identifier,
// so a blob only opens for this user on this machine.
std::string AssociatedData() {
  std::string aad(reinterpret_cast<const char*>(kBlobHeader), sizeof kBlobHeader);
  aad += "uid=" + std::to_string(static_cast<unsigned long>(getuid()));
  aad += "\nmachine=" + MachineIdSource();
  return aad;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// [SECTION] Executable path --------------------------------------------------

namespace {

std::string ReadExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ExecutablePath() {
  // The link names the file as it is now: after an install has renamed it,
  // that is "<path>.old". The name the program started under is kept.
  static const std::string path = ReadExecutablePath();
  return path;
}

bool LocalTime(std::time_t t, std::tm& out) {
  std::tm local{};
  if (!localtime_r(&t, &local)) return false;
  out = local;
  return true;
}

bool UtcTime(std::time_t t, std::tm& out) {
  std::tm utc{};
  if (!gmtime_r(&t, &utc)) return false;
  out = utc;
  return true;
}

// [SECTION] Time zones ----------------------------------------------------------

namespace {

constexpr const char* kZoneInfo = "/usr/share/zoneinfo/";

// "Europe/Berlin" from ":Europe/Berlin" or "/usr/share/zoneinfo/Europe/Berlin".
std::string ZoneFromPath(std::string text) {
  if (!text.empty() && text[0] == ':') text.erase(0, 1);
  const size_t at = text.rfind("zoneinfo/");
  if (at != std::string::npos) text.erase(0, at + 9);
  return text;
}

}  // namespace

bool TimeZoneKnown(const std::string& zone) {
  if (zone == "UTC") return true;
  // A plain relative name below the zone folder, never a path out of it.
  if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos ||
      zone.find_first_of(" \\,<>") != std::string::npos)
    return false;
  // A zone file begins with "TZif" (zone.tab and the like do not).
  std::FILE* f = std::fopen((kZoneInfo + zone).c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  const bool zone_file = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "TZif", 4) == 0;
  std::fclose(f);
  return zone_file;
}

std::string LocalTimeZoneName() {
  // TZ, when set, is what the C library reads; an empty TZ is UTC.
  if (const char* tz = std::getenv("TZ")) {
    const std::string zone = ZoneFromPath(tz);
    return TimeZoneKnown(zone) ? zone : "UTC";
  }
  // The C library reads /etc/localtime: a link to the zone's file names it.
  char link[512];
  const ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
  if (n > 0) {
    const std::string zone = ZoneFromPath(std::string(link, static_cast<size_t>(n)));
    if (TimeZoneKnown(zone)) return zone;
  }
  // A copied /etc/localtime: Debian's /etc/timezone names the zone.
  if (std::FILE* f = std::fopen("/etc/timezone", "r")) {
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string zone = read ? line : "";
    while (!zone.empty() && std::isspace(static_cast<unsigned char>(zone.back()))) zone.pop_back();
    if (TimeZoneKnown(zone)) return zone;
  }
  return "UTC";
}

bool UseTimeZone(const std::string& zone) {
  if (!TimeZoneKnown(zone)) return false;
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  return true;
}

std::string CurrentFolderNarrow() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

std::string UserDirectory() {
  {
    std::lock_guard<std::mutex> g(g_user_dir_mu);
    if (!g_user_dir_override.empty()) return g_user_dir_override;
  }
  return DefaultUserDirectory();
}

void SetUserDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> g(g_user_dir_mu);
  g_user_dir_override = dir;
}

// [SECTION] Instance lock ----------------------------------------------------

int OpenInstanceLock(const std::string& mutex_name) {
  // The file is named like the mutex without its session prefix.
  std::string name = mutex_name;
  if (name.rfind("Local\\", 0) == 0) name.erase(0, 6);
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return -1;
  }
  Fd user(OpenUserDir(true));
  if (!user.ok()) return -1;
  Fd locks(OpenPrivateDir(user.fd, "locks", true));
  if (!locks.ok()) return -1;
  // O_CLOEXEC: a build started by the updater must not inherit (and so keep
  // holding) the lock it is about to wait for.
  int fd = openat(locks.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {
std::atomic<FlockFn> g_flock{nullptr};
}

void SetInstanceFlockForTest(FlockFn fn) { g_flock.store(fn); }

void CloseInstanceLock(int handle) {
  if (handle >= 0) close(handle);
}

LockResult TakeInstanceLock(int handle, int wait_ms) {
  if (handle < 0) return LockResult::kFailed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    FlockFn lock_call = g_flock.load();
    if ((lock_call ? lock_call : ::flock)(handle, LOCK_EX | LOCK_NB) == 0) return LockResult::kTaken;
    if (errno == EINTR) continue;
    // Only EWOULDBLOCK means that someone holds it; any other error (ENOLCK,
    // EBADF, ...) means this lock cannot work here.
    if (errno != EWOULDBLOCK) return LockResult::kFailed;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LockResult::kHeldElsewhere;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                              deadline - now));
  }
}

// [SECTION] Message box ------------------------------------------------------

void ShowMessageBox(const std::string& text, const std::string& caption) {
  const char* display = std::getenv("DISPLAY");
  if (display && display[0]) {
    std::vector<std::string> args = {"xmessage", "-center", "-title", caption, "-buttons", "OK", text};
    std::vector<char*> argv = Argv(args);
    SpawnAttr attr;
    pid_t pid = 0;
    if (attr.ok && posix_spawnp(&pid, "xmessage", nullptr, &attr.attr, argv.data(), environ) == 0) {
      int status = WaitChild(pid);
      // xmessage ends with 1 when it cannot open the display; then the text
      // has not been seen and goes to standard error like without a display.
      bool shown = status >= 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 1) && !WIFSIGNALED(status);
      if (shown) return;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// [SECTION] Machine id -------------------------------------------------------

std::string MachineIdSource() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    FILE* f = std::fopen(path, "rbe");
    if (!f) continue;
    std::string text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\v' || text.back() == '\f')) {
      text.pop_back();
    }
    if (!text.empty()) return text;
  }
  return {};
}

// Blob: header (4 bytes) | nonce (12) | ciphertext | tag (16).
bool ProtectForUser(const std::string& plain, std::string& blob) {
  if (plain.size() > static_cast<size_t>(INT_MAX) - 64) return false;
  KeyBytes key;
  if (!LoadUserKey(true, key)) return false;
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  std::string aad = AssociatedData();

  std::string out(reinterpret_cast<const char*>(kBlobHeader), sizeof kBlobHeader);
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  size_t body = out.size();
  out.resize(body + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  CipherCtx c;
  int len = 0, fin = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.b, nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, dst + body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + body + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + body + plain.size()) != 1) {
    return false;
  }
  blob = std::move(out);
  return true;
}

bool UnprotectForUser(const std::string& blob, std::string& plain) {
  constexpr size_t kOverhead = sizeof kBlobHeader + kNonceSize + kTagSize;
  if (blob.size() < kOverhead || blob.size() > static_cast<size_t>(INT_MAX) ||
      std::memcmp(blob.data(), kBlobHeader, sizeof kBlobHeader) != 0) {
    return false;
  }
  KeyBytes key;
  if (!LoadUserKey(false, key)) return false;
  std::string aad = AssociatedData();

  const auto* src = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = src + sizeof kBlobHeader;
  const unsigned char* cipher = nonce + kNonceSize;
  size_t cipher_len = blob.size() - kOverhead;
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher + cipher_len, kTagSize);

  std::string out(cipher_len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0, fin = 0;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.b, nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, dst, &len, cipher, static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, dst + len, &fin) == 1 && static_cast<size_t>(len + fin) == cipher_len;
  if (!ok) {
    // Nothing of an unauthenticated decryption leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

// [SECTION] Shell services ---------------------------------------------------

// The key file is sealed by the program's own per-user encryption here, not by
// the operating system.
const char* KeyProtectionHelp() { return "The key is encrypted for your user account only"; }
const char* KeyProtectionNote() { return "Velquor encrypts it for your user account only"; }
const char* KeyProtectionFailure() { return "Velquor couldn't encrypt the key."; }

bool OpenUrl(const std::string& url) {
  if (!IsWebAddress(url)) return false;
  std::vector<std::string> args = {"xdg-open", url};
  std::vector<char*> argv = Argv(args);
  SpawnAttr attr;
  pid_t pid = 0;
  if (!attr.ok || posix_spawnp(&pid, "xdg-open", nullptr, &attr.attr, argv.data(), environ) != 0) return false;
  ReapInBackground(pid);
  return true;
}

bool MoveReplace(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

namespace {

std::atomic<FsyncFn> g_fsync{nullptr};

int Fsync(int fd) {
  FsyncFn fn = g_fsync.load();
  return fn ? fn(fd) : ::fsync(fd);
}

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

}  // namespace

// The program's files hold the user's ledger, log and key: readable by the
// user alone (0600), as their folder is (0700).
bool WriteFileFlushed(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size());
  if (ok && Fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool FlushFile(std::FILE* file) { return std::fflush(file) == 0 && Fsync(::fileno(file)) == 0; }

void SetFsyncForTest(FsyncFn fn) { g_fsync.store(fn); }

void FlushFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool AppendWhole(const std::string& path, const std::string& data) {
  // One write() on an O_APPEND descriptor: the system places each write at the
  // end of the file whole.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, data.data(), data.size());
  ::close(fd);
  return ok;
}

std::FILE* CreateNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

std::FILE* OpenFileForRead(const std::string& path) { return std::fopen(path.c_str(), "rbe"); }

const char* TextLineEnd() { return "\n"; }

bool CopyFileMode(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(to.c_str(), mode) != 0) return false;
  // A file system that keeps no such bits (or drops some) says yes to chmod.
  struct stat now {};
  return ::stat(to.c_str(), &now) == 0 && S_ISREG(now.st_mode) && (now.st_mode & 07777) == mode;
}

bool StartUpdatedProcess(const std::string& exe_path, bool headless) {
  if (exe_path.empty()) return false;
  // The child changes folder before it runs the program, so a relative path
  // is made absolute against our own working directory first.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(exe_path, ec);
  if (ec) return false;
  std::string folder = exe.parent_path().string();
  if (folder.empty()) folder = "/";

  std::vector<std::string> args = {exe.string(), "--updated"};
  if (headless) args.push_back("--headless");
  std::vector<char*> argv = Argv(args);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  SpawnAttr attr;
  pid_t pid = 0;
  bool started = attr.ok && posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
                 posix_spawn(&pid, args[0].c_str(), &actions, &attr.attr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  ReapInBackground(pid);
  return true;
}

long long ProcessId() { return static_cast<long long>(getpid()); }

bool UpdateReplacesProcess() { return true; }
// Returned normally: the leak checker of the sanitizer builds runs at exit.
int FinishProcess(int code) { return code; }

bool LooksRunnable(const std::string& path) {
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::read(fd.fd, head, sizeof head);
  if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

namespace {

// Marks every descriptor above standard error close-on-exec: close_range when
// the kernel has it, else each entry of /proc/self/fd.
void MarkDescriptorsCloseOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fds.push_back(std::atoi(name.c_str()));
  }
  for (int fd : fds) {
    if (fd <= 2) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

bool ReplaceProcessWithUpdated(const std::string& exe_path, const std::vector<std::string>& options) {
  if (exe_path.empty()) return false;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(exe_path, ec);
  if (ec) return false;
  std::string folder = exe.parent_path().string();
  if (folder.empty()) folder = "/";
  std::vector<std::string> args = {exe.string(), "--updated"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv = Argv(args);
  if (chdir(folder.c_str()) != 0) return false;
  MarkDescriptorsCloseOnExec();
  // The new image starts with what this thread has blocked: nothing.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::fflush(nullptr);
  execv(args[0].c_str(), argv.data());
  return false;
}

// [SECTION] Terminal ------------------------------------------------------------

bool TerminalCommandsSupported() { return true; }

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

bool ReadSecretLine(std::string& line) {
  line.clear();
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool any = false;
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

//-----------------------------------------------------------------------------
// Local socket of the running copy
//-----------------------------------------------------------------------------

namespace {

bool LocalAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Milliseconds left before `deadline` (0 once past it).
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int ListenLocalSocket(const std::string& path, std::string* why) {
  sockaddr_un addr;
  if (!LocalAddress(path, &addr)) {
    if (why) *why = "the path is too long for a local socket";
    return -1;
  }
  // Only a socket file is replaced: anything else at the path stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (why) *why = path + " exists and is not a socket";
      return -1;
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    if (why) *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int AcceptLocalPeer(int listener, int wait_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer || peer.uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLocalSocket(const std::string& path) {
  sockaddr_un addr;
  if (!LocalAddress(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendLocal(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadLocalLine(int fd, size_t max, int wait_ms, std::string* line) {
  line->clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    line->append(buf, end ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
    if (line->size() > max) return false;
    if (end) return true;
  }
}

void CloseLocalSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace vq::platform
