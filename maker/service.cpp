// [SECTION] Log
// [SECTION] Rules document
// [SECTION] Release manifest
// [SECTION] Request checks and answers
// [SECTION] Routes
#include "service.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "engines/rules_schema.h"
#include "vendor_crypto.h"

namespace vq::vendor {

using Json = nlohmann::json;

//-----------------------------------------------------------------------------
// [SECTION] Log
//-----------------------------------------------------------------------------

std::string EscapeForLog(const std::string& text) {
  // Scans by byte and copies out what a terminal shows as text, turning the rest into \xNN. The
  // result can be up to four times as long as the input, which is why LogField counts widths
  // before it cuts.
  std::string out;
  out.reserve(text.size());
  // Writes one byte as four characters, high half first: 0x0a becomes \x0a.
  auto hex = [&out](unsigned char c) {
    static const char* kHex = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Doubled so that the output can be read back one way only: a request that holds the four
    // characters \x0a is logged as \\x0a, while a real line feed is logged as \x0a.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A well-formed UTF-8 sequence stays as it is, unless it is one of the
      // C1 controls U+0080 to U+009F, which terminals also obey.
      size_t len = (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
      // The length test comes first, so the continuation bytes read below lie inside the text even
      // when it ends in the middle of a sequence. Lead bytes that cannot start a sequence, such as
      // 0x80, 0xc1 or 0xf5, got length 0 and fail here.
      bool ok = len > 0 && i + len <= n;
      for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
      if (ok && len >= 3) {
        const unsigned char d = p[i + 1];
        // Four lead bytes narrow the range of the second byte: after 0xe0 and 0xf0 a low one would
        // be an overlong form, after 0xed a high one would be a surrogate, and after 0xf4 a high
        // one would lie above U+10FFFF.
        ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0) && !(c == 0xf0 && d < 0x90) &&
             !(c == 0xf4 && d >= 0x90);
      }
      if (ok && c == 0xc2 && p[i + 1] < 0xa0) ok = false;
      if (!ok) {
        // Just the one byte is escaped and the scan resumes at the next, so good text after a
        // broken lead survives: the bytes e2 41 come out as \xe2A. A C1 control such as c2 85
        // takes two rounds and comes out as \xc2\x85.
        hex(c);
        ++i;
        continue;
      }
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// Cuts the raw text and leaves the escaping to LogLine. Cutting after escaping could split a \xNN
// in two, and escaping here as well would double every backslash. The note on the original size is
// added on top of the cap.
std::string LogField(const std::string& text) {
  // Each byte counted at its widest escape ("\\" or "\xNN"), so the escaped
  // field stays within the cap whatever EscapeForLog makes of it.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t width = 0, i = 0;
  // Stops before the first byte that would pass the cap. With a cap of 10, three line feeds count
  // 4 and 8, the third would make 12, so i stays at 2.
  for (; i < text.size(); ++i) {
    const size_t w = p[i] == '\\' ? 2 : (p[i] < 0x20 || p[i] >= 0x7f) ? 4 : 1;
    if (width + w > kLogFieldMax) break;
    width += w;
  }
  // Nothing was cut. Past this line i is a valid index, which the step back below relies on.
  if (i == text.size()) return text;
  while (i > 0 && (p[i] & 0xc0) == 0x80) --i;  // not inside a UTF-8 sequence
  return text.substr(0, i) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The whole text is escaped, line feeds included, so a caller with several lines to log must call
// once per line, as CurrentRules does.
void LogLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  // The _r form fills the caller's own struct, so threads that log at the same time do not share a
  // buffer.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Request data reaches log lines: one line per entry, nothing a terminal obeys.
  std::string line = EscapeForLog(text);
  // Stamp and text go out in one call, which holds the stream's lock, so entries from different
  // threads do not mix within a line.
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

//-----------------------------------------------------------------------------
// [SECTION] Rules document
//-----------------------------------------------------------------------------

namespace {

// Leaves out untouched on failure. An empty file counts as read and gives an empty text, which the
// JSON parsers below then refuse.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Device, inode, size and change time: a different value means the file was
// replaced or written since it was last read.
std::string FileIdentity(const std::string& path) {
  struct stat st {};
  // A missing file gets a value of its own, so both its removal and its return count as a change
  // in CurrentRules.
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// Sets compact only on success and error only on failure. The error may span several lines, one
// per schema problem, and each names the path.
bool ParseRulesFile(const std::string& path, std::string& compact, std::string& error) {
  std::string text;
  if (!ReadFile(path, text)) {
    error = "cannot read " + path;
    return false;
  }
  try {
    Json doc = Json::parse(text);
    if (!doc.is_object()) {
      error = path + " does not hold a JSON object";
      return false;
    }
    // Nothing is sealed that the program's engines could not use: every
    // departure from the schema, one per line, each naming the member.
    const std::vector<std::string> problems = CheckRulesDocument(doc);
    if (!problems.empty()) {
      error.clear();
      for (const std::string& p : problems) error += (error.empty() ? "" : "\n") + path + ": " + p;
      return false;
    }
    // Writing the parsed document out again drops the file's white space and puts object keys in
    // sorted order, so a change of layout alone does not alter what clients receive.
    compact = doc.dump();
    return true;
  } catch (const std::exception& e) {
    error = path + " is not valid JSON: " + e.what();
    return false;
  }
}

}  // namespace

bool LoadRules(RulesSource& rules, std::string& error) {
  std::lock_guard<std::mutex> g(rules.lock);
  // Taken before the file is read. If the file is written during or after the read, the stored
  // identity is the older one, and the next CurrentRules sees a difference and reads again. Taken
  // afterwards, it could mark a stale document as current.
  std::string id = FileIdentity(rules.path);
  std::string compact;
  // On failure neither compact nor seen_id has changed, so the caller can report the error and the
  // source is as it was.
  if (!ParseRulesFile(rules.path, compact, error)) return false;
  rules.compact = std::move(compact);
  rules.seen_id = id;
  return true;
}

// Returns a copy made under the lock, so a reload by another thread cannot change it while it is
// being sealed. An unchanged file costs one stat; after a change, other callers wait until the new
// document has been parsed.
std::string CurrentRules(RulesSource& rules) {
  std::lock_guard<std::mutex> g(rules.lock);
  std::string id = FileIdentity(rules.path);
  if (id != rules.seen_id) {
    // Looked at once per change, so a bad file is reported once, not per request.
    rules.seen_id = id;
    std::string compact, error;
    if (ParseRulesFile(rules.path, compact, error)) {
      // Replaced only after the full parse and schema check, so callers get either the old
      // document or the new one, never a part.
      rules.compact = std::move(compact);
      LogLine("rules: reloaded " + rules.path);
    } else {
      // One log line per error; the last says what the service does.
      std::istringstream lines(error);
      std::string line, next;
      std::getline(lines, line);
      // Runs one line behind, so that the last line is still in hand after the loop and can carry
      // the closing words. Errors a and b give "rules: a" and then "rules: b; the last good
      // document stays in force".
      while (std::getline(lines, next)) {
        LogLine("rules: " + line);
        line = next;
      }
      LogLine("rules: " + line + "; the last good document stays in force");
    }
  }
  return rules.compact;
}

//-----------------------------------------------------------------------------
// [SECTION] Release manifest
//-----------------------------------------------------------------------------

ManifestResult ReadRelease(const std::string& data_dir, Release& release, std::string& error) {
  std::string path = data_dir + "/" + kManifestName;
  std::string text;
  if (!ReadFile(path, text)) {
    struct stat st {};
    // Tells the two failures apart: if stat fails as well, there is no release to offer, which is
    // a normal state; if the file is there but could not be read, that is an error worth logging.
    if (stat(path.c_str(), &st) != 0) return ManifestResult::kNone;
    error = "cannot read " + path;
    return ManifestResult::kDamaged;
  }
  try {
    Json m = Json::parse(text);
    // Filled as a local and moved out only after every check, so release is untouched unless the
    // result is kFound.
    Release r;
    r.build = m.at("build").get<int64_t>();
    r.file = m.at("file").get<std::string>();
    // The only optional member. A missing one of the others, or a member of the wrong type, throws
    // and ends as kDamaged below.
    r.notes = m.value("notes", std::string());
    r.sha256 = m.at("sha256").get<std::string>();
    r.sig = m.at("sig").get<std::string>();
    // The file is named by the manifest: it must stay inside the data folder.
    if (r.file.empty() || r.file.find('/') != std::string::npos || r.file == "." ||
        r.file == "..") {
      error = path + ": \"file\" must be a plain file name";
      return ManifestResult::kDamaged;
    }
    // The same range that CheckFillReport accepts for a build, so a program running an offered
    // build can also report its fills. It also keeps 0 free for the "no release" answer of the
    // version route.
    if (r.build < 1 || r.build > INT32_MAX) {
      error = path + ": \"build\" out of range";
      return ManifestResult::kDamaged;
    }
    release = std::move(r);
    return ManifestResult::kFound;
  } catch (const std::exception& e) {
    error = path + " is damaged: " + e.what();
    return ManifestResult::kDamaged;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Request checks and answers
//-----------------------------------------------------------------------------

namespace {

void Answer(HttpResponse& res, int status, const Json& body) {
  res.status = status;
  res.SetContent(body.dump(), "application/json");
}

void Fail(HttpResponse& res, int status, const std::string& message) {
  // A braced list of pairs whose first part is a string becomes a JSON object, here {"error":
  // "..."}.
  Answer(res, status, Json{{"error", message}});
}

// Upper-case digits are refused, so one identifier has one spelling. The live_fill route uses the
// text itself as the key for its rate limit, where two spellings would count as two machines.
bool IsMachineId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The JSON object of a POST body, with "product" and "machine" checked.
// False after answering the request with the reason.
// The JSON object of a POST body, with "product" and "machine" checked.
// False after answering the request with the reason.
bool ReadIdentifiedBody(const std::string& text, HttpResponse& res, Json& body) {
  try {
    body = Json::parse(text);
  } catch (const std::exception&) {
    Fail(res, 400, "the body is not JSON");
    return false;
  }
  // Must come before the member lookups, as a valid JSON text may also be a list, a number or
  // null.
  if (!body.is_object()) {
    Fail(res, 400, "the body must be a JSON object");
    return false;
  }
  auto product = body.find("product");
  if (product == body.end() || !product->is_string()) {
    Fail(res, 400, "\"product\" is missing");
    return false;
  }
  if (*product != kProduct) {
    Fail(res, 400, "unknown product");
    return false;
  }
  auto machine = body.find("machine");
  // The order matters: the iterator is tested before it is used, and the type before the value is
  // converted to a string, which would throw for a number.
  if (machine == body.end() || !machine->is_string() || !IsMachineId(*machine)) {
    Fail(res, 400, "\"machine\" must be 32 lower-case hexadecimal characters");
    return false;
  }
  return true;
}

// The query keys p and m of the version and download requests.
bool CheckQuery(const HttpRequest& req, HttpResponse& res) {
  // A missing key and a wrong one are both refused; HasParam only picks the message.
  if (req.Param("p") != kProduct) {
    Fail(res, 400, req.HasParam("p") ? "unknown product" : "query key p is missing");
    return false;
  }
  if (!IsMachineId(req.Param("m"))) {
    Fail(res, 400, "query key m must be 32 lower-case hexadecimal characters");
    return false;
  }
  return true;
}

// Wall-clock seconds with a fraction, used for the stored time and the day of the quota. The clock
// can be set back or forward, so the rate limits use the steady clock instead.
double UnixNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Served as it stands by the /terms route. The literal ends at the first closing parenthesis
// followed by a double quote, so the page must not contain that pair. Section 3 tells users what a
// fill report holds; keep it in step with CheckFillReport.
const char* kTermsPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velquor - Terms of use</title>
<style>
body { font-family: sans-serif; max-width: 46em; margin: 2em auto; padding: 0 1em; line-height: 1.5; color: #1c2430; }
h1 { font-size: 1.6em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
</style>
</head>
<body>
<h1>Velquor - Terms of use</h1>
<p>Velquor is a program that places bets on a prediction-market exchange automatically, on your own
exchange account, following trading rules that it downloads from this service. By using it you accept
the terms below.</p>
<h2>1. Paper money first</h2>
<p>Velquor starts in paper mode: it trades with pretend money against live order books and nothing is
bought for real. Real money is used only after you switch it on yourself and connect an API key of your
exchange account.</p>
<h2>2. Your money, your risk</h2>
<p>Prediction markets are risky. Velquor's rules and engines can lose money, including all of the money
you make available to them. Past results, paper results included, say nothing certain about the future.
The daily loss limit you set stops new bets for the rest of a day; it does not protect open bets. You
alone decide whether and how much real money Velquor may use, and you are responsible for the use of
your exchange account and for complying with the laws and the exchange rules that apply to you.</p>
<h2>3. What is sent to this service</h2>
<p>To download the trading rules and updates, Velquor sends a machine identifier: a one-way hash that
identifies the installation, not you. When real money is on, every real fill is reported to this
service: the market, the side, the number of shares, the price, the engine and the time, together with
the machine identifier and the program's build. Your exchange key and your balances are never sent.</p>
<h2>4. Updates</h2>
<p>Velquor installs new builds by itself once no bet is open. Every build is signed by its maker and is
installed only when the signature and the file's digest check out.</p>
<h2>5. No warranty</h2>
<p>Velquor is provided as it is, without any warranty. Its maker is not liable for losses from its use,
from interruptions of this service or of the exchange, or from errors in the trading rules, to the extent
the law allows.</p>
</body>
</html>
)";

}  // namespace

bool CheckFillReport(const Json& body, std::string& error) {
  // Returns a pointer into body, or null for an absent member. If body is not an object, find
  // gives end() too, so the check fails at "id" rather than throwing.
  auto member = [&body](const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* id = member("id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 255) {
    error = "\"id\" must be a text of 1 to 255 characters";
    return false;
  }
  // A build is a 32-bit positive number. The parser keeps a number without a
  // sign as unsigned: read as int64_t, one above INT64_MAX comes out negative.
  const Json* build = member("build");
  // A value written as 2.0 is a floating-point number to the parser and is refused. The signed
  // branch handles negative numbers, such as -5, and documents built in code from a plain int.
  const bool build_ok = build && build->is_number_integer() &&
                        (build->is_number_unsigned()
                             ? build->get<uint64_t>() >= 1 && build->get<uint64_t>() <= INT32_MAX
                             : build->get<int64_t>() >= 1 && build->get<int64_t>() <= INT32_MAX);
  if (!build_ok) {
    error = "\"build\" must be a whole number from 1 to 2147483647";
    return false;
  }
  const Json* count = member("count");
  // The comparisons are written as "not inside the range", so a NaN would be refused as well. A
  // fraction of a share is allowed; exactly 1e9 still passes.
  if (!count || !count->is_number() || !(count->get<double>() > 0) || !(count->get<double>() <= 1e9)) {
    error = "\"count\" must be a number of shares above 0";
    return false;
  }
  const Json* price = member("price");
  // Both ends are allowed, 0 and 1 included.
  if (!price || !price->is_number() || !(price->get<double>() >= 0) || !(price->get<double>() <= 1)) {
    error = "\"price\" must be a number from 0 to 1";
    return false;
  }
  const Json* engine = member("engine");
  if (!engine || !engine->is_string() ||
      (*engine != "CRYPTO" && *engine != "FAVORITES" && *engine != "CLOSER")) {
    error = "\"engine\" must be CRYPTO, FAVORITES or CLOSER";
    return false;
  }
  const Json* ts = member("ts");
  // The upper bound catches a time sent in milliseconds: 1700000000 passes, while the same moment
  // as 1700000000000 is refused.
  if (!ts || !ts->is_number() || !(ts->get<double>() > 0) || !(ts->get<double>() < 1e11)) {
    error = "\"ts\" must be a time in Unix seconds";
    return false;
  }
  const Json* is_long = member("long");
  if (!is_long || !is_long->is_boolean()) {
    error = "\"long\" must be true or false";
    return false;
  }
  for (const char* key : {"pick", "slug", "title"}) {
    const Json* text = member(key);
    if (!text || !text->is_string()) {
      error = std::string("\"") + key + "\" must be a text";
      return false;
    }
  }
  // The loop has shown that slug is present and a string, so the pointer is not null here. pick
  // and title may be empty.
  if (member("slug")->get_ref<const std::string&>().empty()) {
    error = "\"slug\" must not be empty";
    return false;
  }
  return true;
}

RangeResult ReadRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& length) {
  // first and length are not set for kWhole or kRefused, so the caller has to start them at 0 and
  // the file size, as the download route does.
  if (header.empty()) return RangeResult::kWhole;
  // "bytes=A-B", "bytes=A-" or "bytes=-N": one range; a list is refused.
  static const std::regex kOne(R"(bytes=\s*(\d{0,18})-(\d{0,18})\s*)");
  std::smatch m;
  // The pattern takes at most 18 digits per number, which fit in 64 bits, so the stoull calls
  // below cannot overflow; a longer number does not match and is refused. A lone "-" matches the
  // pattern but names no range.
  if (!std::regex_match(header, m, kOne) || (m[1].length() == 0 && m[2].length() == 0))
    return RangeResult::kRefused;
  if (m[1].length() == 0) {  // the last N bytes
    uint64_t n = std::stoull(m[2].str());
    if (n == 0 || size == 0) return RangeResult::kRefused;
    // Asking for more than there is gives the whole file. With a size of 1000, "bytes=-200" gives
    // length 200 and first 800, and "bytes=-5000" gives length 1000 and first 0.
    length = std::min(n, size);
    first = size - length;
    return RangeResult::kRange;
  }
  first = std::stoull(m[1].str());
  // Also refuses every start in an empty file, so size - 1 below cannot wrap around.
  if (first >= size) return RangeResult::kRefused;
  uint64_t last = m[2].length() == 0 ? size - 1 : std::stoull(m[2].str());
  if (last < first) return RangeResult::kRefused;
  // An end beyond the file is cut back, not refused. With a size of 1000, "bytes=900-2000" ends at
  // 999, and as both ends count, the length is 100.
  last = std::min(last, size - 1);
  length = last - first + 1;
  return RangeResult::kRange;
}


//-----------------------------------------------------------------------------
// [SECTION] Routes
//-----------------------------------------------------------------------------

void InstallRoutes(HttpServer& server, Service& service) {
  // The handlers keep a reference to service, not a copy, so it must outlive the server. They also
  // share its rules, fill store and rate tables.
  server.Route("POST", "/v1/presets", [&service](const HttpRequest& req, HttpResponse& res) {
    Json body;
    if (!ReadIdentifiedBody(req.body, res, body)) return;
    // CurrentRules is asked on each request, so an edited rules file is served without a restart.
    // An empty result from sealing is treated as failure.
    std::string box = SealBoxBase64(CurrentRules(service.rules), service.rules_key);
    if (box.empty()) {
      Fail(res, 500, "the rules could not be sealed");
      return;
    }
    Answer(res, 200, Json{{"box", box}});
  }, kPresetsBodyCap);

  server.Route("POST", "/v1/live_fill", [&service](const HttpRequest& req, HttpResponse& res) {
    // A copy, because the request is const and the text is moved into the record further down. The
    // report is stored exactly as it was sent, not as parsed and written out again.
    std::string text = req.body, error;
    Json body;
    if (!ReadIdentifiedBody(text, res, body)) return;
    if (!CheckFillReport(body, error)) {
      Fail(res, 400, error);
      return;
    }
    FillRecord record;
    record.received = UnixNow();
    // The two checks above have shown that these members exist with the right types. Without them,
    // operator[] would add a null member and get would throw.
    record.machine = body["machine"].get<std::string>();
    record.build = body["build"].get<int64_t>();
    record.id = body["id"].get<std::string>();
    record.body = std::move(text);

    // Nobody fills the disk with valid reports: a rate per client address
    // and per machine, a number per machine and day, and room on the disk.
    const FillLimits& limits = service.fill_limits;
    // Seconds on a clock that does not jump when the system time is set, so a correction can
    // neither empty nor refill the rate limits.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::string address = ClientAddressKey(req.remote_addr, req.Header("X-Forwarded-For"));
    // Comes after the checks on the body, so a malformed report is answered with 400 and takes no
    // token. A positive result is the number of seconds to wait and is passed on as Retry-After.
    int64_t wait = TakeToken(service.fills_by_address, address, limits.per_address_per_minute, now);
    if (wait > 0) {
      res.SetHeader("Retry-After", std::to_string(wait));
      Fail(res, 429, "too many reports from this address; send them again later");
      return;
    }
    wait = TakeToken(service.fills_by_machine, record.machine, limits.per_machine_per_minute, now);
    if (wait > 0) {
      res.SetHeader("Retry-After", std::to_string(wait));
      Fail(res, 429, "too many reports from this machine; send them again later");
      return;
    }
    const std::string database = service.data_dir + "/" + kFillDatabaseName;
    const int64_t free_bytes = FreeBytes(service.data_dir);
    // Counts the new report along with what is already stored, so the limit is tested before the
    // write and not after it.
    if (FillStoreBytes(database) + static_cast<int64_t>(record.body.size()) > limits.store_max_mb * 1024 * 1024 ||
        free_bytes < limits.min_free_mb * 1024 * 1024) {
      // Said once a minute at most, however many reports are refused.
      static std::atomic<int64_t> last_said{-60};
      // In whole seconds of the steady clock. Since last_said starts at -60, the first refusal is
      // logged even when that clock is still near zero.
      const int64_t minute = static_cast<int64_t>(now);
      int64_t said = last_said.load();
      // Of several threads that read the same old value, only one succeeds in the exchange and
      // writes the line.
      if (minute - said >= 60 && last_said.compare_exchange_strong(said, minute))
        LogLine("live_fill: refused, the fill store is full (" + std::to_string(FillStoreBytes(database)) +
                " bytes stored, " + std::to_string(free_bytes) + " bytes free on the disk)");
      res.SetHeader("Retry-After", "3600");
      Fail(res, 503, "the report could not be stored; send it again later");
      return;
    }
    FillQuota quota;
    quota.per_day = limits.per_machine_per_day;
    // Rounds down to midnight UTC: 1700000000 / 86400 is 19675.9, and 19675 * 86400 gives
    // 1699920000. The wait in the kOverQuota answer starts from the same received time, so both
    // refer to the same day.
    quota.day_start = std::floor(record.received / 86400) * 86400;
    switch (StoreFill(service.fills, record, &error, &quota)) {
      case StoreResult::kOverQuota:
        res.SetHeader("Retry-After", std::to_string(SecondsToNextUtcDay(record.received)));
        Fail(res, 429, "this machine has sent as many reports as a day takes; send them again tomorrow");
        break;
      case StoreResult::kStored:
        Answer(res, 200, Json{{"ok", true}, {"stored", true}});
        break;
      // Also a 200 with "ok" true, so a client that repeats a report because it never saw the
      // first answer learns that it has arrived and can stop sending.
      case StoreResult::kDuplicate:
        Answer(res, 200, Json{{"ok", true}, {"stored", false}});
        break;
      case StoreResult::kFailed:
        // The database's own words go to the log, cut to the field cap; the client gets a general
        // message and a status that invites another try.
        LogLine("live_fill: the database refused a report: " + LogField(error));
        Fail(res, 503, "the report could not be stored; send it again later");
        break;
    }
  }, kFillBodyCap);

  server.Route("GET", "/v1/version", [&service](const HttpRequest& req, HttpResponse& res) {
    if (!CheckQuery(req, res)) return;
    Release release;
    std::string error;
    // The manifest is read from disk on each request, so a new release is offered as soon as its
    // manifest is in place.
    switch (ReadRelease(service.data_dir, release, error)) {
      case ManifestResult::kNone:
        // Build 0 cannot come from a valid manifest, so it marks "nothing offered" while the
        // answer keeps the same four members.
        Answer(res, 200, Json{{"build", 0}, {"notes", ""}, {"sha256", ""}, {"sig", ""}});
        return;
      case ManifestResult::kDamaged:
        LogLine("version: " + error);
        Fail(res, 500, "the release manifest is damaged");
        return;
      case ManifestResult::kFound:
        Answer(res, 200,
               Json{{"build", release.build}, {"notes", release.notes},
                    {"sha256", release.sha256}, {"sig", release.sig}});
        return;
    }
  });

  server.Route("GET", "/v1/download", [&service](const HttpRequest& req, HttpResponse& res) {
    if (!CheckQuery(req, res)) return;
    Release release;
    std::string error;
    ManifestResult found = ReadRelease(service.data_dir, release, error);
    // Here a damaged manifest gives the client the same 404 as an absent one, unlike the version
    // route with its 500; only the log tells them apart.
    if (found == ManifestResult::kDamaged) LogLine("download: " + error);
    if (found != ManifestResult::kFound) {
      Fail(res, 404, "no release is offered");
      return;
    }
    if (!service.release_redirect.empty()) {
      // The web server in front sends the file (and serves its ranges).
      res.status = 200;
      // No separator is put between the two parts, so the configured prefix has to end with its
      // own slash if it names a folder. ReadRelease has made sure that the file name holds none.
      res.SetHeader("X-Accel-Redirect", service.release_redirect + release.file);
      return;
    }
    const std::string path = service.data_dir + "/" + release.file;
    struct stat st {};
    // A folder under that name passes stat, so the type is tested too.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      LogLine("download: cannot open " + path);
      Fail(res, 404, "the release file is missing");
      return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // These starting values describe the whole file and stay in force when ReadRange returns
    // kWhole.
    uint64_t first = 0, length = size;
    res.SetHeader("Accept-Ranges", "bytes");
    switch (ReadRange(req.Header("Range"), size, first, length)) {
      case RangeResult::kWhole:
        res.status = 200;
        break;
      case RangeResult::kRange:
        res.status = 206;
        // The header names the last byte itself, hence the -1: first 900 and length 100 of 1000
        // bytes give "bytes 900-999/1000".
        res.SetHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                                           "/" + std::to_string(size));
        break;
      case RangeResult::kRefused:
        // With no valid range to name, a star stands in its place, and the size tells the client
        // what it may ask for.
        res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        Fail(res, 416, "one byte range within the file is served at most");
        return;
    }
    // Sent by the server from the file as the socket takes it: a build is
    // too large to hold in memory per request.
    res.SetFile(path, first, length, "application/octet-stream");
  });

  server.Route("GET", "/terms", [](const HttpRequest&, HttpResponse& res) {
    res.SetContent(kTermsPage, "text/html; charset=utf-8");
  });

  server.SetErrorLogger([](const HttpRequest& req, const std::string& what) {
    // Each field is cut on its own, so a very long path cannot crowd out the error text after it.
    LogLine("error in " + LogField(req.method) + " " + LogField(req.path) + ": " + LogField(what));
  });
  server.SetLogger([](const HttpRequest& req, const HttpResponse& res) {
    // Here too the path is cut by itself, so the status still ends the line.
    LogLine(LogField(req.method) + " " + LogField(req.path) + " " + std::to_string(res.status));
  });
}

}  // namespace vq::vendor
