// Activity log: line format in local time, the bounded tail, trimming of the
// file at start-up and while running, and appends from several threads at once.
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/bot.h"
#include "base/clock.h"
#include "store/activity_log.h"
#include "platform/platform.h"
#include "support/test_env.h"
#include "support/test_util.h"

namespace {

// 2024-03-08 02:05:09 UTC, which is 03-07 21:05:09 at UTC-5.
constexpr double kMarch7 = 1709863509.0;
double FixedNow() { return kMarch7; }

// Local time at UTC-5 (no daylight saving) and a fixed clock, for one test.
struct FixedLocalTime {
  std::string old_tz;
  bool had_tz;
  FixedLocalTime() {
    old_tz = vqtest::CurrentTimeZone(had_tz);
    vqtest::SetTimeZone("EST5");
    vq::SetWallClock(FixedNow);
  }
  ~FixedLocalTime() {
    vq::SetWallClock(nullptr);
    vqtest::SetTimeZone(had_tz ? old_tz : "");
  }
};

struct TestBot {
  vq::KeyStore keys;
  vq::Settings settings;
  vq::Bot bot{keys, settings};
};

// The program ends its lines the platform's way ("\r\n" on Windows).
const std::string kEol = vq::platform::TextLineEnd();

// Lines of `text` split at `eol`; a last line without one counts too.
std::vector<std::string> Lines(const std::string& text, const std::string& eol = kEol) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(eol, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + eol.size();
  }
  return out;
}

// `count` lines "line NNNNN" padded with 'x' to `width` bytes before the break.
std::vector<std::string> MakeLines(size_t count, size_t width) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string s = "line " + std::to_string(i) + " ";
    s.resize(width, 'x');
    out.push_back(s);
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines, size_t from = 0, const std::string& eol = "\n") {
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) text += lines[i] + eol;
  return text;
}

std::vector<std::string> Tail(const vq::Bot& bot) {
  return {bot.log_tail.begin(), bot.log_tail.end()};
}

TEST(ActivityLog, LineIsLocalTimeStampThenMessage) {
  vqtest::TempDir dir;
  FixedLocalTime at;
  TestBot t;
  vq::AppendLog(t.bot, "error: boom");
  vq::AppendLog(t.bot, "");
  vq::AppendLog(t.bot, "PAPER BOUGHT Lakers\r\nvs\nCeltics");
  vq::AppendLog(t.bot, "100% %s %n — Élan");  // never a format string
  EXPECT_EQ(vqtest::ReadFile("data/vq_log.txt"),
            "03-07 21:05:09 error: boom" + kEol + "03-07 21:05:09 " + kEol +
                "03-07 21:05:09 PAPER BOUGHT Lakers  vs Celtics" + kEol + "03-07 21:05:09 100% %s %n — Élan" +
                kEol);
  EXPECT_EQ(Tail(t.bot), (std::vector<std::string>{
                             "03-07 21:05:09 error: boom", "03-07 21:05:09 ",
                             "03-07 21:05:09 PAPER BOUGHT Lakers  vs Celtics",
                             "03-07 21:05:09 100% %s %n — Élan"}));
}

TEST(ActivityLog, TailHolds400ThenDropsTo301) {
  vqtest::TempDir dir;
  TestBot t;
  for (int i = 0; i < 400; ++i) vq::AppendLog(t.bot, "m" + std::to_string(i));
  ASSERT_EQ(t.bot.log_tail.size(), 400u);
  vq::AppendLog(t.bot, "m400");
  ASSERT_EQ(t.bot.log_tail.size(), 301u);
  EXPECT_TRUE(t.bot.log_tail.front().ends_with(" m100"));
  EXPECT_TRUE(t.bot.log_tail.back().ends_with(" m400"));
  // The file keeps every line.
  std::vector<std::string> file = Lines(vqtest::ReadFile("data/vq_log.txt"));
  ASSERT_EQ(file.size(), 401u);
  EXPECT_TRUE(file.front().ends_with(" m0"));
  EXPECT_EQ(std::vector<std::string>(file.begin() + 100, file.end()), Tail(t.bot));
}

struct TrimCase {
  const char* name;
  size_t lines, width;  // file of `lines` lines of `width` bytes plus a line break
  bool cut;             // the file is rewritten to its newest 2000 lines
};

TEST(ActivityLog, LoadTrimsOnlyFilesOver2MB) {
  const TrimCase cases[] = {
      {"5000 short lines", 5000, 40, false},
      {"exactly 2,000,000 bytes", 20000, 99, false},
      {"2,000,001 bytes, last line without a break", 20001, 99, true},
      {"30,000 lines over 2 MB", 30000, 79, true},
      {"1000 long lines over 2 MB", 1000, 2100, true},
      {"a few lines", 7, 10, false},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TempDir dir;
    std::vector<std::string> lines = MakeLines(c.lines, c.width);
    std::string text = Join(lines);
    if (c.lines == 20001) text.resize(2000001, 'x');  // one byte past the limit
    if (c.lines == 20001) lines = Lines(text, "\n");
    vqtest::WriteFile("data/vq_log.txt", text);

    TestBot t;
    t.bot.log_tail.push_back("stale");
    vq::LoadLogTail(t.bot);

    const std::string after = vqtest::ReadFile("data/vq_log.txt");
    if (c.cut) {
      EXPECT_EQ(after, Join(lines, lines.size() > 2000 ? lines.size() - 2000 : 0, kEol));
      EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt.tmp"));
    } else {
      EXPECT_EQ(after, text);
    }
    size_t from = lines.size() > 120 ? lines.size() - 120 : 0;
    EXPECT_EQ(Tail(t.bot), std::vector<std::string>(lines.begin() + from, lines.end()));
  }
}

TEST(ActivityLog, LoadWithoutFileGivesEmptyTailAndAppendsContinue) {
  vqtest::TempDir dir;
  TestBot t;
  vq::LoadLogTail(t.bot);
  EXPECT_TRUE(t.bot.log_tail.empty());
  vq::AppendLog(t.bot, "first");
  TestBot restarted;
  vq::LoadLogTail(restarted.bot);
  ASSERT_EQ(restarted.bot.log_tail.size(), 1u);
  EXPECT_TRUE(restarted.bot.log_tail[0].ends_with(" first"));
}

// The append that takes the file past 2,000,000 bytes cuts it to its newest
// lines in the start-up cut's format: at most 2000 lines and, while running,
// at most 1,000,000 bytes, so that long lines leave room before the next cut.
TEST(ActivityLog, AppendPastTheLimitCutsTheFileWhileRunning) {
  struct Case {
    const char* name;
    size_t lines, width;  // the file at start: `lines` lines of `width` bytes before the break
    size_t kept;          // lines of that file kept by the cut (the new line comes after them)
  };
  const size_t eol = kEol.size();
  const Case cases[] = {
      // 2,000,000 - 100 bytes: the next line of 100 bytes or more passes the limit.
      {"short lines", 20000 - 1, 100 - eol, 1999},
      // 1000 lines of 1999 + eol bytes: the newest that fit in 1,000,000 bytes with the new line.
      {"long lines", 1000, 2000 - eol, (1000000 - 2000) / 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TempDir dir;
    FixedLocalTime clock;
    std::vector<std::string> lines = MakeLines(c.lines, c.width);
    const std::string text = Join(lines, 0, kEol);
    vqtest::WriteFile("data/vq_log.txt", text);
    TestBot t;
    vq::LoadLogTail(t.bot);
    ASSERT_EQ(vqtest::ReadFile("data/vq_log.txt"), text) << "under the limit at start: not cut";

    // A message that makes a line of 2000 bytes with the stamp, past the limit.
    std::string message = "crossing ";
    message.resize(2000 - eol - 15, 'y');
    vq::AppendLog(t.bot, message);
    std::vector<std::string> expected(lines.end() - static_cast<std::ptrdiff_t>(c.kept), lines.end());
    expected.push_back("03-07 21:05:09 " + message);
    EXPECT_EQ(vqtest::ReadFile("data/vq_log.txt"), Join(expected, 0, kEol));
    EXPECT_FALSE(vqtest::FileExists("data/vq_log.txt.tmp"));

    // The next append adds its line and nothing else.
    vq::AppendLog(t.bot, "after");
    expected.push_back("03-07 21:05:09 after");
    EXPECT_EQ(vqtest::ReadFile("data/vq_log.txt"), Join(expected, 0, kEol));
    // A restart reads the cut file as it is.
    TestBot restarted;
    vq::LoadLogTail(restarted.bot);
    EXPECT_EQ(restarted.bot.log_tail.back(), "03-07 21:05:09 after");
  }

  // Several threads appending across the limit: every line stays whole, none
  // twice, and the file stays bounded.
  vqtest::TempDir dir;
  TestBot t;
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&t, n] {
      const std::string pad(3000, static_cast<char>('a' + n));
      for (int i = 0; i < kEach; ++i)
        vq::AppendLog(t.bot, "t" + std::to_string(n) + " " + std::to_string(i) + " " + pad);
    });
  for (auto& th : threads) th.join();
  const std::string after = vqtest::ReadFile("data/vq_log.txt");
  EXPECT_LE(after.size(), 2000000u);
  std::vector<std::string> file = Lines(after);
  ASSERT_GT(file.size(), 300u);
  for (const std::string& line : file) {
    ASSERT_GT(line.size(), 15u + 3000u);
    char c = line.back();
    EXPECT_EQ(line.find_first_not_of(c, line.size() - 3000), std::string::npos);
  }
  std::set<std::string> seen(file.begin(), file.end());
  EXPECT_EQ(seen.size(), file.size());
}

TEST(ActivityLog, AppendsFromSeveralThreadsStayWholeLines) {
  vqtest::TempDir dir;
  TestBot t;
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&t, n] {
      // Long enough that a line written in pieces would show; all of them
      // together stay under the size that cuts the file.
      const std::string pad(1500, static_cast<char>('a' + n));
      for (int i = 0; i < kEach; ++i)
        vq::AppendLog(t.bot, "t" + std::to_string(n) + " " + std::to_string(i) + " " + pad);
    });
  for (auto& th : threads) th.join();

  std::vector<std::string> file = Lines(vqtest::ReadFile("data/vq_log.txt"));
  ASSERT_EQ(file.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen(file.begin(), file.end());
  EXPECT_EQ(seen.size(), file.size());
  for (const std::string& line : file) {
    // "MM-DD HH:MM:SS tN i pad": 15 bytes of time stamp, one thread's pad only.
    ASSERT_GT(line.size(), 15u + 1500u);
    char c = line.back();
    EXPECT_EQ(line.find_first_not_of(c, line.size() - 1500), std::string::npos);
  }
  // 1200 appends: 400, then 301 after each further 100 ... ends at 400.
  EXPECT_EQ(t.bot.log_tail.size(), 400u);
  for (const std::string& line : t.bot.log_tail) EXPECT_EQ(seen.count(line), 1u);
}

}  // namespace
