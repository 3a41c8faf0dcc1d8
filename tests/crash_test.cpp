// The whole program killed and restarted: the velquor executable, its window
// on a private X server, in live mode against velquor-sandbox and
// velquor-vendor processes, killed with SIGKILL at random moments and right
// after the sandbox has filled an order whose answer it holds back. The
// sandbox's orders, positions and settlements are then compared with the
// ledger and the activity log: the shares, the cost and, once settled, the
// profit of every market bought (support/crash_harness.cpp has the checks).
//
// The control run uses the same program built with the intent record off: the
// harness must then find a lost fill or a double buy, or it proves nothing.
//
// In the thread-sanitizer build, where windows are not run (see
// program_window.h), the program killed is crash_bot: the same start-up, Bot
// and loops without the window. Each run's own exit and error output are read:
// a run that ends before its kill or writes a sanitizer report is a failure.
// (CMakeLists.txt runs it in the normal and thread-sanitizer builds.)
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "support/crash_harness.h"
#include "support/program_window.h"
#include "support/test_util.h"

namespace {

// The velquor executable, except where windows cannot run.
constexpr bool kRealProgram = !vqtest::kThreadSanitizer;

// Kill moments: the real program's random kills spread over its start-up.
vqtest::CrashOptions Options() {
  vqtest::CrashOptions o;
  if (kRealProgram) {
    o.random_min_s = 0.3;
    o.random_max_s = 4;
  }
  return o;
}

std::string Summary(const vqtest::CrashFigures& f) {
  std::string s = std::to_string(f.kills) + " kills (" + std::to_string(f.held_kills) + " after a fill), " +
                  std::to_string(f.starts) + " starts, " + std::to_string(f.filled_orders) + " filled orders, " +
                  std::to_string(f.settled_bets) + " settled bets, " +
                  std::to_string(f.lost_fills) + " lost fills, " + std::to_string(f.double_buys) +
                  " double buys, " + std::to_string(f.wrong_costs) + " wrong costs, " +
                  std::to_string(f.wrong_profits) + " wrong profits, " +
                  std::to_string(f.other_faults) + " other faults, " + std::to_string(f.run_failures) +
                  " runs that failed on their own";
  for (const std::string& p : f.problems) s += "\n  " + p;
  return s;
}

TEST(CrashTest, FiftyKillsLoseNoFillAndBuyNothingTwice) {
  vqtest::TempDir tmp;
  vqtest::CrashHarness h;
  ASSERT_TRUE(h.Setup(tmp.path(), kRealProgram)) << vqtest::ReadFile(tmp / "sandbox/sandbox.err") << h.vendor.Log();
  vqtest::CrashOptions o = Options();
  o.kills = 50;
  o.seed = 20251215;
  const vqtest::CrashFigures f = h.Run(o);
  std::printf("%s: %s\n", kRealProgram ? "velquor" : "crash_bot", Summary(f).c_str());
  EXPECT_GE(f.kills, 50);
  // The kills did land where it matters, and there was trading to protect.
  EXPECT_GE(f.held_kills, 8) << Summary(f);
  EXPECT_GE(f.filled_orders, 20) << Summary(f);
  EXPECT_EQ(f.lost_fills, 0) << Summary(f);
  EXPECT_EQ(f.double_buys, 0) << Summary(f);
  EXPECT_EQ(f.wrong_costs, 0) << Summary(f);
  EXPECT_EQ(f.wrong_profits, 0) << Summary(f);
  EXPECT_EQ(f.other_faults, 0) << Summary(f);
  EXPECT_EQ(f.run_failures, 0) << Summary(f);
  EXPECT_TRUE(f.problems.empty()) << Summary(f);
  if (!f.problems.empty()) {
    const std::string kept = std::string(VELQUOR_BINARY_DIR) + "/crash_test_failures/" + std::to_string(::time(nullptr));
    h.KeepEvidence(kept);
    std::printf("program data and the sandbox's record kept in %s\n", kept.c_str());
  }
  EXPECT_TRUE(h.Teardown());
}

TEST(CrashTest, WithoutTheIntentRecordTheHarnessFindsTheFault) {
  vqtest::TempDir tmp;
  vqtest::CrashHarness h;
  ASSERT_TRUE(h.Setup(tmp.path(), kRealProgram)) << vqtest::ReadFile(tmp / "sandbox/sandbox.err") << h.vendor.Log();
  vqtest::CrashOptions o = Options();
  o.kills = 30;
  o.seed = 7;
  o.held_every = 2;
  o.intents = false;
  o.stop_at_first_fault = true;
  const vqtest::CrashFigures f = h.Run(o);
  std::printf("%s: %s\n", kRealProgram ? "velquor" : "crash_bot", Summary(f).c_str());
  // Found by whichever kill came first: a random one often does already.
  EXPECT_GT(f.lost_fills + f.double_buys, 0) << Summary(f);
  EXPECT_EQ(f.run_failures, 0) << Summary(f);
  EXPECT_TRUE(h.Teardown());
}

}  // namespace
