// velquor-vendor: the maker's service and the maker's key tools.
//
//   velquor-vendor [serve] [--listen HOST:PORT] [--data DIR] [--keys DIR] [--rules FILE]
//   velquor-vendor keygen [--keys DIR]
//   velquor-vendor seal FILE [--keys DIR]
//   velquor-vendor sign-build BUILD FILE [--keys DIR] [--data DIR] [--notes TEXT]
//
// Defaults: listen on 127.0.0.1:27010 (the sandbox profile's vendor address),
// data folder ./vendor-data, the development keys in maker/devkeys and the
// sandbox rules in maker/rules of the source tree. A real maker passes --keys
// with a folder made by keygen.
//
// [SECTION] Command line
// [SECTION] Files and key folders
// [SECTION] keygen
// [SECTION] seal
// [SECTION] sign-build
// [SECTION] serve
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fill_store.h"
#include "service.h"
#include "vendor_crypto.h"

using namespace vq::vendor;
using Json = nlohmann::json;

#if defined(__SANITIZE_THREAD__)
// Thread-sanitizer builds only. Debian's libcpp-httplib is not instrumented: its
// function-local statics are published through an inline acquire load that the
// sanitizer cannot see, so reads of them from the server's other threads look
// like races. Reports from inside that library are not about this program.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Command line
//-----------------------------------------------------------------------------

// The vendor source folder (set by the build): the development keys and the
// sandbox rules live there.
std::string SourceDir() { return VELQUOR_VENDOR_SOURCE_DIR; }

struct Options {
  std::string command = "serve";
  std::vector<std::string> args;  // positional arguments after the command
  std::string listen = "127.0.0.1:27010";
  std::string data = "vendor-data";
  std::string keys;  // empty: the development keys (keygen: ./vendor-keys)
  std::string rules;
  std::string notes;
};

const char* kUsage =
    "usage:\n"
    "  velquor-vendor [serve] [--listen HOST:PORT] [--data DIR] [--keys DIR] [--rules FILE]\n"
    "  velquor-vendor keygen [--keys DIR]\n"
    "  velquor-vendor seal FILE [--keys DIR]\n"
    "  velquor-vendor sign-build BUILD FILE [--keys DIR] [--data DIR] [--notes TEXT]\n";

bool ParseOptions(int argc, char** argv, Options& o) {
  static const std::map<std::string, std::string Options::*> kFlags = {
      {"--listen", &Options::listen}, {"--data", &Options::data}, {"--keys", &Options::keys},
      {"--rules", &Options::rules},   {"--notes", &Options::notes}};
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto flag = kFlags.find(a);
    if (flag != kFlags.end()) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "velquor-vendor: %s needs a value\n", a.c_str());
        return false;
      }
      o.*(flag->second) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "velquor-vendor: unknown option %s\n", a.c_str());
      return false;
    } else if (!have_command) {
      o.command = a;
      have_command = true;
    } else {
      o.args.push_back(a);
    }
  }
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Files and key folders
//-----------------------------------------------------------------------------

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

bool MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  // Only the maker's account may look into the service's folders.
  chmod(dir.c_str(), 0700);
  return true;
}

// Writes `text` to `path` through a temporary file that is flushed to disk and
// renamed into place, so a reader never sees half a file.
bool WriteAtomic(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Creates `path` with owner-only access; refuses to replace an existing file.
bool WriteNewSecretFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

bool ReadKey(const std::string& dir, const char* name, std::string& key, std::string& error) {
  std::string path = dir + "/" + name, text;
  if (!ReadWhole(path, text)) {
    error = "cannot read " + path;
    return false;
  }
  bool ok = Base64Decode(text, key) && key.size() == 32;
  Wipe(text);
  if (!ok) {
    Wipe(key);
    error = path + " must hold base64 of 32 bytes";
    return false;
  }
  return true;
}

std::string KeysDir(const Options& o) { return o.keys.empty() ? SourceDir() + "/devkeys" : o.keys; }

//-----------------------------------------------------------------------------
// [SECTION] keygen
//-----------------------------------------------------------------------------

int Keygen(const Options& o) {
  std::string dir = o.keys.empty() ? "vendor-keys" : o.keys;
  for (const char* name : {kRulesKeyFile, kMakerSeedFile, kMakerPublicFile}) {
    if (access((dir + "/" + name).c_str(), F_OK) == 0) {
      std::fprintf(stderr, "velquor-vendor: %s/%s exists; keys are never overwritten\n",
                   dir.c_str(), name);
      return 1;
    }
  }
  if (!MakeDir(dir)) {
    std::fprintf(stderr, "velquor-vendor: cannot create %s\n", dir.c_str());
    return 1;
  }
  std::string rules_key, seed, pub;
  if (!RandomBytes(32, rules_key) || !RandomBytes(32, seed) || !Ed25519PublicFromSeed(seed, pub)) {
    std::fprintf(stderr, "velquor-vendor: the random source failed\n");
    return 1;
  }
  std::string rules_b64 = Base64Encode(rules_key), seed_b64 = Base64Encode(seed);
  std::string pub_b64 = Base64Encode(pub);
  bool ok = WriteNewSecretFile(dir + "/" + kRulesKeyFile, rules_b64 + "\n") &&
            WriteNewSecretFile(dir + "/" + kMakerSeedFile, seed_b64 + "\n") &&
            WriteNewSecretFile(dir + "/" + kMakerPublicFile, pub_b64 + "\n");
  Wipe(rules_key);
  Wipe(seed);
  Wipe(seed_b64);
  if (!ok) {
    std::fprintf(stderr, "velquor-vendor: cannot write the keys into %s\n", dir.c_str());
    return 1;
  }
  // The rules key is shared with every program build (it is configured into
  // it); the maker's seed stays in the folder and is never printed.
  std::printf("keys written to %s (readable by the owner only)\n", dir.c_str());
  std::printf("configure the program with:\n");
  std::printf("  -DVELQUOR_RULES_KEY=%s -DVELQUOR_MAKER_PUBLIC_KEY=%s\n", rules_b64.c_str(),
              pub_b64.c_str());
  Wipe(rules_b64);
  return 0;
}

//-----------------------------------------------------------------------------
// [SECTION] seal
//-----------------------------------------------------------------------------

int Seal(const Options& o) {
  if (o.args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string key, error;
  if (!ReadKey(KeysDir(o), kRulesKeyFile, key, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  RulesSource rules;
  rules.path = o.args[0];
  if (!LoadRules(rules, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  std::string box = SealBoxBase64(rules.compact, key);
  Wipe(key);
  if (box.empty()) {
    std::fprintf(stderr, "velquor-vendor: sealing failed\n");
    return 1;
  }
  std::printf("%s\n", box.c_str());
  return 0;
}

//-----------------------------------------------------------------------------
// [SECTION] sign-build
//-----------------------------------------------------------------------------

// A build number as the program compares it: decimal digits, no sign, no
// leading zero, 1 to 2147483647.
bool ParseBuild(const std::string& text, long long& build) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  build = std::stoll(text);
  return build <= INT32_MAX;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::string tmp = to + ".tmp";
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int SignBuild(const Options& o) {
  long long build = 0;
  if (o.args.size() != 2 || !ParseBuild(o.args[0], build)) {
    std::fputs(kUsage, stderr);
    std::fputs("BUILD is a whole number from 1 to 2147483647 without leading zeros\n", stderr);
    return 2;
  }
  const std::string& file = o.args[1];
  std::string dir = KeysDir(o), seed, pub, error;
  if (!ReadKey(dir, kMakerSeedFile, seed, error) || !Ed25519PublicFromSeed(seed, pub)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.empty() ? "bad maker key" : error.c_str());
    Wipe(seed);
    return 1;
  }
  std::string listed;
  if (access((dir + "/" + kMakerPublicFile).c_str(), F_OK) == 0 &&
      (!ReadKey(dir, kMakerPublicFile, listed, error) || listed != pub)) {
    std::fprintf(stderr, "velquor-vendor: %s/%s does not belong to the maker seed\n",
                 dir.c_str(), kMakerPublicFile);
    Wipe(seed);
    return 1;
  }

  std::string sha;
  if (!FileSha256Hex(file, sha)) {
    std::fprintf(stderr, "velquor-vendor: cannot read %s\n", file.c_str());
    Wipe(seed);
    return 1;
  }
  std::string message = std::to_string(build) + "|" + sha, sig;
  bool signed_ok = Ed25519Sign(seed, message, sig) && Ed25519Verify(pub, message, sig);
  Wipe(seed);
  if (!signed_ok) {
    std::fprintf(stderr, "velquor-vendor: signing failed\n");
    return 1;
  }

  // The offered file is a copy inside the data folder, so a later change of
  // the original cannot make the service offer bytes that were never signed.
  std::string name = "release-" + std::to_string(build) + ".bin";
  std::string copy_sha;
  if (!MakeDir(o.data) || !CopyFile(file, o.data + "/" + name) ||
      !FileSha256Hex(o.data + "/" + name, copy_sha) || copy_sha != sha) {
    std::fprintf(stderr, "velquor-vendor: cannot copy %s into %s\n", file.c_str(), o.data.c_str());
    return 1;
  }
  Json manifest = {{"build", build}, {"file", name}, {"notes", o.notes},
                   {"sha256", sha},  {"sig", Base64Encode(sig)}};
  std::string text = manifest.dump(1) + "\n";
  if (!WriteAtomic(o.data + "/" + kManifestName, text, 0600)) {
    std::fprintf(stderr, "velquor-vendor: cannot write %s/%s\n", o.data.c_str(), kManifestName);
    return 1;
  }
  std::printf("%s", text.c_str());
  return 0;
}

//-----------------------------------------------------------------------------
// [SECTION] serve
//-----------------------------------------------------------------------------

bool SplitListen(const std::string& listen, std::string& host, int& port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  std::string p = listen.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  port = std::stoi(p);
  return port <= 65535;
}

int Serve(const Options& o) {
  if (!o.args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string host;
  int port = 0;
  if (!SplitListen(o.listen, host, port)) {
    std::fprintf(stderr, "velquor-vendor: --listen wants HOST:PORT, not %s\n", o.listen.c_str());
    return 2;
  }

  Service service;
  std::string keys = KeysDir(o), error;
  if (!ReadKey(keys, kRulesKeyFile, service.rules_key, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  service.data_dir = o.data;
  service.rules.path = o.rules.empty() ? SourceDir() + "/rules/sandbox_rules.json" : o.rules;
  if (!LoadRules(service.rules, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  if (!MakeDir(o.data)) {
    std::fprintf(stderr, "velquor-vendor: cannot create %s\n", o.data.c_str());
    return 1;
  }
  if (!OpenFillStore(service.fills, o.data + "/" + kFillDatabaseName, error)) {
    std::fprintf(stderr, "velquor-vendor: fill database: %s\n", error.c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server, so the
  // database is closed in order. They are blocked before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  InstallRoutes(server, service);
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "velquor-vendor: cannot listen on %s\n", o.listen.c_str());
    CloseFillStore(service.fills);
    return 1;
  }

  std::atomic<bool> stopping{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping.store(true);
    server.stop();
  });

  LogLine("keys: " + keys + (o.keys.empty() ? " (development keys)" : ""));
  LogLine("rules: " + service.rules.path);
  LogLine("data: " + o.data);
  std::printf("velquor-vendor listening on http://%s:%d\n", host.c_str(), bound);
  std::fflush(stdout);

  bool clean = server.listen_after_bind();
  if (!stopping.load()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  CloseFillStore(service.fills);
  Wipe(service.rules_key);
  LogLine("stopped");
  return clean || stopping.load() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.command == "serve") return Serve(o);
  if (o.command == "keygen") return Keygen(o);
  if (o.command == "seal") return Seal(o);
  if (o.command == "sign-build") return SignBuild(o);
  if (o.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "velquor-vendor: unknown command %s\n", o.command.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}
