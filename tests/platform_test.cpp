// Linux platform layer: instance lock across real processes, per-user sealing,
// the user directory's safety checks, and the programs it starts.
// Needs the helper programs hold_lock and record_args (tests/programs) built.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/instance.h"
#include "platform/platform.h"
#include "support/test_util.h"

// Checks the platform layer against the real system: actual child processes, lock files,
// permissions and environment variables. The fixture points the user directory at a temporary
// folder, so keys and locks are made there. Helper programs either talk over pipes, for the lock
// tests, or write down the arguments they were started with, for the tests of started programs.
// User directory, PATH, HOME, DISPLAY and the replaceable lock call belong to the whole process,
// so whatever a test changes has to be put back before the next one runs.
extern char** environ;

namespace fs = std::filesystem;
using namespace vq::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Drops the fraction of a millisecond, so lower bounds in the tests are set a little under the
// nominal wait.
long long MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A child process with its standard input and output on pipes.
struct Child {
  // Stays -1 while there is no child to wait for, which is what the destructor goes by.
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin
  int out = -1;  // read end of the child's stdout

  // One line of the child's output, without the line break; waits up to 5 s.
  std::string ReadLine() {
    // Reads one byte at a time so that nothing after the line break is taken out of the pipe and
    // lost to the next call.
    std::string line;
    char ch;
    while (true) {
      pollfd p{out, POLLIN, 0};
      // The limit starts afresh for each byte. The marker makes the caller's comparison fail with
      // a readable text instead of hanging the test.
      if (poll(&p, 1, 5000) <= 0) return line + "<timeout>";
      // The end of the output also ends the line, so a child that died gives whatever it had
      // written, possibly nothing.
      if (read(out, &ch, 1) != 1 || ch == '\n') return line;
      line += ch;
    }
  }
  void Send(const std::string& text) { ASSERT_EQ(write(in, text.data(), text.size()), (ssize_t)text.size()); }
  int Wait() {
    // Closing the input first lets a child that is still reading see the end of its input and
    // exit; otherwise the wait below could last forever.
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Keeps the destructor from waiting a second time. A waitpid on -1 would collect any other
    // child of this process.
    pid = -1;
    return status;
  }
  ~Child() {
    // Covers a test that leaves early through a failed ASSERT, so that no child is left behind.
    if (pid > 0) Wait();
  }
};

// Fills in c instead of returning a Child because ASSERT needs a function returning void. A failed
// ASSERT leaves only this function, so callers still check the child's first line.
void SpawnWithPipes(Child& c, std::vector<std::string> args) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. With a copy of its own input's
  // write end, the child would never see that input end.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates at 0 and 1 do not carry the close-on-exec flag, so these two stay open in the
  // child.
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&c.pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends. Holding on to the write end of the output would keep
  // ReadLine from ever seeing its end.
  close(to_child[0]);
  close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  ASSERT_EQ(rc, 0) << args[0];
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto t0 = Clock::now();
  while (MsSince(t0) < ms) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// A process that has exited but was not waited for stays in /proc as a zombie.
bool ProcessGone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

// Takes the text after the first key= up to the end of that line, or to the end of the record if
// no line break follows. A missing key gives an empty string.
std::string Field(const std::string& record, const std::string& key) {
  size_t at = record.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return record.substr(at, record.find('\n', at) - at);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link would report its own mode and not that of
  // its target.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not created; the code under test has to make it with the
    // right mode.
    user_dir = tmp / "user";
    SetUserDirectory(user_dir);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
  }
  void TearDown() override {
    // An empty name goes back to the default directory.
    SetUserDirectory("");
    setenv("PATH", old_path.c_str(), 1);
  }

  // Puts a copy of record_args called `name` first on PATH; it writes what it
  // was started with to `name`.args in the working directory.
  void FakeTool(const std::string& name) {
    std::string src = vqtest::BuiltProgram("record_args");
    ASSERT_TRUE(fs::exists(src)) << "build the record_args target first";
    fs::create_directories(tmp / "bin");
    fs::copy_file(src, tmp / ("bin/" + name), fs::copy_options::overwrite_existing);
    // The old PATH stays behind the new folder, so other programs are still found.
    setenv("PATH", (tmp / "bin" + ":" + old_path).c_str(), 1);
  }

  vqtest::TempDir tmp;
  std::string user_dir;
  std::string old_path;
};

// [SECTION] Instance lock ------------------------------------------------------

TEST_F(PlatformTest, InstanceLockIsExclusiveAcrossProcesses) {
  std::string holder = vqtest::BuiltProgram("hold_lock");
  ASSERT_TRUE(fs::exists(holder)) << "build the hold_lock target first";

  Child child;
  SpawnWithPipes(child, {holder, user_dir, "Velquor_123"});
  // Waiting for this line makes sure the other process has the lock before this one tries for it.
  ASSERT_EQ(child.ReadLine(), "locked");

  // Opening works although the lock is taken elsewhere; only TakeInstanceLock competes for it.
  int h = OpenInstanceLock("Velquor_123");
  ASSERT_GE(h, 0);
  // Not inherited by programs we start (the restarted build would hold it).
  EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(TakeInstanceLock(h, 0), LockResult::kHeldElsewhere);
  auto t0 = Clock::now();
  EXPECT_EQ(TakeInstanceLock(h, 200), LockResult::kHeldElsewhere);
  // The refusal must come after the full wait. The bound is 190 rather than 200 to allow for
  // rounding.
  EXPECT_GE(MsSince(t0), 190);

  // Another name is not blocked, and once we hold it another process is refused.
  int other = OpenInstanceLock("Velquor_456");
  ASSERT_GE(other, 0);
  EXPECT_EQ(TakeInstanceLock(other, 0), LockResult::kTaken);
  {
    Child second;
    SpawnWithPipes(second, {holder, user_dir, "Velquor_456"});
    EXPECT_EQ(second.ReadLine(), "refused");
  }

  // The holder exits 300 ms from now; a waiting take gets the lock then.
  child.Send("300\n");
  t0 = Clock::now();
  EXPECT_EQ(TakeInstanceLock(h, 5000), LockResult::kTaken);
  long long waited = MsSince(t0);
  // The lower bound shows that the lock was not given out while the holder was alive, the upper
  // one that the wait ends soon after the release and not at the 5000 ms limit.
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 3000);
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(ModeOf(user_dir), 0700u);
  EXPECT_EQ(ModeOf(user_dir + "/locks"), 0700u);
}

TEST_F(PlatformTest, InstanceLockSecondHandleInSameProcessAndBadNames) {
  int a = OpenInstanceLock("Velquor_7");
  int b = OpenInstanceLock("Velquor_7");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(TakeInstanceLock(a, 0), LockResult::kTaken);
  // The lock belongs to the opened handle and not to the process, so a second handle is refused
  // even here.
  EXPECT_EQ(TakeInstanceLock(b, 100), LockResult::kHeldElsewhere);
  EXPECT_TRUE(fs::is_regular_file(user_dir + "/locks/Velquor_7"));

  // Names become file names in the locks folder, so separators and double dots are refused. The
  // last name is built with its length because a plain literal would end at the zero byte.
  const std::vector<std::string> bad_names = {"", "a/b", "..", "x..y", "/tmp/abs", std::string("a\0b", 3)};
  for (const std::string& bad : bad_names) {
    EXPECT_EQ(OpenInstanceLock(bad), -1) << bad;
  }
  // A handle that was never opened is a failure, which callers can tell apart from a lock held
  // elsewhere.
  EXPECT_EQ(TakeInstanceLock(-1, 0), LockResult::kFailed);
}

// A lock call that fails the way flock does on a network home folder.
static int FlockWithoutLocks(int, int) {
  // flock reports a lock held by someone else as EWOULDBLOCK, so this value must not be taken for
  // one.
  errno = ENOLCK;
  return -1;
}

TEST_F(PlatformTest, OnlyALockHeldByAnotherProcessRefusesTheStart) {
  std::string holder = vqtest::BuiltProgram("hold_lock");
  ASSERT_TRUE(fs::exists(holder)) << "build the hold_lock target first";
  // The guard names its lock after the working directory (the temporary folder).
  const std::string name = vq::InstanceMutexName(fs::current_path().string()).substr(6);

  // No locks on this file system: the take fails outright, not as "held",
  // and the program runs unguarded, at once, with or without "--updated".
  SetInstanceFlockForTest(FlockWithoutLocks);
  int h = OpenInstanceLock("Velquor_9");
  ASSERT_GE(h, 0);
  EXPECT_EQ(TakeInstanceLock(h, 0), LockResult::kFailed);
  EXPECT_TRUE(vq::TakeInstanceGuard(false));
  auto t0 = Clock::now();
  // With true the guard may wait for a holder to go away. A failed lock call has no holder to wait
  // for, so it has to return at once.
  EXPECT_TRUE(vq::TakeInstanceGuard(true));
  EXPECT_LT(MsSince(t0), 1000);
  // The real lock call has to be back before the next part, which depends on a lock held by
  // another process.
  SetInstanceFlockForTest(nullptr);

  // Held by another process: refused.
  Child child;
  SpawnWithPipes(child, {holder, user_dir, name});
  ASSERT_EQ(child.ReadLine(), "locked");
  EXPECT_FALSE(vq::TakeInstanceGuard(false));
  // Once the holder is gone the same folder starts.
  child.Send("0\n");
  // The holder must have exited before the guard tries again, or the attempt could come before the
  // lock is released.
  child.Wait();
  EXPECT_TRUE(vq::TakeInstanceGuard(false));
}

// [SECTION] User directory ----------------------------------------------------

TEST_F(PlatformTest, DefaultUserDirectoryComesFromPasswdNotHome) {
  SetUserDirectory("");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // HOME is wrong only during the call, so a result built from it would show up in the comparison
  // below.
  setenv("HOME", "/nonexistent-home", 1);
  std::string dir = UserDirectory();
  setenv("HOME", saved.c_str(), 1);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  // A home of / is treated as empty, which gives /.velquor without a doubled slash.
  EXPECT_EQ(dir, (home == "/" ? std::string() : home) + "/.velquor");
}

TEST_F(PlatformTest, UnsafeUserDirectoryIsRefused) {
  fs::create_directories(tmp / "good");
  fs::permissions(tmp / "good", fs::perms::owner_all, fs::perm_options::replace);
  // The link's target is a proper folder with mode 0700, so being a link is the only reason left
  // to refuse it.
  fs::create_directory_symlink(tmp / "good", tmp / "link");
  fs::create_directories(tmp / "shared");
  fs::permissions(tmp / "shared", fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  fs::create_directories(tmp / "public");
  fs::permissions(tmp / "public", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
                  fs::perm_options::replace);
  std::vector<std::string> unsafe = {tmp / "link", tmp / "shared", tmp / "public", "relative/dir"};
  // Only root can give a folder to another owner, so this case is left out for ordinary users.
  if (geteuid() == 0) {
    fs::create_directories(tmp / "foreign");
    ASSERT_EQ(chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    unsafe.push_back(tmp / "foreign");
  }
  for (const auto& dir : unsafe) {
    SetUserDirectory(dir);
    std::string blob;
    EXPECT_EQ(OpenInstanceLock("Velquor_1"), -1) << dir;
    EXPECT_FALSE(ProtectForUser("secret", blob)) << dir;
  }
  // The link leads to this folder, so a key or locks folder here would mean that something was
  // written through it before the refusal.
  EXPECT_FALSE(fs::exists(tmp / "good/user.key"));
  EXPECT_FALSE(fs::exists(tmp / "good/locks"));

  // The same folder under its real name is fine.
  SetUserDirectory(tmp / "good");
  EXPECT_GE(OpenInstanceLock("Velquor_1"), 0);
}

// [SECTION] Per-user sealing --------------------------------------------------

TEST_F(PlatformTest, ProtectRoundTripsAndHidesThePlaintext) {
  std::string binary(300, '\0');
  // Multiplying by 7 runs through all 256 byte values within the 300 bytes, zero included, so text
  // handling that stops at a zero byte would be noticed.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const std::string secret = R"({"k":"key-id-1234","s":"c2VjcmV0LXNlZWQtb2YtMzItYnl0ZXMtZXhhY3RseSE="})";
  for (const std::string& plain : {std::string(), std::string("x"), secret, binary}) {
    std::string blob, back;
    ASSERT_TRUE(ProtectForUser(plain, blob));
    // Sealing adds a fixed 32 bytes, so even an empty text gives a 32-byte blob.
    EXPECT_EQ(blob.size(), plain.size() + 4 + 12 + 16);
    ASSERT_TRUE(UnprotectForUser(blob, back));
    EXPECT_EQ(back, plain);
  }

  std::string a, b;
  ASSERT_TRUE(ProtectForUser(secret, a));
  ASSERT_TRUE(ProtectForUser(secret, b));
  EXPECT_NE(a, b);  // a fresh nonce every time
  EXPECT_EQ(a.find("key-id-1234"), std::string::npos);
  EXPECT_EQ(a.find("c2VjcmV0"), std::string::npos);

  EXPECT_EQ(ModeOf(user_dir), 0700u);
  EXPECT_EQ(ModeOf(user_dir + "/user.key"), 0600u);
  EXPECT_EQ(fs::file_size(user_dir + "/user.key"), 32u);
  // The key must not turn up inside the blob it sealed.
  EXPECT_EQ(a.find(vqtest::ReadFile(user_dir + "/user.key")), std::string::npos);
  // Only the key itself is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(user_dir), fs::directory_iterator()), 1);
}

TEST_F(PlatformTest, ChangedTruncatedOrForeignBlobsFail) {
  std::string blob, out;
  ASSERT_TRUE(ProtectForUser("the api secret", blob));

  for (size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    // Flips one bit in each position in turn, so no byte of the blob, including those in front,
    // can change unnoticed.
    changed[i] ^= 0x01;
    EXPECT_FALSE(UnprotectForUser(changed, out)) << "byte " << i;
  }
  for (size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(UnprotectForUser(blob.substr(0, n), out)) << "length " << n;
  }
  EXPECT_FALSE(UnprotectForUser(blob + "x", out));
  // None of the failed attempts above may have left any plaintext in the output.
  EXPECT_TRUE(out.empty());

  // Another user directory has another key: the blob is foreign there, and
  // opening it does not make a key.
  SetUserDirectory(tmp / "other");
  EXPECT_FALSE(UnprotectForUser(blob, out));
  EXPECT_FALSE(fs::exists(tmp / "other/user.key"));
  std::string foreign;
  ASSERT_TRUE(ProtectForUser("the api secret", foreign));
  EXPECT_FALSE(UnprotectForUser(blob, out));

  SetUserDirectory(user_dir);
  EXPECT_FALSE(UnprotectForUser(foreign, out));
  // The blob opens again once its own directory is back, so the failures came from the key and not
  // from damage to the blob.
  ASSERT_TRUE(UnprotectForUser(blob, out));
  EXPECT_EQ(out, "the api secret");
}

TEST_F(PlatformTest, BadKeyFileIsRefused) {
  std::string blob, out;
  ASSERT_TRUE(ProtectForUser("payload", blob));
  const std::string key = user_dir + "/user.key";
  const std::string good = vqtest::ReadFile(key);

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  std::vector<Case> cases = {
      {"readable by others", [&] { chmod(key.c_str(), 0644); }},
      {"group readable", [&] { chmod(key.c_str(), 0640); }},
      {"too short", [&] { vqtest::WriteFile(key, good.substr(0, 31)); }},
      {"too long", [&] { vqtest::WriteFile(key, good + "x"); }},
      {"symbolic link", [&] {
         // The link's target has the right content and mode, so only the link itself can be the
         // reason for the refusal.
         vqtest::WriteFile(tmp / "elsewhere.key", good);
         chmod((tmp / "elsewhere.key").c_str(), 0600);
         fs::remove(key);
         fs::create_symlink(tmp / "elsewhere.key", key);
       }},
  };
  for (auto& c : cases) {
    // Removing the old entry clears the mode or link left by the case before; writing through a
    // leftover link would change its target instead.
    fs::remove(key);
    vqtest::WriteFile(key, good);
    chmod(key.c_str(), 0600);
    ASSERT_TRUE(UnprotectForUser(blob, out)) << c.what;
    c.spoil();
    std::string fresh;
    EXPECT_FALSE(UnprotectForUser(blob, out)) << c.what;
    // Sealing fails too, instead of making a new key, under which earlier blobs could no longer be
    // opened.
    EXPECT_FALSE(ProtectForUser("payload", fresh)) << c.what;
  }
}

TEST_F(PlatformTest, MachineIdSourceIsTheTrimmedFile) {
  std::string expected;
  // The first file with any text wins, so the second matters only when the first gives nothing. If
  // neither does, the expected value stays empty.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = vqtest::ReadFile(path);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!text.empty()) {
      expected = text;
      break;
    }
  }
  EXPECT_EQ(MachineIdSource(), expected);
}

// [SECTION] Programs and files ------------------------------------------------

TEST_F(PlatformTest, MoveReplaceReplacesTheTarget) {
  vqtest::WriteFile(tmp / "new.bin", "new build");
  vqtest::WriteFile(tmp / "app.bin", "old build");
  EXPECT_TRUE(MoveReplace(tmp / "new.bin", tmp / "app.bin"));
  EXPECT_EQ(vqtest::ReadFile(tmp / "app.bin"), "new build");
  EXPECT_FALSE(fs::exists(tmp / "new.bin"));
  // A failed move must leave the existing target as it was, which the next check confirms.
  EXPECT_FALSE(MoveReplace(tmp / "missing.bin", tmp / "app.bin"));
  EXPECT_EQ(vqtest::ReadFile(tmp / "app.bin"), "new build");
}

TEST_F(PlatformTest, StartUpdatedProcessRunsInTheExecutablesFolder) {
  std::string src = vqtest::BuiltProgram("record_args");
  ASSERT_TRUE(fs::exists(src)) << "build the record_args target first";
  // The space in the folder name shows that the path is passed on as one argument.
  fs::create_directories(tmp / "new build");
  fs::copy_file(src, tmp / "new build/velquor");

  // Absolute path, and a relative one (resolved against our working
  // directory, which is tmp, not against the child's).
  for (std::string path : {tmp / "new build/velquor", std::string("new build/velquor")}) {
    const std::string record_file = tmp / "new build/velquor.args";
    // Without this the second round would find the record of the first and pass without a new
    // start.
    fs::remove(record_file);
    ASSERT_TRUE(StartUpdatedProcess(path)) << path;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record_file); })) << path;
    std::string rec = vqtest::ReadFile(record_file);
    // The comparison starts at argc because the part before it holds the process id, which differs
    // each time. Even for the relative path the program sees its absolute one, with its own folder
    // as working directory.
    EXPECT_EQ(rec.substr(rec.find("argc=")), "argc=2\narg=" + tmp / "new build/velquor" +
                                                 "\narg=--updated\ncwd=" + tmp / "new build" + "\n");
    std::string pid = Field(rec, "pid");
    // A child nobody waited for would stay in /proc as a zombie, so its absence shows that the
    // starter collected it.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << "child " << pid << " was not reaped";
  }

  EXPECT_FALSE(StartUpdatedProcess(tmp / "new build/missing"));
  EXPECT_FALSE(StartUpdatedProcess(""));
}

TEST_F(PlatformTest, OpenUrlStartsTheOpenerOnlyForWebAddresses) {
  FakeTool("xdg-open");
  const std::string record_file = tmp / "xdg-open.args";
  // Besides other schemes, the list has an address without a host, one with a leading dash that a
  // program could read as an option, and one with a line break.
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "", "http://",
                          "-http://x", "mailto:a@b.c", "http://host/a\nb", "xdg-open"}) {
    EXPECT_FALSE(OpenUrl(url)) << url;
  }
  EXPECT_FALSE(fs::exists(record_file));

  // The address is full of characters a shell would act on. It must arrive as one unchanged
  // argument, and a file x in the working directory would show that a shell had run the touch.
  const std::string url = "https://127.0.0.1:27010/terms?a=1&b=$(touch x);'\"";
  ASSERT_TRUE(OpenUrl(url));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record_file); }));
  std::string rec = vqtest::ReadFile(record_file);
  EXPECT_EQ(rec.substr(rec.find("argc=")), "argc=2\narg=xdg-open\narg=" + url + "\ncwd=" + tmp.path() + "\n");
  std::string pid = Field(rec, "pid");
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << "opener " << pid << " was not reaped";
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST_F(PlatformTest, MessageBoxUsesXmessageOrStandardError) {
  const char* display = std::getenv("DISPLAY");
  std::string saved_display = display ? display : "";

  // No display: the text goes to standard error.
  unsetenv("DISPLAY");
  testing::internal::CaptureStderr();
  ShowMessageBox("Velquor is already open. Check the taskbar.", "Velquor");
  // Only the text is written, with a line break added; the caption is left out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velquor is already open. Check the taskbar.\n");

  // A display: xmessage gets caption and text as separate arguments.
  FakeTool("xmessage");
  setenv("DISPLAY", ":99", 1);
  testing::internal::CaptureStderr();
  ShowMessageBox("It's open; $(no shell)", "Velquor");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The record is read without waiting, so the call may return only once xmessage has done its
  // work.
  std::string rec = vqtest::ReadFile(tmp / "xmessage.args");
  EXPECT_EQ(rec.substr(rec.find("argc=")),
            "argc=7\narg=xmessage\narg=-center\narg=-title\narg=Velquor\narg=-buttons\narg=OK\n"
            "arg=It's open; $(no shell)\ncwd=" + tmp.path() + "\n");

  // DISPLAY is put back by hand because the fixture restores only the user directory and PATH.
  if (saved_display.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved_display.c_str(), 1);
  }
}

}  // namespace
