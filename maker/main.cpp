// velquor-vendor: the maker's service and the maker's key tools.
//
//   velquor-vendor [serve] [--listen HOST:PORT] [--data DIR] [--keys DIR] [--rules FILE]
//                  [--release-redirect PREFIX] [--allow-development-keys]
//                  [--fill-address-rate N] [--fill-machine-rate N] [--fill-machine-day N]
//                  [--fill-store-max-mb N] [--fill-min-free-mb N]
//                  [--download-per-address N] [--download-min-rate BYTES] [--download-grace S]
//   velquor-vendor keygen [--keys DIR]
//   velquor-vendor seal FILE --keys DIR
//   velquor-vendor check-rules FILE
//   velquor-vendor rules-schema
//   velquor-vendor sign-build BUILD FILE --keys DIR [--data DIR] [--notes TEXT] [--platform windows|linux]
//   velquor-vendor backup FILE [--data DIR]
//
// Defaults: listen on 127.0.0.1:27010 (the sandbox profile's vendor address),
// data folder ./vendor-data, the development keys in maker/devkeys and the
// sandbox rules in maker/rules of the source tree. The development keys serve
// loopback addresses only, and never behind a web server (--release-redirect);
// seal and sign-build always name their key folder and refuse the development
// keys, so nothing is ever signed or sealed with them by default.
// --allow-development-keys lifts these refusals for a test machine.
//
// [SECTION] Command line
// [SECTION] Files and key folders
// [SECTION] keygen
// [SECTION] seal, check-rules, rules-schema
// [SECTION] sign-build
// [SECTION] backup
// [SECTION] serve
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "engines/rules_schema.h"
#include "fill_store.h"
#include "service.h"
#include "vendor_crypto.h"

using namespace vq::vendor;
using Json = nlohmann::json;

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
  std::string platform = "windows";
  std::string release_redirect;
  bool allow_development_keys = false;
  // Fill report limits (serve); empty: the defaults of FillLimits.
  std::string fill_address_rate, fill_machine_rate, fill_machine_day, fill_store_max_mb, fill_min_free_mb;  // serve, seal and sign-build may use maker/devkeys anywhere
  // Release downloads the service sends itself (serve); empty: the defaults of HttpLimits.
  std::string download_per_address, download_min_rate, download_grace;
};

const char* kUsage =
    "usage:\n"
    "  velquor-vendor [serve] [--listen HOST:PORT] [--data DIR] [--keys DIR] [--rules FILE]\n"
    "                 [--release-redirect PREFIX] [--allow-development-keys]\n"
    "                 [--fill-address-rate N] [--fill-machine-rate N] [--fill-machine-day N]\n"
    "                 [--fill-store-max-mb N] [--fill-min-free-mb N]\n"
    "                 [--download-per-address N] [--download-min-rate BYTES] [--download-grace S]\n"
    "  velquor-vendor keygen [--keys DIR]\n"
    "  velquor-vendor seal FILE --keys DIR [--allow-development-keys]\n"
    "  velquor-vendor check-rules FILE   (exit 0: the rules are valid; 1: each error is printed)\n"
    "  velquor-vendor rules-schema       (the rules document's schema, as JSON)\n"
    "  velquor-vendor sign-build BUILD FILE --keys DIR [--data DIR] [--notes TEXT] [--platform windows|linux]\n"
    "                 [--allow-development-keys]\n"
    "  velquor-vendor backup FILE [--data DIR]\n";

bool ParseOptions(int argc, char** argv, Options& o) {
  static const std::map<std::string, std::string Options::*> kFlags = {
      {"--listen", &Options::listen}, {"--data", &Options::data},       {"--keys", &Options::keys},
      {"--rules", &Options::rules},   {"--notes", &Options::notes},     {"--platform", &Options::platform},
      {"--release-redirect", &Options::release_redirect},
      {"--fill-address-rate", &Options::fill_address_rate},
      {"--fill-machine-rate", &Options::fill_machine_rate},
      {"--fill-machine-day", &Options::fill_machine_day},
      {"--fill-store-max-mb", &Options::fill_store_max_mb},
      {"--fill-min-free-mb", &Options::fill_min_free_mb},
      {"--download-per-address", &Options::download_per_address},
      {"--download-min-rate", &Options::download_min_rate},
      {"--download-grace", &Options::download_grace}};
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto flag = kFlags.find(a);
    if (a == "--allow-development-keys") {
      o.allow_development_keys = true;
    } else if (flag != kFlags.end()) {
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
  bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  // Only the maker's account may look into a folder made here. One that
  // exists keeps its rights: a deployment may let its web server through to
  // the release files (README, "Running the maker's service").
  if (made) chmod(dir.c_str(), 0700);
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

// The development keys (set by the build from maker/devkeys), recognised by
// their bytes wherever the key files were copied to: a service other machines
// reach, or one behind the web server of a deployment, never seals with them,
// and nothing is sealed or signed with them for release.
bool IsDevelopmentRulesKey(const std::string& key) {
  std::string dev;
  bool same = Base64Decode(VELQUOR_DEV_RULES_KEY, dev) && dev == key;
  Wipe(dev);
  return same;
}

bool IsDevelopmentMakerKey(const std::string& public_key) {
  std::string dev;
  return Base64Decode(VELQUOR_DEV_MAKER_PUBLIC_KEY, dev) && dev == public_key;
}

// seal and sign-build with a development key: refused unless asked for.
bool RefuseDevelopmentKey(const Options& o, const char* what) {
  if (o.allow_development_keys) return false;
  std::fprintf(stderr,
               "velquor-vendor: refusing to %s with the development keys of maker/devkeys: anyone holding the "
               "source has them; pass --keys with the maker's own key folder (velquor-vendor keygen), or "
               "--allow-development-keys for the sandbox\n",
               what);
  return true;
}

// The tools that seal or sign never fall back to the development keys.
bool NeedKeys(const Options& o) {
  if (!o.keys.empty()) return true;
  std::fprintf(stderr,
               "velquor-vendor: %s needs --keys DIR, the maker's key folder (velquor-vendor keygen; "
               "the sandbox's is maker/devkeys)\n",
               o.command.c_str());
  return false;
}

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
// [SECTION] seal, check-rules, rules-schema
//-----------------------------------------------------------------------------

// An error of one line or more (the rules schema's), each line a message.
void PrintErrorLines(const std::string& error) {
  std::istringstream lines(error);
  std::string line;
  while (std::getline(lines, line)) std::fprintf(stderr, "velquor-vendor: %s\n", line.c_str());
}

int Seal(const Options& o) {
  if (o.args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!NeedKeys(o)) return 2;
  std::string key, error;
  if (!ReadKey(KeysDir(o), kRulesKeyFile, key, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  if (IsDevelopmentRulesKey(key) && RefuseDevelopmentKey(o, "seal")) {
    Wipe(key);
    return 1;
  }
  RulesSource rules;
  rules.path = o.args[0];
  if (!LoadRules(rules, error)) {
    Wipe(key);
    PrintErrorLines(error);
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

// The rules file held against the schema, as seal and serve hold it; the
// errors go to standard error, one per line, each naming the file and the member.
int CheckRules(const Options& o) {
  if (o.args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  RulesSource rules;
  rules.path = o.args[0];
  std::string error;
  if (!LoadRules(rules, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: the rules are valid\n", rules.path.c_str());
  return 0;
}

int RulesSchemaCommand(const Options& o) {
  if (!o.args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::printf("%s\n", vq::RulesSchemaJson().dump(1).c_str());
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
  // The release is public (every client downloads it): readable by a web
  // server in front whatever the maker's umask.
  chmod(tmp.c_str(), 0644);
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The most a client downloads (its update download cap, 256 MiB): a larger
// build could never be installed.
constexpr int64_t kClientDownloadCap = int64_t{256} << 20;

bool ReadAt(int fd, off_t offset, void* out, size_t n) {
  return pread(fd, out, n, offset) == static_cast<ssize_t>(n);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Whether a client of `platform` can install the file: a 64-bit PE executable
// for x86-64 with a Windows subsystem (windows), or a 64-bit little-endian ELF
// executable for x86-64 (linux), of at most the client's download cap.
bool CheckInstallable(const std::string& path, const std::string& platform, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    error = "cannot read " + path;
    return false;
  }
  auto done = [fd](bool ok) {
    close(fd);
    return ok;
  };
  if (st.st_size == 0 || st.st_size > kClientDownloadCap) {
    error = path + " has " + std::to_string(st.st_size) + " bytes; a client downloads 1 to " +
            std::to_string(kClientDownloadCap) + " bytes";
    return done(false);
  }
  if (platform == "windows") {
    unsigned char dos[64], pe[24], opt[70];
    if (!ReadAt(fd, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
      error = path + " is not a Windows executable (no MZ header)";
      return done(false);
    }
    const uint32_t at = Le32(dos + 0x3c);
    if (!ReadAt(fd, at, pe, sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) {
      error = path + " is not a Windows executable (no PE header)";
      return done(false);
    }
    const uint16_t machine = Le16(pe + 4), opt_size = Le16(pe + 20), flags = Le16(pe + 22);
    if (machine != 0x8664) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", machine);
      error = path + " is built for machine type 0x" + hex + ", not x86-64 (0x8664)";
      return done(false);
    }
    if (!(flags & 0x0002) || (flags & 0x2000)) {  // IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL
      error = path + " is not an executable image (a library or an object file)";
      return done(false);
    }
    const uint16_t subsystem = opt_size >= sizeof opt && ReadAt(fd, at + 24, opt, sizeof opt) ? Le16(opt + 68) : 0;
    if (opt_size < sizeof opt || Le16(opt) != 0x20b || (subsystem != 2 && subsystem != 3)) {
      error = path + " is not a 64-bit Windows program (PE32+ with the GUI or console subsystem)";
      return done(false);
    }
    return done(true);
  }
  if (platform == "linux") {
    unsigned char elf[20];
    if (!ReadAt(fd, 0, elf, sizeof elf) || std::memcmp(elf, "\x7f" "ELF", 4) != 0 || elf[4] != 2 ||
        elf[5] != 1 || (Le16(elf + 16) != 2 && Le16(elf + 16) != 3) || Le16(elf + 18) != 62) {
      error = path + " is not a 64-bit x86-64 Linux executable";
      return done(false);
    }
    return done(true);
  }
  error = "--platform is windows or linux, not " + platform;
  return done(false);
}

// Every build signed into a data folder, one "BUILD SHA256" line each: a new
// signature must be for a higher build, and a build number never gets a
// second, different file (both signatures would verify on every client).
constexpr const char* kSignedBuildsName = "signed-builds.txt";

struct SignedBuild {
  long long build = 0;
  std::string sha256;
};

void AddSigned(std::vector<SignedBuild>& list, const SignedBuild& b) {
  for (const SignedBuild& x : list)
    if (x.build == b.build && x.sha256 == b.sha256) return;
  list.push_back(b);
}

// The list of the data folder, plus its current release when the list does
// not hold it (a folder signed into before the list was kept).
bool ReadSignedBuilds(const std::string& data, std::vector<SignedBuild>& out, std::string& error) {
  std::string path = data + "/" + kSignedBuildsName, text;
  if (access(path.c_str(), F_OK) == 0 && !ReadWhole(path, text)) {
    error = "cannot read " + path;
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    SignedBuild b;
    std::string build;
    if (!(fields >> build >> b.sha256) || !ParseBuild(build, b.build) || b.sha256.size() != 64) {
      error = path + " is damaged at \"" + line + "\"";
      return false;
    }
    out.push_back(b);
  }
  Release current;
  if (ReadRelease(data, current, error) == ManifestResult::kFound) AddSigned(out, {current.build, current.sha256});
  error.clear();
  return true;
}

// Refuses a build number already used for another file, or lower than one
// signed before. The same file under the newest number may be signed again.
bool CheckBuildNumber(const std::vector<SignedBuild>& done, long long build, const std::string& sha,
                      std::string& error) {
  long long newest = 0;
  for (const SignedBuild& b : done) {
    if (b.build == build && b.sha256 != sha) {
      error = "build " + std::to_string(build) + " was signed before for another file (sha256 " + b.sha256 +
              "); a changed build needs a higher number";
      return false;
    }
    newest = std::max(newest, b.build);
  }
  if (build < newest) {
    error = "build " + std::to_string(build) + " is not higher than build " + std::to_string(newest) +
            " signed before";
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
  if (!NeedKeys(o)) return 2;
  const std::string& file = o.args[1];
  std::string error;
  if (!CheckInstallable(file, o.platform, error)) {
    std::fprintf(stderr, "velquor-vendor: %s; not signed\n", error.c_str());
    return 1;
  }
  std::vector<SignedBuild> done;
  if (!ReadSignedBuilds(o.data, done, error)) {
    std::fprintf(stderr, "velquor-vendor: %s; not signed\n", error.c_str());
    return 1;
  }
  std::string sha;
  if (!FileSha256Hex(file, sha)) {
    std::fprintf(stderr, "velquor-vendor: cannot read %s\n", file.c_str());
    return 1;
  }
  if (!CheckBuildNumber(done, build, sha, error)) {
    std::fprintf(stderr, "velquor-vendor: %s; not signed\n", error.c_str());
    return 1;
  }

  std::string dir = KeysDir(o), seed, pub;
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
  if (IsDevelopmentMakerKey(pub) && RefuseDevelopmentKey(o, "sign")) {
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

  // The signature is recorded before the build is published, so no signed
  // number is ever forgotten.
  AddSigned(done, {build, sha});
  std::string history;
  for (const SignedBuild& b : done) history += std::to_string(b.build) + " " + b.sha256 + "\n";
  if (!MakeDir(o.data) || !WriteAtomic(o.data + "/" + kSignedBuildsName, history, 0600)) {
    std::fprintf(stderr, "velquor-vendor: cannot write %s/%s\n", o.data.c_str(), kSignedBuildsName);
    return 1;
  }

  // The offered file is a copy inside the data folder, so a later change of
  // the original cannot make the service offer bytes that were never signed.
  std::string name = "release-" + std::to_string(build) + ".bin";
  std::string copy_sha;
  if (!CopyFile(file, o.data + "/" + name) || !FileSha256Hex(o.data + "/" + name, copy_sha) || copy_sha != sha) {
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
// [SECTION] backup
//-----------------------------------------------------------------------------

// A consistent copy of the fill store, made while the service runs.
int Backup(const Options& o) {
  if (o.args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& target = o.args[0];
  if (access(target.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "velquor-vendor: %s exists; a backup never replaces a file\n", target.c_str());
    return 1;
  }
  std::string db = o.data + "/" + kFillDatabaseName, tmp = target + ".tmp", error;
  if (access(db.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "velquor-vendor: no fill store at %s\n", db.c_str());
    return 1;
  }
  unlink(tmp.c_str());
  if (!BackupFillStore(db, tmp, error)) {
    unlink(tmp.c_str());
    std::fprintf(stderr, "velquor-vendor: backup failed: %s\n", error.c_str());
    return 1;
  }
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    std::fprintf(stderr, "velquor-vendor: cannot write %s\n", target.c_str());
    return 1;
  }
  std::printf("fill store copied to %s\n", target.c_str());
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

// A fill limit given on the command line: a whole number from 1 to 10^9.
bool ReadFillLimit(const char* flag, const std::string& text, int64_t& value) {
  if (text.empty()) return true;
  bool digits = text.size() <= 10 && text[0] != '0';
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoll(text) > 1000000000) {
    std::fprintf(stderr, "velquor-vendor: %s wants a whole number from 1 to 1000000000, not \"%s\"\n", flag,
                 text.c_str());
    return false;
  }
  value = std::stoll(text);
  return true;
}

bool ReadFillLimits(const Options& o, FillLimits& limits) {
  int64_t address = static_cast<int64_t>(limits.per_address_per_minute);
  int64_t machine = static_cast<int64_t>(limits.per_machine_per_minute);
  if (!ReadFillLimit("--fill-address-rate", o.fill_address_rate, address) ||
      !ReadFillLimit("--fill-machine-rate", o.fill_machine_rate, machine) ||
      !ReadFillLimit("--fill-machine-day", o.fill_machine_day, limits.per_machine_per_day) ||
      !ReadFillLimit("--fill-store-max-mb", o.fill_store_max_mb, limits.store_max_mb) ||
      !ReadFillLimit("--fill-min-free-mb", o.fill_min_free_mb, limits.min_free_mb))
    return false;
  limits.per_address_per_minute = static_cast<double>(address);
  limits.per_machine_per_minute = static_cast<double>(machine);
  return true;
}

// Downloads sent by the service: at once per client address, the least
// average rate (bytes a second) and the seconds before that rate counts.
bool ReadDownloadLimits(const Options& o, HttpLimits& limits) {
  int64_t per_address = static_cast<int64_t>(limits.downloads_per_address);
  int64_t rate = static_cast<int64_t>(limits.min_rate);
  int64_t grace = limits.rate_grace_ms / 1000;
  if (!ReadFillLimit("--download-per-address", o.download_per_address, per_address) ||
      !ReadFillLimit("--download-min-rate", o.download_min_rate, rate) ||
      !ReadFillLimit("--download-grace", o.download_grace, grace))
    return false;
  if (grace > 86400) {
    std::fprintf(stderr, "velquor-vendor: --download-grace wants at most 86400 seconds\n");
    return false;
  }
  limits.downloads_per_address = static_cast<size_t>(per_address);
  limits.min_rate = static_cast<uint64_t>(rate);
  limits.rate_grace_ms = static_cast<int>(grace * 1000);
  return true;
}

// Room for the connections the server keeps open.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(lim.rlim_max, 8192);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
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
  if (!ReadFillLimits(o, service.fill_limits)) return 2;
  std::string keys = KeysDir(o), error;
  if (!ReadKey(keys, kRulesKeyFile, service.rules_key, error)) {
    std::fprintf(stderr, "velquor-vendor: %s\n", error.c_str());
    return 1;
  }
  service.data_dir = o.data;
  service.release_redirect = o.release_redirect;
  service.rules.path = o.rules.empty() ? SourceDir() + "/rules/sandbox_rules.json" : o.rules;
  if (!LoadRules(service.rules, error)) {
    PrintErrorLines(error);
    return 1;
  }

  RaiseOpenFileLimit();
  HttpLimits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 2048 + 64)
    limits.max_connections = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
  if (!ReadDownloadLimits(o, limits)) return 2;
  HttpServer server(limits);
  InstallRoutes(server, service);
  int bound = server.Bind(host, port);
  if (bound <= 0) {
    std::fprintf(stderr, "velquor-vendor: cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  const bool development_keys = IsDevelopmentRulesKey(service.rules_key);
  if (development_keys && !o.allow_development_keys && !server.BoundToLoopback()) {
    std::fprintf(stderr,
                 "velquor-vendor: refusing the development keys on %s, an address other machines can reach: "
                 "anyone holding the source can open and make their rules; pass --keys with the maker's "
                 "own key folder (velquor-vendor keygen)\n",
                 o.listen.c_str());
    std::fprintf(stderr, "velquor-vendor: --allow-development-keys serves them anyway, on a test machine only\n");
    return 1;
  }
  // A deployment serves through the web server in front on loopback: the
  // development keys there would reach every client just the same.
  if (development_keys && !o.allow_development_keys && !o.release_redirect.empty()) {
    std::fprintf(stderr,
                 "velquor-vendor: refusing the development keys behind a web server (--release-redirect): "
                 "anyone holding the source can open and make their rules; pass --keys with the maker's "
                 "own key folder (velquor-vendor keygen), or --allow-development-keys on a test machine\n");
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

  std::atomic<bool> stopping{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping.store(true);
    server.Stop();
  });

  LogLine("keys: " + keys + (development_keys ? " (development keys)" : ""));
  LogLine("rules: " + service.rules.path);
  LogLine("data: " + o.data);
  const FillLimits& fl = service.fill_limits;
  LogLine("fill reports: " + std::to_string(static_cast<int64_t>(fl.per_address_per_minute)) +
          " a minute per address, " + std::to_string(static_cast<int64_t>(fl.per_machine_per_minute)) +
          " a minute and " + std::to_string(fl.per_machine_per_day) + " a day per machine; store up to " +
          std::to_string(fl.store_max_mb) + " MB, leaving " + std::to_string(fl.min_free_mb) + " MB free");
  if (!service.release_redirect.empty())
    LogLine("downloads: sent by the web server in front");
  else
    LogLine("downloads: " + std::to_string(limits.downloads_per_address) + " at once per address, at least " +
            std::to_string(limits.min_rate) + " bytes a second after " + std::to_string(limits.rate_grace_ms / 1000) +
            " s");
  std::printf("velquor-vendor listening on http://%s:%d\n", host.c_str(), bound);
  std::fflush(stdout);

  bool clean = server.Run();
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
  if (o.command == "check-rules") return CheckRules(o);
  if (o.command == "rules-schema") return RulesSchemaCommand(o);
  if (o.command == "sign-build") return SignBuild(o);
  if (o.command == "backup") return Backup(o);
  if (o.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "velquor-vendor: unknown command %s\n", o.command.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}
