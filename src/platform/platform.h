// The operating-system services the program needs, as free functions.
// One implementation file per platform: platform_posix.cpp (Linux) and
// platform_win32.cpp (Windows). No other file looks at the platform.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace vq::platform {

// Full path of the running executable (UTF-8); empty when it cannot be obtained.
// Read from the system once, at the first call (the entry point makes it at
// start), and the same text from then on: on Linux the system's answer follows
// the file when an update renames it to ".old", while the program's path is
// still the name it was started under.
std::string ExecutablePath();

// The working directory as narrow text in the code page the file system uses
// for narrow paths (the bytes the instance name is hashed from). Linux: the
// path's bytes.
std::string CurrentFolderNarrow();

// The local calendar time of `t` (thread-safe). False when it cannot be
// converted; `out` is then left as it was.
bool LocalTime(std::time_t t, std::tm& out);
// The same in UTC.
bool UtcTime(std::time_t t, std::tm& out);

// The name of the time zone local times are in, as a recording keeps it.
// Linux: the IANA name ("Europe/Berlin") from TZ, else the /etc/localtime
// link, else /etc/timezone; "UTC" when TZ is set to something that names no
// zone, or nothing names one. Windows: the system's zone key name
// ("W. Europe Standard Time"), "UTC" when it has none.
std::string LocalTimeZoneName();
// True when local times can be made in `zone`: "UTC", or (Linux) a zone file
// of /usr/share/zoneinfo, or (Windows) the system's own zone.
bool TimeZoneKnown(const std::string& zone);
// From now on local times are in `zone` (for the whole process: TZ is set).
// False, nothing changed, when the zone is not known.
bool UseTimeZone(const std::string& zone);

// UTF-8 text <-> std::filesystem::path. Windows keeps paths in UTF-16 and
// would read a plain std::string in the ANSI code page; these convert from and
// to UTF-8 on every platform.
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// --- Single-instance lock -------------------------------------------------
// A per-user named lock. On Windows: the named mutex `name` ("Local\..."),
// created with initial ownership. On Linux: an exclusive flock on a file named
// like the mutex without its "Local\" prefix, in a per-user directory that only
// the user can write (0700), so other users can neither take nor block it. The
// lock is released by the system when the process ends; it is never released
// explicitly.

// Opens (creating) the lock called `name`. Returns a handle >= 0, or -1 when the
// lock cannot be made (the caller then runs without a guard).
int OpenInstanceLock(const std::string& name);

// What a take of the lock came to.
enum class LockResult {
  kTaken,          // this process holds the lock now
  kHeldElsewhere,  // another holder kept it for the whole wait
  kFailed,         // it cannot be taken here at all (a bad handle, or a file
                   // system without locks, such as ENOLCK on a network home)
};

// Takes the lock, trying for up to `wait_ms` milliseconds (0: one try). On
// Windows a mutex that another process had made is taken with a wait of
// `wait_ms` (none: one try), and only a time-out refuses: a released or
// abandoned mutex is taken, so a name kept open only by a refused start does
// not refuse; a name this user may not open (a copy started as
// administrator) is held elsewhere until it is gone.
LockResult TakeInstanceLock(int handle, int wait_ms);

// Gives up a lock this process did not get (a refused start), so that it
// keeps nothing of the name alive while it shows its message.
void CloseInstanceLock(int handle);

// Replaces the flock call of the instance lock (tests only; nullptr restores
// it), so a test can make it fail the way a network file system does.
using FlockFn = int (*)(int fd, int operation);
void SetInstanceFlockForTest(FlockFn fn);

// --- Message box ----------------------------------------------------------
// Shows `text` with an OK button and waits until it is dismissed. Without a
// display the text goes to standard error.
void ShowMessageBox(const std::string& text, const std::string& caption);

// --- Per-user encryption (the place of DPAPI) -----------------------------
// AES-256-GCM under a random 32-byte key kept in a per-user file (directory
// 0700, file 0600) outside the program folder, with the user id and the
// machine identifier bound in as associated data. A changed, truncated or
// foreign blob fails.
bool ProtectForUser(const std::string& plain, std::string& blob);
bool UnprotectForUser(const std::string& blob, std::string& plain);

// Directory that holds the per-user key and the instance locks. Defaults to
// ~/.velquor of the user's passwd entry. Tests point it elsewhere; an empty
// text restores the default. UserDirectory only names it: the operations that
// use it create it 0700 when missing and refuse it when it is a symbolic link,
// belongs to another user, or group or others can write it.
std::string UserDirectory();
void SetUserDirectory(const std::string& dir);

// --- Machine identifier source ---------------------------------------------
// Contents of /etc/machine-id (fallback /var/lib/dbus/machine-id) without the
// line break; empty when neither can be read.
std::string MachineIdSource();

// --- Words about the stored key -------------------------------------------
// How this platform protects the exchange key, as the account page says it:
// a clause for the key card's help text ("The key is encrypted ... only") and
// a sentence for its instructions ("... encrypts it for your user ... only").
const char* KeyProtectionHelp();
const char* KeyProtectionNote();
// The message when the key cannot be encrypted for the user.
const char* KeyProtectionFailure();

// --- Shell services ---------------------------------------------------------
// True for an http:// or https:// address (scheme in any case) without line
// breaks or other control bytes: the only texts OpenUrl hands to the system,
// whose opener would also run programs or open files.
inline bool IsWebAddress(const std::string& url) {
  auto has_prefix = [&](const char* prefix) {
    size_t n = std::char_traits<char>::length(prefix);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
      char ch = url[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != prefix[i]) return false;
    }
    return true;
  };
  if (!has_prefix("http://") && !has_prefix("https://")) return false;
  for (unsigned char ch : url) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Opens a URL in the user's browser (xdg-open with an argument vector, never a
// shell). True when the opener was started.
bool OpenUrl(const std::string& url);

// Moves `from` to `to`, replacing `to` if it exists, and returns once the new
// name is on the disk where the system can promise it (Windows: written
// through; Linux: the caller flushes the folder). A read-only `to` is
// replaced too.
bool MoveReplace(const std::string& from, const std::string& to);

// Deletes the file `path`, also when it is marked read-only. True when nothing
// is at the name afterwards (a missing file included).
bool RemoveFile(const std::string& path);

// --- Durable files ------------------------------------------------------------
// Creates or truncates `path`, writes all of `data` (resuming after short
// writes) and flushes it to the disk before closing. False when any step
// failed; the caller removes what may have been left.
bool WriteFileFlushed(const std::string& path, const std::string& data);
// Flushes the folder's entries to the disk, so a rename into it survives a
// power loss. Best effort; nothing to do where the system keeps no such entry.
void FlushFolder(const std::string& dir);
// Appends `data` to `path` (created when missing) in a single write, so the
// texts of two threads appending at once never interleave. False when the
// file cannot be opened or written.
bool AppendWhole(const std::string& path, const std::string& data);

// Writes what `file` buffers and flushes the file to the disk. False when
// either step failed.
bool FlushFile(std::FILE* file);

// Replaces the fsync call behind WriteFileFlushed and FlushFile (tests only;
// nullptr restores it), so a test can make a flush fail the way a full or
// failing disk does. Linux only.
using FsyncFn = int (*)(int fd);
void SetFsyncForTest(FsyncFn fn);

// Opens `path` for binary reading; nullptr when it cannot be opened.
std::FILE* OpenFileForRead(const std::string& path);

// The end of a line in the program's text files: "\r\n" on Windows, "\n" elsewhere.
const char* TextLineEnd();

// Creates `path` for binary writing only when nothing exists at that name (a
// symbolic link there is not followed). nullptr when it cannot be created.
std::FILE* CreateNewFile(const std::string& path);

// Gives `to` the permission bits of `from` (the executable bits above all)
// and reads them back: true only when `to` has them now.
bool CopyFileMode(const std::string& from, const std::string& to);

// Starts `exe_path` with the argument "--updated" (and "--headless" after it
// when `headless`), working directory = the executable's folder. True when the
// process was started.
bool StartUpdatedProcess(const std::string& exe_path, bool headless = false);
// The running process's id.
long long ProcessId();
// True where an installed update replaces the running process image (same
// process id, terminal and service) instead of starting a second process:
// POSIX. Windows starts the new build and ends the old one.
bool UpdateReplacesProcess();
// The program's last step, once its state is saved and its own threads are
// stopped: returns `code` for main to return (POSIX), or ends the process at
// once with it after flushing the C streams (Windows), so the thread that
// checks for updates, which is never joined, cannot meet the process's
// statics while the C runtime destroys them.
int FinishProcess(int code);
// True when `path` is a file this system can run: executable by the user and
// an ELF image or a script with "#!" (POSIX). Checked before the old build
// stops, since after a replacement there is nothing to go back to.
bool LooksRunnable(const std::string& path);
// Replaces the running process with `exe_path`, given the arguments "--updated"
// and then `options`, in the executable's folder. Every descriptor above the
// standard three is marked close-on-exec first (locks, sockets and files of
// the old image must not live on in the new one), and the signal mask is
// cleared. Returns only when the replacement failed (false); Windows: always
// false.
bool ReplaceProcessWithUpdated(const std::string& exe_path, const std::vector<std::string>& options);

// --- Terminal -----------------------------------------------------------------
// True where the program can be run from a terminal without its window (the
// set-up commands and headless mode); the Windows build is a window program.
bool TerminalCommandsSupported();
// True when a window can be shown: always on Windows; elsewhere when DISPLAY
// or WAYLAND_DISPLAY names a display.
bool DisplayAvailable();
// Reads one line from standard input without showing what is typed when it is
// a terminal (a pipe is read as it is). The line break is not kept. False at
// the end of the input with nothing read.
bool ReadSecretLine(std::string& line);

// --- Local socket of the running copy ----------------------------------------
// The channel through which the terminal's set-up commands reach a running
// copy: a Unix-domain socket file (owner-only) whose every peer is checked to
// be a process of this same user. Handles are file descriptors; -1 is none.
// Windows has no such channel: the listener is never made there and a
// command then refuses while a copy runs.
//
// Listens at `path`, replacing a socket file a stopped copy left behind (the
// caller holds the folder's instance guard). -1 with the reason.
int ListenLocalSocket(const std::string& path, std::string* why);
// The next connection of a process of this user, waiting up to `wait_ms`; -1
// when none came. A connection from another user is closed unanswered.
int AcceptLocalPeer(int listener, int wait_ms);
// Connects to the socket at `path`; -1 when nothing listens there.
int ConnectLocalSocket(const std::string& path);
// Writes all of `data`; false when the peer went away.
bool SendLocal(int fd, const std::string& data);
// Reads one line (its line feed not kept) of at most `max` bytes, waiting up
// to `wait_ms` in all; false on a time-out, a close before the line feed or a
// longer line.
bool ReadLocalLine(int fd, size_t max, int wait_ms, std::string* line);
void CloseLocalSocket(int fd);

}  // namespace vq::platform
