// Windows platform layer, run under Wine: DPAPI sealing of the key file, the
// per-folder named mutex across real processes, the machine GUID from the
// registry and its fallback, replacing a running executable and starting the
// new build, the message box, and a program folder named with accents and
// CJK characters.
// winsock2.h (through the tests' HTTP server) must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/bot.h"
#include "app/instance.h"
#include "exchange/endpoints.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/files.h"
#include "store/intents.h"
#include "store/ledger.h"
#include "store/settings.h"
#include "support/exchange_server.h"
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

// A line "<key>=..." of the helper's args.txt in `folder`, without the key.
std::string ArgsLine(const std::string& folder, const std::string& key) {
  std::string args = ReadUtf8(folder + "/args.txt");
  size_t at = args.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return args.substr(at, args.find('\n', at) - at);
}

// Every MoveFileExW call this program makes, seen through its import table:
// the program's code calls the system through that table, so a hook written
// there sees the real arguments of each call on the way to the real function.
struct MoveCall {
  std::wstring from, to;
  DWORD flags;
};
std::mutex g_moves_mu;
std::vector<MoveCall> g_moves;
using MoveFileExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
MoveFileExWFn g_real_move = nullptr;

BOOL WINAPI RecordingMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  {
    std::lock_guard<std::mutex> g(g_moves_mu);
    g_moves.push_back({from ? from : L"", to ? to : L"", flags});
  }
  return g_real_move(from, to, flags);
}

// Points this executable's import of `function` at `hook`; returns the
// function it pointed at before (nullptr when there is no such import).
void* PatchImport(const char* function, void* hook) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD protect = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protect);
      void* before = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protect, &protect);
      return before;
    }
  }
  return nullptr;
}

// Records the MoveFileExW calls made while it lives.
struct MoveRecorder {
  MoveRecorder() {
    std::lock_guard<std::mutex> g(g_moves_mu);
    g_moves.clear();
    g_real_move = reinterpret_cast<MoveFileExWFn>(PatchImport("MoveFileExW", reinterpret_cast<void*>(RecordingMoveFileExW)));
  }
  ~MoveRecorder() {
    if (g_real_move) PatchImport("MoveFileExW", reinterpret_cast<void*>(g_real_move));
  }
  bool ok() const { return g_real_move != nullptr; }
  // The flags of every rename onto a file whose name ends with `name`.
  std::vector<DWORD> FlagsOnto(const std::wstring& name) {
    std::lock_guard<std::mutex> g(g_moves_mu);
    std::vector<DWORD> flags;
    for (const MoveCall& m : g_moves)
      if (m.to.size() >= name.size() && m.to.compare(m.to.size() - name.size(), name.size(), name) == 0)
        flags.push_back(m.flags);
    return flags;
  }
};

// The instance mutex name the helper uses in `folder` (it runs there once).
std::string MutexNameIn(const std::string& folder) {
  Process probe(InstallHelper(folder, 0), "");
  return probe.Wait(20000) == 0 ? ArgsLine(folder, "mutex") : std::string();
}

// The narrow folder text the instance name is made of, read in `folder`.
std::string NarrowFolderOf(const std::string& folder) {
  std::error_code ec;
  fs::path old = fs::current_path(ec);
  fs::current_path(PathFromUtf8(folder), ec);
  std::string narrow = vq::platform::CurrentFolderNarrow();
  fs::current_path(old, ec);
  return narrow;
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

TEST(WindowsKeyFile, SaveKeyAndEraseKeyThroughTheKeyStore) {
  vqtest::TempDir tmp;
  vqtest::SignedApiServer api;
  const vqtest::TestKey key = vqtest::MakeTestKey("win-key-1", 9);
  api.AddKey(key);
  api.Route("GET", "/v1/account/balances", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"balances":[{"buyingPower":"123.4","currency":"USD"}]})", "application/json");
  });
  api.Start();
  vq::SetExchangeEndpoints({api.url(), api.url()});
  MoveRecorder moves;
  ASSERT_TRUE(moves.ok());

  // The secret as pasted: URL-safe base64 without padding, over two lines.
  std::string pasted = vqtest::B64(key.seed);
  for (char& c : pasted) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!pasted.empty() && pasted.back() == '=') pasted.pop_back();
  pasted.insert(20, "\r\n");
  vq::KeyStore ks;
  std::string message;
  ASSERT_TRUE(vq::SaveKey(ks, key.key_id, pasted, message)) << message;
  EXPECT_EQ(message, "Key saved. Polymarket cash: $123.40");
  EXPECT_TRUE(vq::HasCompleteKey(ks));
  // The file is one DPAPI blob of the compact key text, described "Velquor",
  // replaced in one rename written through to the disk.
  std::string blob = vqtest::ReadFile("data/poly_key.bin");
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::wstring(description), L"Velquor");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData),
            R"({"k":"win-key-1","s":")" + vqtest::B64(key.seed) + R"("})");
  LocalFree(description);
  LocalFree(out.pbData);
  EXPECT_EQ(moves.FlagsOnto(L"poly_key.bin"),
            std::vector<DWORD>{MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH});
  EXPECT_FALSE(vqtest::FileExists("data/poly_key.bin.tmp"));

  // The next start loads it.
  vq::KeyStore restarted;
  ASSERT_TRUE(vq::LoadKey(restarted));
  EXPECT_EQ(restarted.key_id, key.key_id);
  EXPECT_EQ(restarted.secret, key.seed);

  // A key the exchange refuses changes nothing.
  const vqtest::TestKey stranger = vqtest::MakeTestKey("win-key-2", 40);
  EXPECT_FALSE(vq::SaveKey(ks, stranger.key_id, vqtest::B64(stranger.seed), message));
  EXPECT_EQ(message, "Polymarket didn't accept that key. Check the Key ID and secret and try again.");
  EXPECT_EQ(vqtest::ReadFile("data/poly_key.bin"), blob);
  EXPECT_EQ(ks.key_id, key.key_id);

  // Erased: the file goes, the store is empty, and the next start finds no key.
  vq::EraseKey(ks);
  EXPECT_FALSE(vq::HasCompleteKey(ks));
  EXPECT_TRUE(ks.key_id.empty());
  EXPECT_TRUE(ks.secret.empty());
  EXPECT_FALSE(vqtest::FileExists("data/poly_key.bin"));
  vq::KeyStore after;
  EXPECT_FALSE(vq::LoadKey(after));
  vq::ResetExchangeEndpoints();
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
  // Another holder (a thread of its own: a mutex is owned by a thread) is
  // refused while the first one holds it.
  int second = vq::platform::OpenInstanceLock(name);
  ASSERT_GE(second, 0);
  vq::platform::LockResult r = vq::platform::LockResult::kTaken;
  std::thread([&] { r = vq::platform::TakeInstanceLock(second, 0); }).join();
  EXPECT_EQ(r, vq::platform::LockResult::kHeldElsewhere);
}

TEST(WindowsInstance, ARefusedStartShowingItsMessageKeepsNoFolderOpen) {
  vqtest::TempDir tmp;
  const std::string a = tmp.path() + "/app";
  std::string exe = InstallHelper(a, 4000);
  Process first(exe, "");
  ASSERT_TRUE(WaitFor([&] { return TakenIn(a); }, 20000));
  // A second start is refused and shows the program's message box.
  vq::platform::WriteFileFlushed(a + "/box.txt", "");
  Process refused(exe, "");
  HWND box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = FindWindowA("#32770", "Velquor")) != nullptr; }, 20000))
      << "the refused start showed no message box";
  fs::remove(PathFromUtf8(a + "/box.txt"));
  // The first instance ends while the message is still on the screen: the
  // folder is free, and the next start takes it.
  EXPECT_EQ(first.Wait(20000), 0);
  vq::platform::WriteFileFlushed(a + "/hold.txt", "0");
  Process next(exe, "");
  EXPECT_EQ(next.Wait(20000), 0) << "a start was refused while only a message box was left";
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(refused.Wait(20000), 3);
}

TEST(WindowsInstance, ANameThisUserMayNotOpenIsHeld) {
  vqtest::TempDir tmp;
  const std::string folder = tmp.path() + "/app";
  const std::string name = MutexNameIn(folder);
  ASSERT_FALSE(name.empty());
  // A first copy started as administrator made the name with rights this user
  // does not have (here: an empty access list): CreateMutexA gives no handle
  // and ERROR_ACCESS_DENIED.
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  alignas(8) char acl_bytes[64];
  ACL* acl = reinterpret_cast<ACL*>(acl_bytes);
  InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE held = CreateMutexA(&sa, TRUE, name.c_str());
  ASSERT_NE(held, nullptr);
  SetLastError(0);
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  std::string exe = folder + "/win_instance.exe";
  Process refused(exe, "");
  EXPECT_EQ(refused.Wait(20000), 3) << "a start ran beside a copy whose mutex it may not open";
  // With "--updated" the start waits until that copy has ended.
  Process updated(exe, "--updated");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(updated.Wait(0), -1);
  CloseHandle(held);
  EXPECT_EQ(updated.Wait(20000), 0);
}

TEST(WindowsInstance, FoldersTheCodePageCannotNameGetMutexesOfTheirOwn) {
  vqtest::TempDir tmp;
  // Two sibling folders named in Chinese: the Western code page of this
  // prefix turns both names into "??".
  ASSERT_EQ(GetACP(), 1252u);
  const std::string a = tmp.path() + "/\xe4\xba\xa4\xe6\x98\x93";
  const std::string b = tmp.path() + "/\xe8\x82\xa1\xe7\xa5\xa8";
  std::string exe_a = InstallHelper(a, 8000);
  std::string exe_b = InstallHelper(b, 0);
  Process first(exe_a, "");
  ASSERT_TRUE(WaitFor([&] { return TakenIn(a); }, 20000));
  Process other(exe_b, "");
  EXPECT_EQ(other.Wait(20000), 0) << "a folder of its own was refused";
  EXPECT_NE(ArgsLine(a, "mutex"), ArgsLine(b, "mutex"));
  // Such a folder is named by its UTF-8 bytes; one the code page holds keeps
  // its narrow bytes (and so the name it always had).
  EXPECT_EQ(NarrowFolderOf(a).substr(NarrowFolderOf(a).size() - 6), "\xe4\xba\xa4\xe6\x98\x93");
  const std::string accented = tmp.path() + "/Trading \xc3\xa9t\xc3\xa9";
  fs::create_directories(PathFromUtf8(accented));
  const std::string narrow = NarrowFolderOf(accented);
  EXPECT_EQ(narrow.substr(narrow.size() - 11), "Trading \xe9t\xe9");
  EXPECT_EQ(first.Wait(20000), 0);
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

TEST(WindowsFiles, StateIntentsAndSettingsAreRenamedWrittenThrough) {
  vqtest::TempDir tmp;
  MoveRecorder moves;
  ASSERT_TRUE(moves.ok());
  vq::KeyStore ks;
  vq::Settings settings;
  vq::Bot bot(ks, settings);
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    ASSERT_TRUE(vq::SaveState(bot));
    ASSERT_TRUE(vq::SaveIntents(bot));
  }
  vq::SaveSettings(settings);
  // On the disk when the call returns, like the folder flush after a rename on Linux.
  const std::vector<DWORD> once{MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH};
  EXPECT_EQ(moves.FlagsOnto(L"vq_state.json"), once);
  EXPECT_EQ(moves.FlagsOnto(L"vq_intents.json"), once);
  EXPECT_EQ(moves.FlagsOnto(L"vq_settings.json"), once);
}

// A reader that has the state file open (as a virus scanner or a backup tool
// may) for a moment does not cost a save: the replace waits for it.
TEST(WindowsFiles, AFileOpenForAMomentIsStillReplaced) {
  vqtest::TempDir tmp;
  const std::string path = tmp / "vq_state.json";
  vqtest::WriteFile(path, "old");
  HANDLE reader = CreateFileW(vq::platform::PathFromUtf8(path).wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(reader);
  });
  const bool saved = vq::WriteFileAtomic(path, "new");
  release.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(vqtest::ReadFile(path), "new");
  EXPECT_FALSE(vqtest::FileExists(path + ".tmp"));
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
