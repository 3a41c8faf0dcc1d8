// Windows implementation of the platform layer.
//
// Paths are UTF-8 inside the program and UTF-16 at every call below.
//
// Index
//   [SECTION] Helpers            UTF-8 <-> UTF-16, handles
//   [SECTION] Executable path    GetModuleFileNameW
//   [SECTION] Instance lock      CreateMutexA "Local\Velquor_<digits>"
//   [SECTION] Message box        MessageBoxA
//   [SECTION] Machine id         RegGetValueW MachineGuid
//   [SECTION] Per-user sealing   CryptProtectData / CryptUnprotectData
//   [SECTION] Shell services     ShellExecuteA, MoveFileExW, DeleteFileW, CreateProcessW
//   [SECTION] Durable files      CreateFileW, FlushFileBuffers
#include "platform/platform.h"

#ifndef _WIN32
#error "platform_win32.cpp is the Windows implementation"
#endif

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <dpapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vq::platform {

namespace {

// [SECTION] Helpers ----------------------------------------------------------

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text, size_t len, UINT code_page) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(code_page, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Utf8(const std::wstring& wide) { return Narrow(wide.data(), wide.size(), CP_UTF8); }

// A path for the wide calls; a path that is not valid UTF-8 (or is empty)
// gives an empty text, which every call below refuses.
std::wstring WidePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return {};
  return Wide(path);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

bool WriteAllTo(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

std::mutex g_user_dir_mu;
std::string g_user_dir_override;

// Instance mutexes by handle number: the name, the handle (none while the
// name is held by a process this user may not open) and whether this process
// owns the mutex.
struct InstanceMutex {
  std::string name;
  HANDLE handle;
  bool owned;
};
std::mutex g_mutexes_mu;
std::vector<InstanceMutex> g_mutexes;

// Clears the read-only attribute of `path`, which stops Windows from deleting
// or replacing the file (a user, an unpacker or a copy from read-only media
// can set it on the program). Nothing happens when there is no file.
void MakeWritable(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
}

}  // namespace

// [SECTION] Executable path --------------------------------------------------

namespace {

// GetModuleFileNameW fills the buffer with a cut path when the path does not
// fit (and returns the buffer's size): a longer buffer is tried, up to the
// longest path Windows has, rather than a cut path being used.
std::string ReadExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return Utf8(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(std::min<size_t>(buf.size() * 4, 32768));
  }
}

}  // namespace

std::string ExecutablePath() {
  static const std::string path = ReadExecutablePath();
  return path;
}

bool LocalTime(std::time_t t, std::tm& out) {
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return false;
  out = local;
  return true;
}

bool UtcTime(std::time_t t, std::tm& out) {
  std::tm utc{};
  if (gmtime_s(&utc, &t) != 0) return false;
  out = utc;
  return true;
}

// Time zones: only the system's own zone and UTC. The C runtime reads TZ only
// as a rule ("UTC0"), never a zone name, so another zone cannot be used.
std::string LocalTimeZoneName() {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID || info.TimeZoneKeyName[0] == 0) return "UTC";
  return Narrow(info.TimeZoneKeyName, wcsnlen(info.TimeZoneKeyName, 128), CP_UTF8);
}

bool TimeZoneKnown(const std::string& zone) { return zone == "UTC" || zone == LocalTimeZoneName(); }

bool UseTimeZone(const std::string& zone) {
  if (zone == "UTC") {
    _putenv_s("TZ", "UTC0");
    _tzset();
    return true;
  }
  return zone == LocalTimeZoneName();
}

std::string CurrentFolderNarrow() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0 || n >= buf.size()) return {};
  // The code page the file system uses for narrow paths.
  const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  std::wstring wide(buf.data(), n);
  std::string narrow = Narrow(wide.data(), wide.size(), code_page);
  // A folder name that code page cannot hold comes out with "?" or a
  // look-alike letter in its place, and two different folders (two Chinese
  // names of two characters each, in a Western code page) would give the
  // same bytes, so one mutex name: then the UTF-8 bytes of the path are used
  // instead, which name every folder apart.
  int back = MultiByteToWideChar(code_page, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring round(static_cast<size_t>(back > 0 ? back : 0), L'\0');
  if (back > 0) MultiByteToWideChar(code_page, 0, narrow.data(), static_cast<int>(narrow.size()), round.data(), back);
  if (narrow.empty() || round != wide) return Utf8(wide);
  return narrow;
}

// The DPAPI keys belong to the Windows user; the folder only holds the
// overrides tests set.
std::string UserDirectory() {
  std::lock_guard<std::mutex> g(g_user_dir_mu);
  return g_user_dir_override;
}

void SetUserDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> g(g_user_dir_mu);
  g_user_dir_override = dir;
}

// [SECTION] Instance lock ----------------------------------------------------

namespace {

// CreateMutexA with initial ownership. A name another process made is opened
// without being owned; one this user may not open (made by a copy started as
// administrator) gives no handle and ERROR_ACCESS_DENIED, and is held all the same.
enum class MakeResult { kMade, kExisted, kDenied, kFailed };
MakeResult MakeMutex(const std::string& name, HANDLE& handle) {
  SetLastError(0);
  handle = CreateMutexA(nullptr, TRUE, name.c_str());
  const DWORD error = GetLastError();
  if (!handle) return error == ERROR_ACCESS_DENIED ? MakeResult::kDenied : MakeResult::kFailed;
  return error == ERROR_ALREADY_EXISTS ? MakeResult::kExisted : MakeResult::kMade;
}

}  // namespace

int OpenInstanceLock(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return -1;
  HANDLE h = nullptr;
  MakeResult r = MakeMutex(name, h);
  if (r == MakeResult::kFailed) return -1;
  std::lock_guard<std::mutex> g(g_mutexes_mu);
  // The handle stays open for the life of the process: the system releases
  // the mutex when the process ends.
  g_mutexes.push_back({name, h, r == MakeResult::kMade});
  return static_cast<int>(g_mutexes.size() - 1);
}

void SetInstanceFlockForTest(FlockFn) {}

LockResult TakeInstanceLock(int handle, int wait_ms) {
  InstanceMutex m{};
  {
    std::lock_guard<std::mutex> g(g_mutexes_mu);
    if (handle < 0 || static_cast<size_t>(handle) >= g_mutexes.size()) return LockResult::kFailed;
    m = g_mutexes[static_cast<size_t>(handle)];
  }
  if (m.owned) return LockResult::kTaken;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms > 0 ? wait_ms : 0);
  // A name this user may not open cannot be waited on: it is asked for again
  // until its holder has ended and the name is gone (or opens after all).
  while (!m.handle) {
    MakeResult r = MakeMutex(m.name, m.handle);
    if (r == MakeResult::kFailed) return LockResult::kFailed;
    if (r != MakeResult::kDenied) {
      std::lock_guard<std::mutex> g(g_mutexes_mu);
      g_mutexes[static_cast<size_t>(handle)].handle = m.handle;
      g_mutexes[static_cast<size_t>(handle)].owned = m.owned = r == MakeResult::kMade;
      if (m.owned) return LockResult::kTaken;
      break;
    }
    if (GetTickCount64() >= deadline) return LockResult::kHeldElsewhere;
    Sleep(50);
  }
  // The name exists, but it may be kept only by processes that hold no
  // ownership (a refused start still showing its message): a take with no
  // wait tells. Only a time-out refuses: a released or abandoned mutex is ours now.
  const ULONGLONG now = GetTickCount64();
  DWORD r = WaitForSingleObject(m.handle, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
  if (r == WAIT_TIMEOUT) return LockResult::kHeldElsewhere;
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return LockResult::kFailed;
  std::lock_guard<std::mutex> g(g_mutexes_mu);
  g_mutexes[static_cast<size_t>(handle)].owned = true;
  return LockResult::kTaken;
}

void CloseInstanceLock(int handle) {
  std::lock_guard<std::mutex> g(g_mutexes_mu);
  if (handle < 0 || static_cast<size_t>(handle) >= g_mutexes.size()) return;
  InstanceMutex& m = g_mutexes[static_cast<size_t>(handle)];
  if (m.handle && !m.owned) CloseHandle(m.handle);
  if (!m.owned) m.handle = nullptr;
}

// [SECTION] Message box ------------------------------------------------------

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

// [SECTION] Machine id -------------------------------------------------------

std::string MachineIdSource() {
  wchar_t buf[128] = {};
  DWORD size = sizeof buf;  // 256 bytes
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                            RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return {};
  size_t len = size / sizeof(wchar_t);
  while (len > 0 && buf[len - 1] == L'\0') --len;
  return Utf8(std::wstring(buf, len));
}

// [SECTION] Per-user sealing -------------------------------------------------

bool ProtectForUser(const std::string& plain, std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (plain.size() > 0x7fffffffu ||
      !CryptProtectData(&in, L"Velquor", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return false;
  }
  blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool UnprotectForUser(const std::string& blob, std::string& plain) {
  if (blob.empty() || blob.size() > 0x7fffffffu) return false;
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

const char* KeyProtectionHelp() { return "The key is encrypted by Windows for your user only"; }
const char* KeyProtectionNote() { return "Windows encrypts it for your user only"; }
const char* KeyProtectionFailure() { return "Windows couldn't encrypt the key."; }

// [SECTION] Shell services ---------------------------------------------------

bool OpenUrl(const std::string& url) {
  if (!IsWebAddress(url)) return false;
  HINSTANCE r = ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(r) > 32;
}

bool MoveReplace(const std::string& from, const std::string& to) {
  std::wstring f = WidePath(from), t = WidePath(to);
  if (f.empty() || t.empty()) return false;
  // A read-only file is not replaced, so a read-only ".old" or program would
  // stop every later update.
  MakeWritable(t);
  // Written through: the rename is on the disk when the call returns, like
  // the folder flush after a rename on Linux. A file another program has
  // open (a reader, a virus scanner, a backup tool) cannot be replaced until
  // it lets go: such a refusal is tried again for up to a second.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || attempt >= 50) return false;
    Sleep(20);
  }
}

bool RemoveFile(const std::string& path) {
  std::wstring p = WidePath(path);
  if (p.empty()) return false;
  MakeWritable(p);
  if (DeleteFileW(p.c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool StartUpdatedProcess(const std::string& exe_path, bool headless) {
  std::wstring exe = WidePath(exe_path);
  if (exe.empty()) return false;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(exe), ec);
  if (ec) return false;
  std::wstring folder = full.parent_path().wstring();
  std::wstring command = L"\"" + full.wstring() + L"\" --updated";
  if (headless) command += L" --headless";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return true;
}

// Windows keeps its start-and-exit: a running executable's image cannot be
// replaced in place.
bool UpdateReplacesProcess() { return false; }
int FinishProcess(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}
long long ProcessId() { return static_cast<long long>(GetCurrentProcessId()); }
bool LooksRunnable(const std::string&) { return true; }
bool ReplaceProcessWithUpdated(const std::string&, const std::vector<std::string>&) { return false; }

// [SECTION] Durable files ----------------------------------------------------

bool WriteFileFlushed(const std::string& path, const std::string& data) {
  std::wstring p = WidePath(path);
  if (p.empty()) return false;
  Handle h(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return false;
  return WriteAllTo(h.h, data.data(), data.size()) && FlushFileBuffers(h.h) != 0;
}

bool FlushFile(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) != 0;
}

void SetFsyncForTest(FsyncFn) {}

// NTFS journals its directory entries; a folder cannot be flushed without
// administrator rights, so there is nothing to do here.
void FlushFolder(const std::string&) {}

bool AppendWhole(const std::string& path, const std::string& data) {
  std::wstring p = WidePath(path);
  if (p.empty()) return false;
  // With append access only, Windows puts every WriteFile at the end of the
  // file whole, whoever else appends at the same moment. Wine does not (it
  // seeks to the end, then writes, and two threads can land on one spot), so
  // this process's appends also take turns.
  static std::mutex append_mu;
  std::lock_guard<std::mutex> g(append_mu);
  Handle h(CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return false;
  if (data.size() > 0xffffffffu) return false;
  DWORD written = 0;
  return WriteFile(h.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

std::FILE* CreateNewFile(const std::string& path) {
  std::wstring p = WidePath(path);
  if (p.empty()) return nullptr;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}

std::FILE* OpenFileForRead(const std::string& path) {
  std::wstring p = WidePath(path);
  if (p.empty()) return nullptr;
  return _wfopen(p.c_str(), L"rb");
}

// Windows starts any file it can read: there are no permission bits to copy.
bool CopyFileMode(const std::string& from, const std::string&) {
  std::wstring f = WidePath(from);
  return !f.empty() && GetFileAttributesW(f.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const char* TextLineEnd() { return "\r\n"; }

// [SECTION] Terminal ------------------------------------------------------------

// The Windows build is a window program: it has no console to run from.
bool TerminalCommandsSupported() { return false; }

bool DisplayAvailable() { return true; }

bool ReadSecretLine(std::string& line) {
  line.clear();
  bool any = false;
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// No local socket of the running copy on Windows: a set-up command refuses
// while a copy runs.
int ListenLocalSocket(const std::string&, std::string* why) {
  if (why) *why = "not available on Windows";
  return -1;
}
int AcceptLocalPeer(int, int) { return -1; }
int ConnectLocalSocket(const std::string&) { return -1; }
bool SendLocal(int, const std::string&) { return false; }
bool ReadLocalLine(int, size_t, int, std::string*) { return false; }
void CloseLocalSocket(int) {}

}  // namespace vq::platform
