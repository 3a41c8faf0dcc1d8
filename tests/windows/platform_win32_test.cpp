// Windows platform layer, run under Wine: DPAPI sealing of the key file, the
// per-folder named mutex across real processes, the machine GUID from the
// registry and its fallback, replacing a running executable and starting the
// new build, the message box, and a program folder named with accents and
// CJK characters.
// winsock2.h (through the tests' HTTP server) must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/instance.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "support/test_util.h"
#include "update/identity.h"

namespace fs = std::filesystem;
using vq::platform::PathFromUtf8;
using vq::platform::Utf8FromPath;

namespace {

std::string ReadUtf8(const std::string& path) {
  std::FILE* f = vq::platform::OpenFileForRead(path);
  if (!f) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

std::wstring Wide(const std::string& utf8) { return PathFromUtf8(utf8).wstring(); }

// A started process; the destructor waits for it (at most 20 s) and closes it.
struct Process {
  PROCESS_INFORMATION pi{};
  bool started = false;
  Process(const std::string& exe, const std::string& args) {
    std::wstring cmd = L"\"" + Wide(exe) + L"\"" + (args.empty() ? L"" : L" " + Wide(args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  ~Process() {
    if (!started) return;
    WaitForSingleObject(pi.hProcess, 20000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Exit code, or -1 when it has not ended within `ms`.
  long Wait(DWORD ms) {
    if (!started || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
};

// win_instance.exe copied into `folder` (created), optionally holding its
// guard for `hold_ms` once taken.
std::string InstallHelper(const std::string& folder, int hold_ms) {
  fs::create_directories(PathFromUtf8(folder));
  std::string exe = folder + "/win_instance.exe";
  fs::copy_file(PathFromUtf8(vqtest::BuiltProgram("win_instance.exe")), PathFromUtf8(exe),
                fs::copy_options::overwrite_existing);
  vq::platform::WriteFileFlushed(folder + "/hold.txt", std::to_string(hold_ms));
  return exe;
}

bool TakenIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(folder), ec))
    if (e.path().filename().string().rfind("taken-", 0) == 0) return true;
  return false;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace

// --- Key file: DPAPI ---------------------------------------------------------

TEST(WindowsKeyFile, SealedForTheUserAndDamagedFilesLoadNothing) {
  vqtest::TempDir tmp;
  const std::string secret(32, '\x5a');
  const std::string plain = R"({"k":"key-1","s":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="})";
  std::string blob;
  ASSERT_TRUE(vq::platform::ProtectForUser(plain, blob));
  EXPECT_EQ(blob.find("key-1"), std::string::npos);
  EXPECT_EQ(blob.find("WlpaWlpa"), std::string::npos);
  // The file is the blob exactly as CryptProtectData made it: its own
  // description ("Velquor") comes back from CryptUnprotectData.
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::wstring(description), L"Velquor");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), plain);
  LocalFree(description);
  LocalFree(out.pbData);

  vqtest::WriteFile("data/poly_key.bin", blob);
  vq::KeyStore loaded;
  ASSERT_TRUE(vq::LoadKey(loaded));
  EXPECT_EQ(loaded.key_id, "key-1");
  EXPECT_EQ(loaded.secret, secret);

  // A changed byte anywhere, a cut file and plain bytes all load nothing.
  std::vector<std::string> damaged;
  for (size_t at : {size_t{0}, blob.size() / 2, blob.size() - 1}) {
    std::string d = blob;
    d[at] = static_cast<char>(d[at] ^ 0x01);
    damaged.push_back(d);
  }
  damaged.push_back(blob.substr(0, blob.size() - 5));
  damaged.push_back(plain);
  for (const auto& d : damaged) {
    vqtest::WriteFile("data/poly_key.bin", d);
    vq::KeyStore ks;
    EXPECT_FALSE(vq::LoadKey(ks));
    EXPECT_TRUE(ks.key_id.empty());
    EXPECT_TRUE(ks.secret.empty());
  }
}

TEST(WindowsKeyFile, WordsNameWindows) {
  EXPECT_STREQ(vq::platform::KeyProtectionFailure(), "Windows couldn't encrypt the key.");
  EXPECT_STREQ(vq::platform::KeyProtectionNote(), "Windows encrypts it for your user only");
}

// --- Instance guard: named mutex ---------------------------------------------

TEST(WindowsInstance, OneInstancePerFolderAcrossProcesses) {
  vqtest::TempDir tmp;
  // A folder named with accents and CJK characters, and a second folder.
  const std::string a = tmp.path() + "/Trading \xc3\xa9t\xc3\xa9 \xe4\xba\xa4\xe6\x98\x93";
  const std::string b = tmp.path() + "/other";
  // The first instance holds its guard for 10 s: long enough for the starts
  // below on a slow machine, short enough for the "--updated" start's 15 s wait.
  std::string exe_a = InstallHelper(a, 10000);
  std::string exe_b = InstallHelper(b, 0);

  Process first(exe_a, "");
  ASSERT_TRUE(first.started);
  ASSERT_TRUE(WaitFor([&] { return TakenIn(a); }, 20000)) << "the first instance never took its guard";
  // Its own folder, found from GetModuleFileNameW, became its working folder.
  std::string args = ReadUtf8(a + "/args.txt");
  EXPECT_NE(args.find("cwd=" + Utf8FromPath(fs::canonical(PathFromUtf8(a)))), std::string::npos) << args;

  // A second start from the same folder is refused at once; a folder of its
  // own runs; the argument "--UPDATED" is not the restart flag.
  {
    Process second(exe_a, "");
    EXPECT_EQ(second.Wait(5000), 3);
    Process upper(exe_a, "--UPDATED");
    EXPECT_EQ(upper.Wait(5000), 3);
    Process other(exe_b, "");
    EXPECT_EQ(other.Wait(10000), 0);
    EXPECT_TRUE(TakenIn(b));
  }
  // With "--updated" the new start waits for the old one to end (and, once
  // it holds the guard, exits at once).
  vq::platform::WriteFileFlushed(a + "/hold.txt", "0");
  auto t0 = std::chrono::steady_clock::now();
  Process updated(exe_a, "--updated");
  EXPECT_EQ(updated.Wait(20000), 0);
  EXPECT_EQ(first.Wait(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(WindowsInstance, MutexNameOfTheFolder) {
  EXPECT_EQ(vq::InstanceMutexName("c:\\trading"), "Local\\Velquor_2974244966706163197");
  // The name is made in this session's namespace and reports a second make.
  const std::string name = vq::InstanceMutexName("c:\\velquor-test-" + std::to_string(GetCurrentProcessId()));
  int first = vq::platform::OpenInstanceLock(name);
  ASSERT_GE(first, 0);
  EXPECT_EQ(vq::platform::TakeInstanceLock(first, 0), vq::platform::LockResult::kTaken);
  int second = vq::platform::OpenInstanceLock(name);
  ASSERT_GE(second, 0);
  EXPECT_EQ(vq::platform::TakeInstanceLock(second, 0), vq::platform::LockResult::kHeldElsewhere);
}

// --- Machine GUID ------------------------------------------------------------

TEST(WindowsMachineId, FromTheRegistryAndTheFallbackWhenMissing) {
  const std::string guid = vq::platform::MachineIdSource();
  ASSERT_EQ(guid.size(), 36u) << guid;
  EXPECT_EQ(guid[8], '-');
  EXPECT_EQ(vq::ComputeMachineId(), vq::MachineIdFromSource(guid));
  EXPECT_NE(vq::ComputeMachineId(), vq::MachineIdFromSource(""));

  // Without the value (this test's own Wine prefix) the fallback identifier.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, L"MachineGuid"), ERROR_SUCCESS);
  EXPECT_EQ(vq::platform::MachineIdSource(), "");
  EXPECT_EQ(vq::ComputeMachineId(), vq::MachineIdFromSource(""));
  std::wstring wide = Wide(guid);
  EXPECT_EQ(RegSetValueExW(key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(vq::platform::MachineIdSource(), guid);
}

// --- Self-update: MoveFileExW and CreateProcessW -------------------------------

TEST(WindowsUpdate, RunningExecutableReplacedAndNewBuildStartedWithUpdated) {
  vqtest::TempDir tmp;
  const std::string folder = tmp.path() + "/Programme \xc3\xbc\xe6\x9b\xb4\xe6\x96\xb0";
  std::string exe = InstallHelper(folder, 3000);
  Process running(exe, "");
  ASSERT_TRUE(WaitFor([&] { return TakenIn(folder); }, 20000));

  // The running file moves aside and the new build takes its name.
  std::string download = exe + ".download";
  fs::copy_file(PathFromUtf8(vqtest::BuiltProgram("win_instance.exe")), PathFromUtf8(download));
  ASSERT_TRUE(vq::platform::MoveReplace(exe, exe + ".old"));
  ASSERT_TRUE(vq::platform::MoveReplace(download, exe));
  EXPECT_TRUE(fs::exists(PathFromUtf8(exe + ".old")));
  EXPECT_FALSE(fs::exists(PathFromUtf8(download)));

  // Started from another working folder, the new build runs in its own one
  // with "--updated", and waits for the old instance's guard.
  fs::remove(PathFromUtf8(folder + "/args.txt"));
  ASSERT_TRUE(vq::platform::StartUpdatedProcess(exe));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(PathFromUtf8(folder + "/args.txt")); }, 20000));
  std::string args = ReadUtf8(folder + "/args.txt");
  EXPECT_NE(args.find("argc=2\narg=--updated\n"), std::string::npos) << args;
  EXPECT_NE(args.find("cwd=" + Utf8FromPath(fs::canonical(PathFromUtf8(folder)))), std::string::npos) << args;
  EXPECT_EQ(running.Wait(20000), 0);
  // The new build took the guard once the old one had ended: two markers.
  ASSERT_TRUE(WaitFor(
      [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(PathFromUtf8(folder)))
          n += e.path().filename().string().rfind("taken-", 0) == 0;
        return n == 2;
      },
      20000));
}

TEST(WindowsFiles, DurableWritesAndWholeAppendsInAnAccentedFolder) {
  vqtest::TempDir tmp;
  const std::string folder = tmp.path() + "/d\xc3\xa9p\xc3\xb4t \xe5\xad\x98";
  fs::create_directories(PathFromUtf8(folder));
  const std::string path = folder + "/f.txt";
  ASSERT_TRUE(vq::platform::WriteFileFlushed(path, std::string("a\nb\0c", 5)));
  EXPECT_EQ(ReadUtf8(path), std::string("a\nb\0c", 5));  // binary: no line-end translation
  ASSERT_TRUE(vq::platform::WriteFileFlushed(path, "x"));
  EXPECT_EQ(ReadUtf8(path), "x");

  // Appends of four threads at once: every line whole.
  const std::string log = folder + "/log.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string line(200, static_cast<char>('a' + t));
      line += vq::platform::TextLineEnd();
      for (int i = 0; i < 100; ++i) vq::platform::AppendWhole(log, line);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = ReadUtf8(log);
  ASSERT_EQ(text.size(), 4u * 100u * 202u);
  for (size_t at = 0; at < text.size(); at += 202) {
    EXPECT_EQ(text.substr(at, 200), std::string(200, text[at]));
    EXPECT_EQ(text.substr(at + 200, 2), "\r\n");
  }

  // A new file is only made where nothing is.
  std::FILE* f = vq::platform::CreateNewFile(folder + "/new.bin");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(vq::platform::CreateNewFile(folder + "/new.bin"), nullptr);
}

// --- Message box ---------------------------------------------------------------

TEST(WindowsMessageBox, ShownWithItsTextAndDismissed) {
  std::atomic<bool> returned{false};
  std::thread box([&] {
    vq::platform::ShowMessageBox(vq::kAlreadyOpenText, vq::kAlreadyOpenCaption);
    returned = true;
  });
  HWND hwnd = nullptr;
  WaitFor(
      [&] {
        hwnd = FindWindowA(nullptr, "Velquor");
        return hwnd != nullptr;
      },
      20000);
  ASSERT_NE(hwnd, nullptr) << "no message box appeared";
  // The text is the box's static control; the box waits for its OK button.
  std::string texts;
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM out) -> BOOL {
        char buf[256] = {};
        GetWindowTextA(child, buf, sizeof buf);
        *reinterpret_cast<std::string*>(out) += std::string(buf) + "|";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  EXPECT_NE(texts.find("Velquor is already open. Check the taskbar."), std::string::npos) << texts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  PostMessageA(hwnd, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 10000));
  box.join();
}
