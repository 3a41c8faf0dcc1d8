// Self-update: the offer check against a loopback server playing the maker's
// service, the verified download, the install, the banner's countdown in real
// frames, and the whole hand-over between two real builds of the program.
//
// [SECTION] Helpers
// [SECTION] Digest and maintenance loop
// [SECTION] Offer check: the rejection table
// [SECTION] Install
// [SECTION] Banner
// [SECTION] Two real builds
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "platform/platform.h"
#include "store/ledger.h"
#include "store/settings.h"
#include "support/exchange_server.h"
#include "support/program_window.h"
#include "support/ui_fixture.h"
#include "update/base64.h"
#include "update/identity.h"
#include "update/updater.h"
#include "ui/window.h"

namespace fs = std::filesystem;
using namespace vqtest;
using Clock = std::chrono::steady_clock;

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

namespace {

// An offer as the service would send it, signed over `signed_message`
// (empty: the right message, "<build>|<sha256>").
std::string OfferJson(int build, const std::string& sha256, std::string signed_message = "") {
  if (signed_message.empty()) signed_message = std::to_string(build) + "|" + sha256;
  return vq::Json{{"build", build}, {"sha256", sha256}, {"sig", vqtest::DevMakerSign(signed_message)},
                  {"notes", "Faster fills."}}
      .dump();
}

// A loopback server playing the maker's service: the version offer and the
// download are set per case.
struct FakeMaker {
  LoopbackServer srv;
  std::mutex mu;
  std::string offer;
  int offer_status = 200;
  int download_status = 200;
  std::string payload;
  bool endless = false;  // the download never ends
  // When set, the version answer is `offer` followed by this many "n" and a
  // closing quote and brace (an offer whose last member is a long "notes"),
  // sent in pieces as it is made.
  size_t notes_padding = 0;

  FakeMaker() {
    srv.server.Get("/v1/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = offer_status;
      if (notes_padding == 0) {
        res.set_content(offer, "application/json");
        return;
      }
      const std::string head = offer;
      const size_t padding = notes_padding;
      res.set_content_provider(head.size() + padding + 2, "application/json",
                               [head, padding](size_t offset, size_t, httplib::DataSink& sink) {
                                 static const std::string filler(65536, 'n');
                                 if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                                 if (offset < head.size() + padding)
                                   return sink.write(filler.data(), std::min(filler.size(), head.size() + padding - offset));
                                 return sink.write("\"}", 2);
                               });
    });
    srv.server.Get("/v1/download", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = download_status;
      if (endless) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          static const std::string chunk(65536, 'x');
          if (offset > (size_t{1} << 30)) return false;  // a bound for the test itself
          return sink.write(chunk.data(), chunk.size());
        });
        return;
      }
      res.set_content(payload, "application/octet-stream");
    });
    srv.Start();
    vq::SetVendorBaseUrl(srv.url());
  }
  ~FakeMaker() { vq::SetVendorBaseUrl(""); }

  // Offers `bytes` as build `build`, correctly signed.
  void Release(int build, const std::string& bytes) {
    std::lock_guard<std::mutex> g(mu);
    payload = bytes;
    offer = OfferJson(build, vqtest::Sha256Hex(bytes));
  }
  size_t Downloads() {
    size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path == "/v1/download";
    return n;
  }
};

// The small button's label: the library logs it whole; on screen the
// descender of its "p" is trimmed to the button's height, so the drawn run is
// found by its start.
bool HasButton(const FrameCapture& f) {
  return f.log.find("Restart to update now") != std::string::npos;
}
const DrawnText* ButtonLabel(const FrameCapture& f) {
  return HasButton(f) ? f.FindContaining("Restart to u") : nullptr;
}

std::set<std::string> FolderNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Waits for a file a child process writes.
bool WaitForFile(const std::string& path, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FileExists(path);
}

// A program folder with a stand-in executable the updater works on.
struct UpdateFolder {
  std::string dir, exe;
  explicit UpdateFolder(const TempDir& tmp) : dir(tmp / "app"), exe(tmp / "app/velquor") {
    WriteFile(exe, "build 10 bytes");
    chmod(exe.c_str(), 0755);
    vq::SetUpdateExecutablePath(exe);
    vq::ResetUpdater();
  }
  ~UpdateFolder() {
    vq::SetUpdateExecutablePath("");
    vq::SetUpdateDownloadCap(vq::kUpdateDownloadCap);
    vq::ResetUpdater();
  }
};

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Digest and maintenance loop
//-----------------------------------------------------------------------------

TEST(UpdateFiles, DigestAcrossTheChunkEdgeAndCleanup) {
  TempDir tmp;
  for (auto [size, want] : std::vector<std::pair<size_t, std::string>>{
           {65536, "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
           {65537, "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
           {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    WriteFile(tmp / "f.bin", bytes);
    EXPECT_EQ(vq::FileSha256Hex(tmp / "f.bin"), want) << size;
  }
  EXPECT_EQ(vq::FileSha256Hex(tmp / "missing.bin"), "");

  UpdateFolder app(tmp);
  WriteFile(app.exe + ".old", "previous");
  WriteFile(app.exe + ".download", "partial");
  vq::CleanupUpdateFiles();
  EXPECT_EQ(FolderNames(app.dir), std::set<std::string>{"velquor"});
  vq::CleanupUpdateFiles();  // nothing to remove: no harm
  EXPECT_EQ(ReadFile(app.exe), "build 10 bytes");
}

TEST(UpdateFiles, TheExecutablePathStaysTheNameTheProgramStartedUnder) {
  // /proc/self/exe follows the file to its ".old" name once an install has
  // moved it; the updater's files are named after the program's own name.
  TempDir tmp;
  const std::string exe = tmp / "app/velquor";
  WriteFile(exe, ReadFile(BuiltProgram("exe_path")));
  chmod(exe.c_str(), 0755);
  int code = -1;
  const std::string out = RunCapture({exe}, {}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "start=" + exe + "\nafter move=" + exe + "\n");
  EXPECT_TRUE(FileExists(exe + ".old"));
}

namespace {
std::atomic<double> g_now{1765731234.0};
double TestNow() { return g_now.load(); }
}  // namespace

TEST(UpdateFiles, MaintenanceChecksAtOnceThenEvery600Seconds) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  maker.offer_status = 503;  // the service not answering properly: silent, asked again later
  g_now = 1765731234.0;
  vq::SetWallClock(TestNow);
  std::atomic<bool> stop{false};
  std::thread loop([&] { vq::MaintenanceLoop(&stop); });
  auto wait_for = [&](size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (maker.srv.request_count() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return maker.srv.request_count();
  };
  EXPECT_EQ(wait_for(1), 1u);
  // The loop takes its next due time from the clock once the check has
  // returned: let it (a slow sanitizer build can still be inside the check
  // when its request has arrived) before the clock moves.
  for (int i = 0; i < 500 && vq::GetUpdateStatus().busy; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_now = g_now + 599;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(maker.srv.request_count(), 1u);
  g_now = g_now + 1;
  EXPECT_EQ(wait_for(2), 2u);
  stop = true;
  loop.join();
  vq::SetWallClock(nullptr);
  const auto st = vq::GetUpdateStatus();
  EXPECT_FALSE(st.busy);
  EXPECT_EQ(st.status_text, "");
  EXPECT_EQ(st.offered_build, 0);
}

//-----------------------------------------------------------------------------
// [SECTION] Offer check: the rejection table
//-----------------------------------------------------------------------------

TEST(UpdateCheck, SignedNewerBuildIsDownloadedAndVerified) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  const std::string bytes(200000, 'n');
  maker.Release(11, bytes);
  vq::CheckForUpdate();
  auto st = vq::GetUpdateStatus();
  EXPECT_TRUE(st.ready);
  EXPECT_FALSE(st.busy);
  EXPECT_EQ(st.own_build, 10);
  EXPECT_EQ(st.offered_build, 11);
  EXPECT_EQ(st.notes, "Faster fills.");
  EXPECT_EQ(st.status_text, "Update ready (build 11).");
  EXPECT_EQ(ReadFile(app.exe + ".download"), bytes);
  // The query names the product and this machine; no user agent is set by us.
  auto reqs = maker.srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/version?p=velquor&m=" + vq::ComputeMachineId());
  EXPECT_EQ(reqs[1].target, "/v1/download?p=velquor&m=" + vq::ComputeMachineId());
  EXPECT_EQ(reqs[0].headers.count("User-Agent"), 0u);
  EXPECT_EQ(reqs[1].headers.count("User-Agent"), 0u);

  // While an update is ready, further checks return at once.
  vq::CheckForUpdate();
  EXPECT_EQ(maker.srv.request_count(), 2u);
}

TEST(UpdateCheck, RejectionTable) {
  const std::string bytes = "the new build, as the maker built it";
  const std::string sha = vqtest::Sha256Hex(bytes);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kSignature = "An update was offered but its signature didn't check out - ignored.";
  const std::string kFailed = "Update download failed - will try again later.";
  const std::string kDamaged = "Update download was damaged - will try again later.";
  // A valid offer up to its last member, "notes", whose text the service pads.
  const std::string long_offer =
      R"({"build":11,"sha256":")" + sha + R"(","sig":")" + vqtest::DevMakerSign("11|" + sha) + R"(","notes":")";

  struct Case {
    std::string name;
    std::string offer;          // the version answer's body
    std::function<void(FakeMaker&, UpdateFolder&)> setup;  // may be empty
    std::string status_text;    // recorded text ("" silent)
    int offered_build;
    bool downloads;             // the download was asked for
    bool ready = false;
  };
  const std::vector<Case> cases = {
      {"build equal to ours", OfferJson(10, sha), nullptr, "", 10, false},
      {"older build", OfferJson(9, sha), nullptr, "", 9, false},
      {"digest of 63 characters", OfferJson(11, sha.substr(0, 63)), nullptr, "", 11, false},
      {"digest of 65 characters", OfferJson(11, sha + "0"), nullptr, "", 11, false},
      {"signature over build 11 offered as 12", OfferJson(12, sha, "11|" + sha), nullptr, kSignature, 12, false},
      {"signature over the message with a terminator", OfferJson(11, sha, "11|" + sha + std::string(1, '\0')),
       nullptr, kSignature, 11, false},
      {"signature over the message with a line break", OfferJson(11, sha, "11|" + sha + "\n"), nullptr,
       kSignature, 11, false},
      {"upper-case digest, validly signed", OfferJson(11, upper), nullptr, kDamaged, 11, true},
      {"served bytes differ from the digest", OfferJson(11, sha),
       [](FakeMaker& m, UpdateFolder&) { m.payload = "something else entirely"; }, kDamaged, 11, true},
      {"download file cannot be created", OfferJson(11, sha),
       [](FakeMaker&, UpdateFolder& a) { WriteFile(a.exe + ".download/inside", "x"); }, 
       "Couldn't save the update (folder is read-only?).", 11, false},
      {"status 500 on the download", OfferJson(11, sha),
       [](FakeMaker& m, UpdateFolder&) { m.download_status = 500; }, kFailed, 11, true},
      {"answer past the size cap", OfferJson(11, sha),
       [](FakeMaker& m, UpdateFolder&) {
         m.endless = true;
         vq::SetUpdateDownloadCap(1 << 20);
       },
       kFailed, 11, true},
      {"not JSON", "<html>busy</html>", nullptr, "", 0, false},
      {"JSON but not an object", "[11]", nullptr, "", 0, false},
      {"build as text", R"({"build":"11","sha256":")" + sha + R"(","sig":"","notes":""})", nullptr, "", 0, false},
      {"notes as a number", R"({"build":11,"sha256":")" + sha + R"(","sig":"","notes":5})", nullptr, "", 0, false},
      {"digest as a number", R"({"build":11,"sha256":5})", nullptr, "", 0, false},
      {"build past 32 bits", R"({"build":4294967307,"sha256":")" + sha + R"("})", nullptr, "", 0, false},
      {"no release (all defaults)", "{}", nullptr, "", 0, false},
      {"version answer 404", OfferJson(11, sha),
       [](FakeMaker& m, UpdateFolder&) { m.offer_status = 404; }, "", 0, false},
      {"service not answering", OfferJson(11, sha), [](FakeMaker& m, UpdateFolder&) { m.srv.Stop(); }, "", 0,
       false},
      {"version answer past 1 MiB", long_offer,
       [&](FakeMaker& m, UpdateFolder&) { m.notes_padding = vq::kVersionAnswerCap - long_offer.size() - 1; }, "",
       0, false},
      {"version answer of 1 MiB", long_offer,
       [&](FakeMaker& m, UpdateFolder&) { m.notes_padding = vq::kVersionAnswerCap - long_offer.size() - 2; },
       "Update ready (build 11).", 11, true, true},
      {"a fraction is dropped from the build", 
       vq::Json{{"build", 11.75}, {"sha256", sha}, {"sig", vqtest::DevMakerSign("11|" + sha)}, {"notes", ""}}.dump(), nullptr,
       "Update ready (build 11).", 11, true, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    UpdateFolder app(tmp);
    FakeMaker maker;
    maker.payload = bytes;
    maker.offer = c.offer;
    if (c.setup) c.setup(maker, app);
    vq::CheckForUpdate();
    const auto st = vq::GetUpdateStatus();
    EXPECT_EQ(st.status_text, c.status_text);
    EXPECT_EQ(st.offered_build, c.offered_build);
    EXPECT_EQ(st.ready, c.ready);
    EXPECT_FALSE(st.busy);
    if (c.offered_build == 10) {
      EXPECT_EQ(st.notes, "Faster fills.");
    }
    EXPECT_EQ(maker.Downloads(), c.downloads ? 1u : 0u);
    // Nothing is left behind but what the case itself put there.
    std::set<std::string> want{"velquor"};
    if (c.ready) want.insert("velquor.download");
    if (c.name == "download file cannot be created") want.insert("velquor.download");
    EXPECT_EQ(FolderNames(app.dir), want);
    EXPECT_EQ(ReadFile(app.exe), "build 10 bytes");
  }
}

TEST(UpdateCheck, NeverWritesThroughALinkPlantedAtTheDownloadName) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  WriteFile(tmp / "victim.txt", "precious");
  ASSERT_EQ(symlink((tmp / "victim.txt").c_str(), (app.exe + ".download").c_str()), 0);
  maker.Release(11, "new bytes");
  vq::CheckForUpdate();
  EXPECT_TRUE(vq::GetUpdateStatus().ready);
  EXPECT_EQ(ReadFile(tmp / "victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(app.exe + ".download"));
  EXPECT_EQ(ReadFile(app.exe + ".download"), "new bytes");
}

namespace {
std::mutex g_synced_mu;
std::vector<std::string> g_synced;  // what the flushes were asked for, by name
std::atomic<bool> g_sync_fails{false};
int RecordingFsync(int fd) {
  std::error_code ec;
  std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  {
    std::lock_guard<std::mutex> g(g_synced_mu);
    g_synced.push_back(name);
  }
  if (g_sync_fails) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}
}  // namespace

TEST(UpdateCheck, TheDownloadIsOnTheDiskBeforeItCountsAsReady) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  maker.Release(11, "new bytes");
  g_synced.clear();
  g_sync_fails = false;
  vq::platform::SetFsyncForTest(RecordingFsync);
  vq::CheckForUpdate();
  EXPECT_TRUE(vq::GetUpdateStatus().ready);
  {
    std::lock_guard<std::mutex> g(g_synced_mu);
    EXPECT_NE(std::find(g_synced.begin(), g_synced.end(), app.exe + ".download"), g_synced.end());
  }

  // A flush the disk refuses (full, failing) is a failed download.
  vq::ResetUpdater();
  g_sync_fails = true;
  vq::CheckForUpdate();
  vq::platform::SetFsyncForTest(nullptr);
  const auto st = vq::GetUpdateStatus();
  EXPECT_FALSE(st.ready);
  EXPECT_EQ(st.status_text, "Update download failed - will try again later.");
  EXPECT_EQ(FolderNames(app.dir), std::set<std::string>{"velquor"});
}

//-----------------------------------------------------------------------------
// [SECTION] Install
//-----------------------------------------------------------------------------

TEST(UpdateInstall, SwapsTheFilesAndStartsTheNewBuildWithTheFlag) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  // The "new build" records how it was started.
  const std::string recorder = ReadFile(BuiltProgram("record_args"));
  maker.Release(11, recorder);
  vq::CheckForUpdate();
  ASSERT_TRUE(vq::GetUpdateStatus().ready);
  EXPECT_EQ(FileMode(app.exe + ".download") & 0111, 0u);  // not runnable until installed

  ASSERT_TRUE(vq::InstallUpdate());
  EXPECT_EQ(ReadFile(app.exe), recorder);
  EXPECT_EQ(ReadFile(app.exe + ".old"), "build 10 bytes");
  EXPECT_EQ(FileMode(app.exe), 0755u);
  ASSERT_TRUE(WaitForFile(app.exe + ".args", 10000));
  std::string args = ReadFile(app.exe + ".args");
  EXPECT_NE(args.find("argc=2\narg=" + app.exe + "\narg=--updated\ncwd=" + app.dir + "\n"), std::string::npos)
      << args;
}

TEST(UpdateInstall, InPlaceTheProcessItselfBecomesTheNewBuildWithItsOptions) {
  TempDir tmp;
  UpdateFolder app(tmp);
  FakeMaker maker;
  const std::string recorder = ReadFile(BuiltProgram("record_args"));
  maker.Release(11, recorder);
  vq::SetRestartInPlace({"--headless", "--record"});
  vq::CheckForUpdate();
  ASSERT_TRUE(vq::GetUpdateStatus().ready);
  ASSERT_TRUE(vq::InstallUpdate(/*headless=*/true));
  EXPECT_TRUE(vq::UpdateRestartPending());
  EXPECT_EQ(ReadFile(app.exe), recorder);
  EXPECT_EQ(ReadFile(app.exe + ".old"), "build 10 bytes");
  // Nothing was started: the process does it itself once it has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(FileExists(app.exe + ".args"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vq::RestartIntoUpdate();
    _exit(3);  // not replaced
  }
  int code = -1;
  ASSERT_TRUE(WaitExit(child, 10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(app.exe + ".args"), "pid=" + std::to_string(child) + "\nargc=4\narg=" + app.exe +
                                             "\narg=--updated\narg=--headless\narg=--record\ncwd=" + app.dir + "\n");

  // A download that is no program is found out before the program stops:
  // the previous build goes back and nothing is pending.
  vq::ResetUpdater();
  fs::remove(app.exe + ".old");
  WriteFile(app.exe, "build 10 bytes");
  maker.Release(11, "not a program");
  vq::SetRestartInPlace({"--headless"});
  vq::CheckForUpdate();
  ASSERT_TRUE(vq::GetUpdateStatus().ready);
  EXPECT_FALSE(vq::InstallUpdate(/*headless=*/true));
  EXPECT_FALSE(vq::UpdateRestartPending());
  EXPECT_EQ(vq::GetUpdateStatus().status_text, "Couldn't start the new build - will try again later.");
  EXPECT_EQ(ReadFile(app.exe), "build 10 bytes");
  EXPECT_FALSE(FileExists(app.exe + ".old"));
}

TEST(UpdateInstall, FailuresLeaveTheOldBuildRunnable) {
  const std::string kDamaged = "Update download was damaged - will try again later.";
  struct Case {
    std::string name;
    std::function<void(UpdateFolder&)> damage;
    std::string status_text;
    std::string exe_bytes;         // "" : the file is absent
    std::set<std::string> folder;  // what the program folder holds afterwards
  };
  const std::vector<Case> cases = {
      // Checked before anything is moved.
      {"the download was changed after it was verified",
       [](UpdateFolder& a) { WriteFile(a.exe + ".download", "not a progran"); }, kDamaged, "build 10 bytes",
       {"velquor"}},
      {"the download is gone", [](UpdateFolder& a) { fs::remove(a.exe + ".download"); }, kDamaged,
       "build 10 bytes", {"velquor"}},
      {"the download's mode cannot be set", [](UpdateFolder& a) { fs::remove(a.exe); },
       "Couldn't install the update.", "", {"velquor.download"}},
      // A directory at the ".old" name: the running file cannot go there.
      {"the executable cannot be moved aside", [](UpdateFolder& a) { WriteFile(a.exe + ".old/inside", "x"); },
       "Couldn't install the update (file in use).", "build 10 bytes",
       {"velquor", "velquor.old", "velquor.download"}},
      // Moved into place, but no process can be made of it: the old build
      // goes back, so the next start runs it.
      {"the new build cannot be started", nullptr, "Couldn't start the new build - will try again later.",
       "build 10 bytes", {"velquor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    UpdateFolder app(tmp);
    FakeMaker maker;
    maker.Release(11, "not a program");
    vq::CheckForUpdate();
    ASSERT_TRUE(vq::GetUpdateStatus().ready);
    if (c.damage) c.damage(app);
    EXPECT_FALSE(vq::InstallUpdate());
    auto st = vq::GetUpdateStatus();
    EXPECT_EQ(st.status_text, c.status_text);
    EXPECT_FALSE(st.ready);
    EXPECT_EQ(FileExists(app.exe) ? ReadFile(app.exe) : "", c.exe_bytes);
    if (!c.exe_bytes.empty()) {
      EXPECT_EQ(FileMode(app.exe), 0755u);
    }
    EXPECT_EQ(FolderNames(app.dir), c.folder);
    // The next check downloads the update again.
    vq::CheckForUpdate();
    EXPECT_TRUE(vq::GetUpdateStatus().ready);
    EXPECT_EQ(ReadFile(app.exe + ".download"), "not a program");
  }
  // Nothing downloaded: nothing to install.
  TempDir tmp;
  UpdateFolder app(tmp);
  EXPECT_FALSE(vq::InstallUpdate());
  EXPECT_EQ(FolderNames(app.dir), std::set<std::string>{"velquor"});
}

//-----------------------------------------------------------------------------
// [SECTION] Banner
//-----------------------------------------------------------------------------

namespace {

vq::Bet OpenBet(const std::string& mode) {
  vq::Bet b;
  b.engine = "FAVORITES";
  b.mode = mode;
  b.title = "Game";
  b.pick = "Home";
  b.price = 0.9;
  b.filled = 10;
  b.cost = 9;
  b.ts = kUiT0 - 60;
  b.end = kUiT0 + 86400;
  return b;
}

struct BannerTest : UiBotFixture {
  std::unique_ptr<UpdateFolder> app;
  std::unique_ptr<FakeMaker> maker;

  // An update of build 11 ready to install: the record_args program, or any
  // bytes given.
  void Ready(const std::string& bytes = "") {
    app = std::make_unique<UpdateFolder>(tmp);
    maker = std::make_unique<FakeMaker>();
    maker->Release(11, bytes.empty() ? ReadFile(BuiltProgram("record_args")) : bytes);
    vq::CheckForUpdate();
    ASSERT_TRUE(vq::GetUpdateStatus().ready);
    vq::ClearWindowCloseRequest();
  }
  void TearDown() override {
    maker.reset();
    app.reset();
    vq::ClearWindowCloseRequest();
    UiBotFixture::TearDown();
  }
  bool Installed() { return FileExists(app->exe + ".old"); }
  // A frame `dt` seconds later.
  FrameCapture After(double dt) {
    g_ui_now = g_ui_now + dt;
    return ui->Frame(vq::DrawFrame);
  }
};

}  // namespace

TEST_F(BannerTest, OpenBetsOfTheShownModeHoldTheInstallBack) {
  Ready();
  bot->bets["a"] = OpenBet("paper");
  bot->bets["live-1"] = OpenBet("live");  // live bets do not count while the mode is paper
  bot->bets["live-2"] = OpenBet("live");
  auto f = Show();
  EXPECT_TRUE(f.Has("Update (build 11) ready - installs automatically when your 1 open bet settles.")) << f.Dump();
  EXPECT_TRUE(HasButton(f));
  bot->bets["b"] = OpenBet("paper");
  f = Show();
  EXPECT_TRUE(f.Has("Update (build 11) ready - installs automatically when your 2 open bets settle.")) << f.Dump();
  for (int i = 0; i < 10; ++i) f = After(10);  // 100 s with bets open: no countdown
  EXPECT_FALSE(Installed());
  EXPECT_FALSE(vq::WindowCloseRequested());

  // From the frame in which the last open bet settles (frames every 0.1 s, the
  // snapshot twice a second): 30 s, then one install.
  bot->bets["a"].result = "WIN";
  bot->bets["b"].result = "LOSS";
  for (int i = 0; i < 8 && !f.FindContaining("Updating"); ++i) f = After(0.1);
  EXPECT_TRUE(f.Has("Updating to build 11 in 30 s...")) << f.Dump();
  f = After(29);
  EXPECT_TRUE(f.Has("Updating to build 11 in 1 s...")) << f.Dump();
  EXPECT_FALSE(Installed());
  f = After(1);
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(vq::WindowCloseRequested());
  EXPECT_EQ(f.FindContaining("build 11"), nullptr) << "no banner text in the installing frame";
  ASSERT_TRUE(WaitForFile(app->exe + ".args", 10000));
  // Later frames never install again.
  f = After(5);
  EXPECT_TRUE(f.Has("A new version (build 11) is ready."));
  EXPECT_EQ(ReadFile(app->exe + ".old"), "build 10 bytes");
}

TEST_F(BannerTest, LiveModeCountsLiveBetsAndParlays) {
  Ready();
  GoLive();
  bot->bets["live-1"] = OpenBet("live");
  bot->bets["paper-1"] = OpenBet("paper");
  vq::Parlay p;
  p.filled = 5;
  p.cost = 4;
  p.legs.resize(2);
  bot->parlays["p1"] = p;
  auto f = Show();
  EXPECT_TRUE(f.Has("Update (build 11) ready - installs automatically when your 2 open bets settle.")) << f.Dump();
}

TEST_F(BannerTest, AFailedStartClearsTheBannerUntilTheNextDownload) {
  // The new build cannot start: the old one is back in place and the banner
  // goes until a later check has downloaded the update again; then it says
  // the update is ready, and only the button installs it.
  Ready("not a program");
  auto f = Show();
  EXPECT_TRUE(f.Has("Updating to build 11 in 30 s...")) << f.Dump();
  f = After(30);
  EXPECT_FALSE(vq::WindowCloseRequested());
  EXPECT_EQ(ReadFile(app->exe), "build 10 bytes");
  f = After(1);
  EXPECT_EQ(f.FindContaining("build 11"), nullptr) << f.Dump();
  EXPECT_FALSE(HasButton(f));
  vq::CheckForUpdate();
  f = After(1);
  EXPECT_TRUE(f.Has("A new version (build 11) is ready.")) << f.Dump();
  EXPECT_TRUE(HasButton(f));
  f = After(60);
  EXPECT_EQ(ReadFile(app->exe), "build 10 bytes");
  EXPECT_FALSE(FileExists(app->exe + ".old"));
}

TEST_F(BannerTest, AFailedMoveClearsTheBanner) {
  Ready();
  WriteFile(app->exe + ".old/inside", "x");  // the running file cannot be moved aside
  Show();
  After(30);
  auto f = After(1);
  EXPECT_EQ(vq::GetUpdateStatus().status_text, "Couldn't install the update (file in use).");
  EXPECT_EQ(f.FindContaining("build 11"), nullptr) << f.Dump();
  EXPECT_FALSE(HasButton(f));
}

TEST_F(BannerTest, TheButtonInstallsAtOnceEvenWithBetsOpen) {
  Ready();
  bot->bets["a"] = OpenBet("paper");
  auto f = Show();
  const DrawnText* button = ButtonLabel(f);
  ASSERT_NE(button, nullptr) << f.Dump();
  EXPECT_FALSE(Installed());
  ClickText(*button);
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(vq::WindowCloseRequested());
  EXPECT_TRUE(WaitForFile(app->exe + ".args", 10000));
}

//-----------------------------------------------------------------------------
// [SECTION] Two real builds
//-----------------------------------------------------------------------------

namespace {

constexpr int kNextBuild = VELQUOR_NEXT_BUILD;

// Runs `fn` with the working directory set to `folder` (the program's own
// helpers write to the relative folder "data").
void InFolder(const std::string& folder, const std::function<void()>& fn) {
  std::string old = fs::current_path().string();
  fs::current_path(folder);
  fn();
  fs::current_path(old);
}

// The maker's service on the address a sandbox build asks (its configured
// vendor URL), offering the next build signed with the development keys.
struct RealMaker {
  pid_t pid = -1;
  std::string dir;
  bool Start(const TempDir& tmp) {
    dir = tmp / "maker";
    const std::string src = VELQUOR_SOURCE_DIR;
    int code = -1;
    RunCapture({BuiltProgram("velquor-vendor"), "sign-build", std::to_string(kNextBuild),
                BuiltProgram("velquor_next_build"), "--keys", src + "/maker/devkeys", "--data", dir + "/data",
                "--platform", "linux", "--notes", "The next build.", "--allow-development-keys"},
               {}, &code);
    if (code != 0) return false;
    SpawnOptions opt;
    opt.stdout_path = dir + "/out.txt";
    opt.stderr_path = dir + "/err.txt";
    const std::string url = vq::config::kVendorUrl;
    const std::string listen = url.substr(url.find("//") + 2);
    // A refused fixed port is tried again for up to 75 s.
    return SpawnListening({BuiltProgram("velquor-vendor"), "--listen", listen, "--keys", src + "/maker/devkeys",
                           "--data", dir + "/data", "--rules", src + "/maker/rules/sandbox_rules.json"},
                          opt, [&] { return ReadFile(dir + "/out.txt").find("listening on") != std::string::npos; },
                          std::chrono::seconds(10), std::chrono::seconds(75), pid);
  }
  ~RealMaker() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (!WaitExit(pid, 5000, nullptr)) {
        kill(pid, SIGKILL);
        WaitExit(pid, 5000, nullptr);
      }
    }
  }
};

std::vector<std::string> CmdLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      parts.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

// Waits until process `pid` runs `exe` as the build whose bytes hash to
// `sha`, started with exactly {exe, "--updated"}: the running copy replaced by
// the update in the same process. False at the time-out or when it ended.
bool WaitForReplacement(pid_t pid, const std::string& exe, const std::string& sha, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (WaitExit(pid, 0, nullptr)) return false;
    if (CmdLine(pid) == std::vector<std::string>{exe, "--updated"} &&
        vqtest::Sha256Hex(ReadFile("/proc/" + std::to_string(pid) + "/exe")) == sha)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

std::string Link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Settings with the terms accepted, written by the program's own code.
void AcceptTerms(const std::string& folder) {
  InFolder(folder, [] {
    vq::Settings s;
    s.accepted = true;
    vq::SaveSettings(s);
  });
}

struct UpdateProgram : ::testing::Test {
  TempDir tmp;
  Xvfb x;
  RealMaker maker;
  std::string folder;
  void SetUp() override {
    NORMAL_BUILD_ONLY();
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(maker.Start(tmp)) << ReadFile(tmp / "maker/err.txt");
    folder = MakeProgramFolder(tmp, "app");
    AcceptTerms(folder);
  }
};

}  // namespace

TEST_F(UpdateProgram, ANewerSignedBuildTakesOverOnceNoBetIsOpen) {
  const std::string exe = folder + "/velquor";
  const std::string old_bytes = ReadFile(exe);
  const std::string next_bytes = ReadFile(BuiltProgram("velquor_next_build"));
  pid_t first = StartVelquor(folder, x.display(), {}, tmp / "first.err");
  ASSERT_TRUE(WaitForWindows(x.display(), 1)) << ReadFile(tmp / "first.err");

  // The check at start, the download, the 30 s countdown, the install, the
  // clean stop: then the same process goes on as the new build.
  ASSERT_TRUE(WaitForReplacement(first, exe, vqtest::Sha256Hex(next_bytes), 120000)) << ReadFile(tmp / "first.err");
  const std::string state_at_exit = ReadFile(folder + "/data/vq_state.json");
  EXPECT_FALSE(state_at_exit.empty());
  const pid_t next = first;
  // Digests, not bytes: a failure message must not print two executables.
  EXPECT_EQ(vqtest::Sha256Hex(ReadFile(exe)), vqtest::Sha256Hex(next_bytes));
  EXPECT_EQ(vqtest::Sha256Hex(ReadFile(exe + ".old")), vqtest::Sha256Hex(old_bytes));
  EXPECT_EQ(Link("/proc/" + std::to_string(next) + "/cwd"), folder);
  // The running image is the signed build 11.
  EXPECT_EQ(vqtest::Sha256Hex(ReadFile("/proc/" + std::to_string(next) + "/exe")), vqtest::Sha256Hex(next_bytes));
  // The process keeps its error output as the new build.
  ASSERT_TRUE(WaitForWindows(x.display(), 1, 60000))
      << "updated build alive: " << (::kill(next, 0) == 0) << "\n" << ReadFile(tmp / "first.err");

  // It holds the single-instance guard: another start is refused.
  pid_t third = StartVelquor(folder, "", {}, tmp / "third.err");
  EXPECT_EQ(ExitCode(third, 20000), 0);
  EXPECT_EQ(ReadFile(tmp / "third.err"), "Velquor is already open. Check the taskbar.\n");

  // Build 11 is not offered anything newer: once the service has answered its
  // check at start (the second version request), no download follows.
  auto requests = [&](const std::string& what) {
    const std::string log = ReadFile(tmp / "maker/err.txt");
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const auto ceiling = Clock::now() + std::chrono::seconds(60);
  while (requests("GET /v1/version ") < 2 && Clock::now() < ceiling)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(requests("GET /v1/version "), 2u) << ReadFile(tmp / "maker/err.txt");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a download would be asked for at once
  EXPECT_EQ(requests("GET /v1/download "), 1u) << ReadFile(tmp / "maker/err.txt");
  EXPECT_FALSE(FileExists(exe + ".download"));

  // It loaded the state the old build wrote, and writes it back unchanged.
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(next, 30000), 0);
  EXPECT_EQ(ReadFile(folder + "/data/vq_state.json"), state_at_exit);

  // The next start removes the previous build.
  pid_t again = StartVelquor(folder, x.display(), {}, tmp / "again.err");
  ASSERT_TRUE(WaitForWindows(x.display(), 1));
  EXPECT_FALSE(FileExists(exe + ".old"));  // removed before the window opened
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(again, 30000), 0);
  EXPECT_EQ(FolderNames(folder), (std::set<std::string>{"data", "velquor"}));
}

TEST_F(UpdateProgram, AnOpenBetHoldsTheUpdateUntilTheButtonIsClicked) {
  const std::string exe = folder + "/velquor";
  // One open paper bet in the state file, written by the program's own code.
  InFolder(folder, [] {
    vq::KeyStore ks;
    vq::Settings s;
    s.accepted = true;
    vq::Bot bot(ks, s);
    vq::Bet b = OpenBet("paper");
    b.ts = vq::WallNow() - 60;
    b.end = vq::WallNow() + 86400;
    bot.bets["nba-game-open"] = b;
    bot.paper_cash = 491;
    std::lock_guard<std::mutex> g(bot.state_lock);
    vq::SaveState(bot);
  });

  // Where the button sits with the singular text, from a real frame of the
  // same layout.
  ImVec2 button;
  {
    UiHarness ui;
    vq::ResetUiState();
    {
      std::lock_guard<std::mutex> g(vq::updater.lock);
      vq::updater.ready = true;
      vq::updater.offered_build = kNextBuild;
      vq::updater.download_path = tmp / "nothing";
    }
    vq::shown_snapshot.engines["FAVORITES"].open = 1;
    auto f = ui.Frame(vq::DrawFrame);
    vq::ResetUiState();
    vq::ResetUpdater();
    ASSERT_TRUE(f.Has("Update (build 11) ready - installs automatically when your 1 open bet settles."))
        << f.Dump();
    const DrawnText* label = ButtonLabel(f);
    ASSERT_NE(label, nullptr);
    button = ImVec2(label->pos.x + 20, label->pos.y + label->size / 2);
  }

  pid_t first = StartVelquor(folder, x.display(), {}, tmp / "first.err");
  ASSERT_TRUE(WaitForWindows(x.display(), 1)) << ReadFile(tmp / "first.err");
  const std::string next_sha = vqtest::Sha256Hex(ReadFile(BuiltProgram("velquor_next_build")));
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (vq::FileSha256Hex(exe + ".download") != next_sha && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(vq::FileSha256Hex(exe + ".download"), next_sha);

  // Longer than the countdown: the open bet holds the install back.
  std::this_thread::sleep_for(std::chrono::seconds(35));
  EXPECT_FALSE(FileExists(exe + ".old"));
  EXPECT_FALSE(WaitExit(first, 0, nullptr));

  // The button installs at once.
  ASSERT_TRUE(XdoTool(x.display(), {"mousemove", std::to_string(static_cast<int>(button.x)),
                                    std::to_string(static_cast<int>(button.y)), "sleep", "0.3", "click", "1",
                                    "sleep", "0.3", "mousemove", "700", "900"}));
  ASSERT_TRUE(WaitForReplacement(first, exe, next_sha, 30000))
      << ReadFile(tmp / "first.err") << "\nfiles: " << ::testing::PrintToString(FolderNames(folder));
  const pid_t next = first;
  EXPECT_EQ(vqtest::Sha256Hex(ReadFile(exe)), next_sha);
  // The process keeps its error output as the new build.
  ASSERT_TRUE(WaitForWindows(x.display(), 1, 60000))
      << "updated build alive: " << (::kill(next, 0) == 0) << "\n" << ReadFile(tmp / "first.err");
  CloseWindows(x.display());
  EXPECT_EQ(ExitCode(next, 30000), 0);
  // The bet came across with the state file.
  EXPECT_NE(ReadFile(folder + "/data/vq_state.json").find("nba-game-open"), std::string::npos);
}
