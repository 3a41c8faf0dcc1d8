// The maker's service: its folders, the rules document it seals, the release
// it offers, and the HTTP routes.
//
//   POST /v1/presets    {"machine","product"} -> {"box": base64 of the sealed rules}
//   POST /v1/live_fill  one fill report -> stored once per (machine, id)
//   GET  /v1/version    ?p=&m= -> {"build","notes","sha256","sig"} (build 0: no release)
//   GET  /v1/download   ?p=&m= -> the released file
//   GET  /terms         the terms page
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fill_store.h"

namespace httplib {
class Server;
}

namespace vq::vendor {

inline constexpr const char* kProduct = "velquor";
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr const char* kManifestName = "release.json";
inline constexpr const char* kFillDatabaseName = "fills.sqlite3";

// Key file names inside a key folder.
inline constexpr const char* kRulesKeyFile = "rules_key.b64";
inline constexpr const char* kMakerSeedFile = "maker_seed.b64";
inline constexpr const char* kMakerPublicFile = "maker_public.b64";

// The rules document as last read from its file. The file is looked at again
// on every request; a change is read, and a file that is not valid JSON keeps
// the last good document in force.
struct RulesSource {
  std::string path;
  std::mutex lock;
  std::string compact;    // the last good document, compact JSON
  std::string seen_id;    // identity (device, inode, size, change time) of the file last looked at
};

// Reads the rules file now. False with a reason when it cannot be read or is not JSON.
bool LoadRules(RulesSource& rules, std::string& error);
// The document to seal, re-read first when the file has changed.
std::string CurrentRules(RulesSource& rules);

// A release as the manifest describes it.
struct Release {
  int64_t build = 0;
  std::string file;    // file name inside the data folder
  std::string notes;
  std::string sha256;  // lower-case hexadecimal digest of the file
  std::string sig;     // base64 Ed25519 signature over "<build>|<sha256>"
};
// Reads the manifest of `data_dir`. kNone: no manifest (no release).
enum class ManifestResult { kFound, kNone, kDamaged };
ManifestResult ReadRelease(const std::string& data_dir, Release& release, std::string& error);

struct Service {
  std::string data_dir;
  std::string rules_key;  // 32 raw bytes
  RulesSource rules;
  FillStore fills;
};

// Registers every route, the body limit and the JSON error answers on `server`.
void InstallRoutes(httplib::Server& server, Service& service);

// One line on standard error, prefixed with the local time.
void LogLine(const std::string& text);

}  // namespace vq::vendor
