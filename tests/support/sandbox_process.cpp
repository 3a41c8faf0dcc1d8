/*
 * Runs velquor-sandbox as a child and talks to its admin interface over HTTP. Start writes the
 * scenario, launches the child and reads the port numbers from the file whose appearance marks it
 * as ready; Admin needs the port found there. Stop ends the child and also runs from the
 * destructor.
 */
#include "support/sandbox_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/process_util.h"
#include "support/test_util.h"

namespace vqtest {

bool SandboxProcess::Start(const std::string& dir, const std::string& scenario_text, double wall_offset,
                           bool fixed_ports) {
  WriteFile(dir + "/scenario.json", scenario_text);
  const std::string ports = dir + "/ports.json";
  std::remove(ports.c_str());  // a restart on the same folder waits for its own ports
  out = dir + "/sandbox.out";
  SpawnOptions opt;
  opt.stdout_path = out;
  opt.stderr_path = dir + "/sandbox.err";
  std::vector<std::string> argv{BuiltProgram("velquor-sandbox"), "--scenario", dir + "/scenario.json", "--data",
                                dir + "/data", "--admin-port", "0", "--ports-file", ports, "--wall-offset",
                                std::to_string(wall_offset)};
  if (!fixed_ports) argv.insert(argv.end(), {"--gateway-port", "0", "--api-port", "0", "--feed-port", "0"});
  // A refused fixed port is tried again for up to 75 s.
  if (!SpawnListening(argv, opt, [&] { return FileExists(ports); }, std::chrono::seconds(30),
                      std::chrono::seconds(fixed_ports ? 75 : 0), pid)) {
    return false;
  }
  vq::Json p = vq::Json::parse(ReadFile(ports));
  gateway = p["gateway"];
  api = p["api"];
  feed = p["feed"];
  admin = p["admin"];
  return true;
}

int SandboxProcess::Stop() {
  // Besides making a second Stop harmless, this keeps kill from getting 0 or -1, which address a
  // whole group of processes instead of one child.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int code = -1;
  if (!WaitExit(pid, 30000, &code)) {
    kill(pid, SIGKILL);
    WaitExit(pid, 10000, &code);
    // Replaces the 128 + signal status that the wait reports for the killed child.
    code = -1;
  }
  pid = -1;
  return code;
}

vq::Json SandboxProcess::Admin(const std::string& method, const std::string& path, const vq::Json& body) {
  httplib::Client c("127.0.0.1", admin);
  c.set_read_timeout(30, 0);
  // Methods other than GET and DELETE are sent as POST, and `body` goes out with POST alone.
  httplib::Result r = method == "GET"      ? c.Get(path)
                      : method == "DELETE" ? c.Delete(path)
                                           : c.Post(path, body.dump(), "application/json");
  if (!r || r->status != 200) {
    // Records the failure without ending the test, so the caller goes on with a null value.
    ADD_FAILURE() << method << " " << path << " -> " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
    return vq::Json();
  }
  return vq::Json::parse(r->body);
}

std::string DefaultScenarioText() {
  vq::Json sc = vq::Json::parse(ReadFile(std::string(VELQUOR_SOURCE_DIR) + "/sandbox/scenarios/default.json"));
  sc.erase("_about");
  return sc.dump(1);
}

}  // namespace vqtest
