// deploy/velquor.service, the user service of the program without a window:
// systemd's own rating of its sandbox, and the sandbox leaving the program
// what it needs (network, its program folder for the data and for a
// self-update, ~/.velquor for the per-user key and the instance lock).
#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_util.h"
#include "support/test_util.h"

namespace {

const std::string kUnit = std::string(VELQUOR_SOURCE_DIR) + "/deploy/velquor.service";

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// Values of `key=` lines in the unit, in order (comments skipped).
std::vector<std::string> Values(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  return out;
}

TEST(ServiceUnit, SystemdRatesItsExposureBelow4) {
  const std::string tool = "/usr/bin/systemd-analyze";
  if (!Executable(tool)) GTEST_SKIP() << "systemd-analyze is not installed: the rating is not checked";
  int code = -1;
  const std::string out =
      vqtest::RunCapture({tool, "security", "--offline=yes", "--no-pager", kUnit}, {}, &code, 60000);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Overall exposure level for velquor\\.service: ([0-9.]+)")))
      << "exit " << code << ":\n" << out;
  const double exposure = std::strtod(m[1].str().c_str(), nullptr);
  EXPECT_LT(exposure, 4.0) << out;
}

TEST(ServiceUnit, SandboxLeavesWhatTheProgramNeeds) {
  const std::string unit = vqtest::ReadFile(kUnit);
  ASSERT_FALSE(unit.empty());
  const std::vector<std::string> exec = Values(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  const std::string program = exec[0].substr(0, exec[0].find(' '));
  const std::string folder = program.substr(0, program.rfind('/'));
  EXPECT_EQ(Values(unit, "WorkingDirectory"), std::vector<std::string>{folder});
  // Writable: the program folder (data folder, and a self-update's files beside
  // the executable) and ~/.velquor.
  const std::vector<std::string> rw = Values(unit, "ReadWritePaths");
  ASSERT_EQ(rw.size(), 1u);
  std::istringstream paths(rw[0]);
  std::vector<std::string> writable{std::istream_iterator<std::string>(paths), {}};
  EXPECT_EQ(writable, (std::vector<std::string>{folder, "%h/.velquor"}));
  EXPECT_EQ(Values(unit, "ProtectSystem"), std::vector<std::string>{"strict"});
  EXPECT_EQ(Values(unit, "NoNewPrivileges"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Values(unit, "PrivateTmp"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Values(unit, "UMask"), std::vector<std::string>{"0077"});
  // The exchange, the price feed and the maker's service over IPv4 or IPv6;
  // local sockets for the running copy's own socket and the journal.
  EXPECT_EQ(Values(unit, "RestrictAddressFamilies"), std::vector<std::string>{"AF_UNIX AF_INET AF_INET6"});
  EXPECT_TRUE(Values(unit, "PrivateNetwork").empty());
  EXPECT_TRUE(Values(unit, "IPAddressDeny").empty());
  // Started again after an exit, but not for ever when it keeps failing.
  EXPECT_EQ(Values(unit, "Restart"), std::vector<std::string>{"always"});
  EXPECT_EQ(Values(unit, "StartLimitIntervalSec").size(), 1u);
  EXPECT_EQ(Values(unit, "StartLimitBurst").size(), 1u);
  const std::vector<std::string> on_failure = Values(unit, "OnFailure");
  ASSERT_EQ(on_failure.size(), 1u);
  const std::string hook = on_failure[0].substr(0, on_failure[0].find('@') + 1) + ".service";
  EXPECT_TRUE(vqtest::FileExists(std::string(VELQUOR_SOURCE_DIR) + "/deploy/" + hook)) << hook;
}

}  // namespace
