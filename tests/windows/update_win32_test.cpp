// Self-update on Windows, run under Wine: the updater's files when the program
// or its previous build is read-only, a new build that cannot be started, and
// the whole hand-over of the real velquor.exe: a running build 10 replaced by
// the signed build 11 that a service on the maker's address offers, the new
// process started with "--updated" taking over and removing ".old" at its start.
//
// [SECTION] Helpers
// [SECTION] Updater files
// [SECTION] The real program
// winsock2.h (through the tests' HTTP server) must come before windows.h.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "platform/platform.h"
#include "support/exchange_server.h"
#include "support/test_util.h"
#include "update/identity.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using vq::platform::PathFromUtf8;
using vq::platform::Utf8FromPath;
using Clock = std::chrono::steady_clock;

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

namespace {

// The maker's two update routes: a signed offer of `build` and its bytes.
void ServeRelease(httplib::Server& server, std::mutex& mu, int& build, std::string& bytes) {
  server.Get("/v1/version", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    const std::string sha = vqtest::Sha256Hex(bytes);
    res.set_content(vq::Json{{"build", build}, {"sha256", sha}, {"sig", vqtest::DevMakerSign(std::to_string(build) + "|" + sha)},
                             {"notes", "The next build."}}
                        .dump(),
                    "application/json");
  });
  server.Get("/v1/download", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    res.set_content(bytes, "application/octet-stream");
  });
}

// The maker's service on an ephemeral loopback port, for the updater's own
// functions in this process.
struct FakeMaker {
  vqtest::LoopbackServer srv;
  std::mutex mu;
  int build = 11;
  std::string bytes;
  FakeMaker() {
    ServeRelease(srv.server, mu, build, bytes);
    srv.Start();
    vq::SetVendorBaseUrl(srv.url());
  }
  ~FakeMaker() { vq::SetVendorBaseUrl(""); }
  void Release(int b, const std::string& payload) {
    std::lock_guard<std::mutex> g(mu);
    build = b;
    bytes = payload;
  }
};

std::wstring Wide(const std::string& utf8) { return PathFromUtf8(utf8).wstring(); }

// Files at UTF-8 paths (the tests' own helpers take narrow ANSI paths here).
void WriteUtf8(const std::string& path, const std::string& bytes) {
  fs::create_directories(PathFromUtf8(path).parent_path());
  ASSERT_TRUE(vq::platform::WriteFileFlushed(path, bytes)) << path;
}
std::string ReadUtf8(const std::string& path) {
  std::FILE* f = vq::platform::OpenFileForRead(path);
  if (!f) return {};
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

bool ReadOnly(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

void MakeReadOnly(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(ReadOnly(path));
}

std::set<std::string> FolderNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(dir))) names.insert(Utf8FromPath(e.path().filename()));
  return names;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A program folder with a running build the updater works on: the platform
// tests' helper program, which records how it was started ("args.txt").
struct UpdateFolder {
  std::string dir, exe, program;
  explicit UpdateFolder(const vqtest::TempDir& tmp) : dir(tmp / "app"), exe(tmp / "app/velquor.exe") {
    program = vqtest::ReadFile(vqtest::BuiltProgram("win_instance.exe"));
    vqtest::WriteFile(exe, program);
    vq::SetUpdateExecutablePath(exe);
    vq::ResetUpdater();
  }
  ~UpdateFolder() {
    vq::SetUpdateExecutablePath("");
    vq::ResetUpdater();
  }
};

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Updater files
//-----------------------------------------------------------------------------

TEST(WindowsUpdate, ReadOnlyFilesDoNotStopLaterUpdates) {
  vqtest::TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  // The program was marked read-only (by its user, an unpacker, a copy from
  // read-only media), and moved aside as it was by an earlier update.
  MakeReadOnly(app.exe);
  vqtest::WriteFile(app.exe + ".old", "build 9");
  MakeReadOnly(app.exe + ".old");
  vqtest::WriteFile(app.exe + ".download", "cut short");
  MakeReadOnly(app.exe + ".download");
  vq::CleanupUpdateFiles();
  EXPECT_EQ(FolderNames(app.dir), std::set<std::string>{"velquor.exe"});

  // Two updates in a row: each install moves a read-only build aside.
  for (int build : {11, 12}) {
    SCOPED_TRACE(build);
    vqtest::WriteFile(app.exe + ".old", "an earlier build");
    MakeReadOnly(app.exe + ".old");
    vqtest::WriteFile(app.exe + ".download", "cut short");
    MakeReadOnly(app.exe + ".download");
    maker.Release(build, app.program);
    vq::CheckForUpdate();
    ASSERT_EQ(vq::GetUpdateStatus().status_text, "Update ready (build " + std::to_string(build) + ").");
    fs::remove(PathFromUtf8(app.dir + "/args.txt"));
    ASSERT_TRUE(vq::InstallUpdate()) << vq::GetUpdateStatus().status_text;
    EXPECT_EQ(vqtest::Sha256Hex(vqtest::ReadFile(app.exe)), vqtest::Sha256Hex(app.program));  // digests: no executable printed
    EXPECT_TRUE(ReadOnly(app.exe + ".old"));
    // The new build ran with "--updated" (and, alone in its folder, took the guard and ended).
    ASSERT_TRUE(WaitFor([&] { return fs::exists(PathFromUtf8(app.dir + "/args.txt")); }, 20000));
    EXPECT_NE(vqtest::ReadFile(app.dir + "/args.txt").find("arg=--updated\n"), std::string::npos);
    vq::ResetUpdater();
    MakeReadOnly(app.exe);
  }
  // Its start removes the read-only previous build.
  vq::CleanupUpdateFiles();
  EXPECT_FALSE(fs::exists(PathFromUtf8(app.exe + ".old")));
}

TEST(WindowsUpdate, ANewBuildThatCannotStartLeavesTheOldOneInPlace) {
  vqtest::TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  maker.Release(11, "not a program");
  vq::CheckForUpdate();
  ASSERT_TRUE(vq::GetUpdateStatus().ready);
  EXPECT_FALSE(vq::InstallUpdate());
  const auto st = vq::GetUpdateStatus();
  EXPECT_EQ(st.status_text, "Couldn't start the new build - will try again later.");
  EXPECT_FALSE(st.ready);
  EXPECT_EQ(vqtest::Sha256Hex(vqtest::ReadFile(app.exe)), vqtest::Sha256Hex(app.program));  // digests: no executable printed
  EXPECT_EQ(FolderNames(app.dir), std::set<std::string>{"velquor.exe"});
}

//-----------------------------------------------------------------------------
// [SECTION] The real program
//-----------------------------------------------------------------------------

namespace {

// The maker's service on the address a sandbox build asks (its configured
// vendor URL), offering build 11. The port is fixed: one another program holds
// for a moment (an earlier test's connection in TIME-WAIT) is tried again.
struct MakerOnItsAddress {
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  int build = 0;
  std::string bytes;
  std::atomic<int> versions{0}, downloads{0};

  bool Start(int offered, const std::string& payload) {
    build = offered;
    bytes = payload;
    ServeRelease(server, mu, build, bytes);
    server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      if (req.path == "/v1/version") ++versions;
      if (req.path == "/v1/download") ++downloads;
    });
    const std::string url = vq::config::kVendorUrl;
    const std::string host_port = url.substr(url.find("//") + 2);
    const std::string host = host_port.substr(0, host_port.find(':'));
    const int port = std::stoi(host_port.substr(host_port.find(':') + 1));
    auto deadline = Clock::now() + std::chrono::seconds(75);
    while (!server.bind_to_port(host.c_str(), port)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    thread = std::thread([this] { server.listen_after_bind(); });
    return true;
  }
  ~MakerOnItsAddress() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// The command line of a running process, read from its process block.
std::wstring CommandLineOf(HANDLE process) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic{};
  ULONG len = 0;
  if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, &len) != 0) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &got))
    return {};
  std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, params.CommandLine.Buffer, text.data(), params.CommandLine.Length, &got)) return {};
  return text;
}

// Process ids of the running velquor.exe processes.
std::vector<DWORD> VelquorProcesses() {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, L"velquor.exe") == 0) ids.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return ids;
}

// A process of ours or another's: waited for, its exit code read.
struct Running {
  HANDLE h = nullptr;
  explicit Running(HANDLE handle) : h(handle) {}
  Running(const Running&) = delete;
  ~Running() {
    if (h) {
      if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) TerminateProcess(h, 99);
      CloseHandle(h);
    }
  }
  // Exit code, or -1 when it has not ended within `ms`.
  long Wait(DWORD ms) {
    if (!h || WaitForSingleObject(h, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    return static_cast<long>(code);
  }
};

// Starts `exe` from this process's working folder (another than its own).
HANDLE Start(const std::string& exe) {
  std::wstring cmd = L"\"" + Wide(exe) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// A top-level window of `window_class` titled `title` (titles are matched
// without regard to case, so the class tells the program's window, "GLFW30",
// from its message box, "#32770").
HWND WaitForWindow(const char* window_class, const char* title, int ms) {
  HWND w = nullptr;
  WaitFor([&] { return (w = FindWindowA(window_class, title)) != nullptr; }, ms);
  return w;
}

}  // namespace

TEST(WindowsUpdateProgram, ARunningBuildIsReplacedBySignedBuild11WhichTakesOver) {
  vqtest::TempDir tmp;
  const std::string folder = tmp.path() + "/Velquor \xc3\xbc\xe6\x9b\xb4\xe6\x96\xb0";
  const std::string exe = folder + "/velquor.exe";
  const std::string build10 = vqtest::ReadFile(vqtest::BuiltProgram("velquor.exe"));
  const std::string build11 = vqtest::ReadFile(vqtest::BuiltProgram("velquor_next_build.exe"));
  ASSERT_FALSE(build10.empty());
  ASSERT_FALSE(build11.empty());
  ASSERT_NE(vqtest::Sha256Hex(build10), vqtest::Sha256Hex(build11));
  WriteUtf8(exe, build10);
  WriteUtf8(folder + "/data/vq_settings.json", "{\n \"accepted\": true\n}");
  MakerOnItsAddress maker;
  ASSERT_TRUE(maker.Start(11, build11)) << "the maker's address " << vq::config::kVendorUrl << " stayed taken";

  // Build 10 runs, asks at start, downloads, counts 30 s down with no bet
  // open, installs and closes.
  Running first(Start(exe));
  ASSERT_NE(first.h, nullptr);
  const DWORD first_id = GetProcessId(first.h);
  ASSERT_NE(WaitForWindow("GLFW30", "VELQUOR", 180000), nullptr) << "build 10 showed no window";
  EXPECT_EQ(first.Wait(180000), 0) << "build 10 did not close for the update";
  const std::string state_at_exit = ReadUtf8(folder + "/data/vq_state.json");
  EXPECT_FALSE(state_at_exit.empty());
  EXPECT_EQ(maker.downloads.load(), 1);
  EXPECT_EQ(vqtest::Sha256Hex(ReadUtf8(exe)), vqtest::Sha256Hex(build11));

  // The new process: the file at the program's name, started by build 10
  // with "--updated" alone, in its own folder.
  HANDLE next_handle = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (DWORD id : VelquorProcesses()) {
          if (id == first_id) continue;
          next_handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
          if (next_handle) return true;
        }
        return false;
      },
      20000))
      << "no velquor.exe runs after the install";
  Running next(next_handle);
  const std::wstring canonical_exe = fs::canonical(PathFromUtf8(exe)).wstring();
  EXPECT_EQ(CommandLineOf(next.h), L"\"" + canonical_exe + L"\" --updated");

  // It takes over: its window, and the previous build removed at its start.
  ASSERT_NE(WaitForWindow("GLFW30", "VELQUOR", 180000), nullptr) << "build 11 showed no window";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(PathFromUtf8(exe + ".old")); }, 30000));
  EXPECT_EQ(FolderNames(folder), (std::set<std::string>{"data", "velquor.exe"}));
  // Build 11 asked too, and took nothing: it is not older than the offer.
  EXPECT_TRUE(WaitFor([&] { return maker.versions.load() >= 2; }, 60000));
  EXPECT_EQ(maker.downloads.load(), 1);

  // It holds the folder: another start shows the message and ends.
  {
    Running third(Start(exe));
    HWND box = WaitForWindow("#32770", "Velquor", 60000);
    ASSERT_NE(box, nullptr) << "a second start beside build 11 showed no message";
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(third.Wait(30000), 0);
  }

  // Closed like a user closes it: it writes back the state build 10 left.
  HWND window = FindWindowA("GLFW30", "VELQUOR");
  ASSERT_NE(window, nullptr);
  PostMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(next.Wait(60000), 0);
  EXPECT_EQ(ReadUtf8(folder + "/data/vq_state.json"), state_at_exit);
}
