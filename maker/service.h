// The maker's service: its folders, the rules document it seals, the release
// it offers, and the HTTP routes.
//
//   POST /v1/presets    {"machine","product"} -> {"box": base64 of the sealed rules}
//   POST /v1/live_fill  one fill report -> stored once per (machine, id)
//   GET  /v1/version    ?p=&m= -> {"build","notes","sha256","sig"} (build 0: no release)
//   GET  /v1/download   ?p=&m= -> the released file (one byte range at most)
//   GET  /terms         the terms page
//
// The routes run on HttpServer (http_server.h), which reads every request
// whole within the limits below before a route sees it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fill_limits.h"
#include "fill_store.h"
#include "http_server.h"

namespace vq::vendor {

inline constexpr const char* kProduct = "velquor";
// Largest request bodies. A rules request is two short members; a real fill
// report is a few hundred bytes (its title is the longest member).
inline constexpr size_t kPresetsBodyCap = 1024;
inline constexpr size_t kFillBodyCap = 8 * 1024;
inline constexpr const char* kManifestName = "release.json";
inline constexpr const char* kFillDatabaseName = "fills.sqlite3";

// Key file names inside a key folder.
inline constexpr const char* kRulesKeyFile = "rules_key.b64";
inline constexpr const char* kMakerSeedFile = "maker_seed.b64";
inline constexpr const char* kMakerPublicFile = "maker_public.b64";

// The rules document as last read from its file. The file is looked at again
// on every request; a change is read, and a file that is not valid JSON, or
// breaks the rules schema (engines/rules_schema.h), keeps the last good
// document in force.
struct RulesSource {
  std::string path;
  std::mutex lock;
  std::string compact;    // the last good document, compact JSON
  std::string seen_id;    // identity (device, inode, size, change time) of the file last looked at
};

// Reads the rules file now. False with a reason when it cannot be read or is not
// JSON, or with one line per schema error ("PATH: member: what is wrong").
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
  // Not empty: the download is sent by the web server in front, which is told
  // the file's location (this prefix and the file name) in an X-Accel-Redirect
  // header; the service sends no file bytes itself.
  std::string release_redirect;
  // Fill reports: the limits, and the rates spent by address and by machine.
  FillLimits fill_limits;
  RateTable fills_by_address;
  RateTable fills_by_machine;
};

// Registers every route with its body limit, and the log, on `server`.
void InstallRoutes(HttpServer& server, Service& service);

// Checks the members of a fill report whose "product" and "machine" were
// checked already. False with the reason.
bool CheckFillReport(const nlohmann::json& body, std::string& error);

// A byte range of a file of `size` bytes asked for in a Range header.
// kWhole: no Range header; kRefused: a range list, overlapping or unsatisfiable
// ranges (one range is served at most).
enum class RangeResult { kWhole, kRange, kRefused };
RangeResult ReadRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& length);

// `text` with every control character, backslash and invalid UTF-8 byte
// written as an escape, so request data cannot forge or garble a log line.
std::string EscapeForLog(const std::string& text);
// At most kLogFieldMax characters of `text` once escaped: a longer field is
// cut (never inside a UTF-8 sequence) and ends in "... (N bytes)", so request
// data cannot make a log line much longer than the request itself was.
inline constexpr size_t kLogFieldMax = 256;
std::string LogField(const std::string& text);
// One line on standard error, prefixed with the local time; escaped.
void LogLine(const std::string& text);

}  // namespace vq::vendor
