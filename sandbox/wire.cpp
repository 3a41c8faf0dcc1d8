// Wire helpers and seeded randomness of velquor-sandbox.
//
// Index
//   [SECTION] Time texts
//   [SECTION] Decimal texts
//   [SECTION] Bytes: base64, SHA-256, randomness
//   [SECTION] Files
//   [SECTION] JSON answers
//   [SECTION] Seeded randomness
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "sandbox.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Time texts
//-----------------------------------------------------------------------------

// Seconds added to the system clock (--wall-offset): lets a test run the
// sandbox at a chosen point of a crypto window. Set once before any thread starts.
static double wall_offset_s = 0;
// The virtual clock of an export (--export-recording): when set, WallNow is
// this time and no other, so the world's answers are those of a chosen moment
// without real time passing. Set only by the export, which runs on one thread.
static bool virtual_wall = false;
static double virtual_wall_s = 0;

// Replaces any earlier offset rather than adding to it. It has no effect once a virtual clock is
// set, because WallNow returns that time first.
void SetWallOffset(double seconds) { wall_offset_s = seconds; }

// Moves the whole process onto the virtual clock. Nothing in this file clears the flag, so a later
// call can only move the time to another moment.
void SetVirtualWall(double unix_s) {
  virtual_wall = true;
  virtual_wall_s = unix_s;
}

double WallNow() {
  if (virtual_wall) return virtual_wall_s;
  using namespace std::chrono;
  // The clock is cut to whole microseconds before the division, so the result is Unix seconds with
  // a fraction.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6 + wall_offset_s;
}

static std::tm UtcOf(double unix_s) {
  // floor instead of a plain cast, so that times before 1970 fall into the right second: -0.5
  // becomes -1, not 0. IsoUtcMillis takes its fraction from the same floor, which keeps seconds
  // and milliseconds consistent.
  std::time_t t = static_cast<std::time_t>(std::floor(unix_s));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string IsoUtc(double unix_s) {
  std::tm tm = UtcOf(unix_s);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string IsoUtcMillis(double unix_s) {
  std::tm tm = UtcOf(unix_s);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Milliseconds are cut, not rounded: 12.9996 prints as 12.999. Rounding up would need a carry
  // into the seconds that are already formatted above. The two clamps keep the field at three
  // digits.
  int ms = static_cast<int>((unix_s - std::floor(unix_s)) * 1000);
  if (ms > 999) ms = 999;
  if (ms < 0) ms = 0;
  char out[64];
  std::snprintf(out, sizeof out, "%.40s.%03dZ", buf, ms);
  return out;
}

std::string DateUtc(double unix_s) {
  std::tm tm = UtcOf(unix_s);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string SlugTimeUtc(double unix_s) {
  std::tm tm = UtcOf(unix_s);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M", &tm);
  return buf;
}

// The inverse of SlugTimeUtc. Writes *unix_s only on success, so a caller's value survives a
// refused text.
bool ParseSlugTimeUtc(const std::string& text, int64_t* unix_s) {
  // YYYY-MM-DD-HHMM, all digits where digits belong.
  if (text.size() != 15) return false;
  // Checking every position first means the std::stoi calls below see digits only and cannot
  // throw.
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = (i == 4 || i == 7 || i == 10);
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(8, 2));
  tm.tm_hour = std::stoi(text.substr(11, 2));
  tm.tm_min = std::stoi(text.substr(13, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59)
    return false;
  // Month 00 gives tm_mon -1, which passes the range check above. timegm turns it into December of
  // the year before, and the comparison with the reprinted text then refuses it.
  std::time_t t = timegm(&tm);
  // Reject dates that timegm normalised (30 February and the like).
  if (SlugTimeUtc(static_cast<double>(t)) != text) return false;
  *unix_s = static_cast<int64_t>(t);
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Decimal texts
//-----------------------------------------------------------------------------

int64_t RoundHalfAway(double v) {
  // Works on the magnitude so that halves move away from zero on both sides: 2.5 gives 3 and -2.5
  // gives -3, where floor(v + 0.5) alone would give -2. The result must fit an int64_t.
  return static_cast<int64_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

// Reads an unsigned plain decimal exactly, without passing through a double. Signs, spaces,
// exponents, ".5" and "5." are refused, and *micros stays untouched on failure. For "1.25" whole
// is 1 and frac is 25, which the padding loop turns into 250000.
bool ParseDecimalMicros(const std::string& text, int64_t* micros) {
  if (text.empty() || text.size() > 24) return false;
  size_t i = 0;
  int64_t whole = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + (text[i] - '0');
    // Tested after each digit, so whole stays far below the int64_t limit both here and when it is
    // multiplied at the end.
    if (whole > 1000000000000LL) return false;
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  int64_t frac = 0;
  if (i < text.size()) {
    if (text[i] != '.') return false;
    ++i;
    size_t fd = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the sixth may only be zeros, so "0.1000000" is accepted and "0.1000001" is
      // not. They still count in fd, which then makes the padding loop below do nothing.
      if (fd < 6) {
        frac = frac * 10 + (text[i] - '0');
      } else if (text[i] != '0') {
        return false;  // finer than a micro unit
      }
      ++fd;
      ++i;
    }
    if (fd == 0 || i != text.size()) return false;
    for (size_t k = fd; k < 6; ++k) frac *= 10;
  }
  *micros = whole * kMicros + frac;
  return true;
}

// Rounds in integers only. With 2 decimals unit is 10000, so 1255000 gives q = 1260000 / 10000 =
// 126, printed as "1.26". Decimals outside 0 to 6 are pulled into that range.
std::string MicrosText(int64_t micros, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 6) decimals = 6;
  int64_t unit = 1;
  for (int i = decimals; i < 6; ++i) unit *= 10;
  bool neg = micros < 0;
  int64_t a = neg ? -micros : micros;
  int64_t q = (a + unit / 2) / unit;  // half away from zero
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // The sign depends on the rounded value, so -4000 at 2 decimals prints "0.00" and not "-0.00".
  std::string out = neg && q != 0 ? "-" : "";
  out += std::to_string(q / scale);
  if (decimals > 0) {
    // Leading zeros of the fraction are lost in to_string and must be put back: q = 105 with scale
    // 100 leaves "5", which becomes "05" in "1.05".
    std::string f = std::to_string(q % scale);
    out += "." + std::string(static_cast<size_t>(decimals) - f.size(), '0') + f;
  }
  return out;
}

std::string MoneyText(int64_t micros) { return MicrosText(micros, 2); }

std::string FixedText(double v, int decimals) {
  char buf[64];
  // snprintf cuts a result longer than the buffer instead of writing past it.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

//-----------------------------------------------------------------------------
// [SECTION] Bytes: base64, SHA-256, randomness
//-----------------------------------------------------------------------------

std::string Base64Encode(const std::string& bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the one extra byte: 4 input
  // bytes need 8 characters and a 9 byte buffer. The resize below drops that NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" brings in 18 bits,
// gives the two bytes "Ma" and leaves 2 bits over. Line breaks and spaces are refused, and *bytes
// is written only on success.
bool Base64Decode(const std::string& text, std::string* bytes) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return false;
    // Old bits fall off the top of acc. That is harmless, since only the lowest `bits` bits are
    // still to be read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone last character, which cannot hold a byte. Padding may be
  // missing altogether, but there can be no more than two signs of it.
  if (pad > 2 || bits >= 6) return false;
  *bytes = out;
  return true;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // High nibble first, in lowercase: 64 characters for a digest of 32 bytes. Comparisons of
  // digests as text depend on this form.
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Any result other than 1 means the buffer holds no usable random bytes. The process stops, so
  // that no key is issued from the zeros out was filled with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "velquor-sandbox: the system has no randomness to issue keys\n");
    std::abort();
  }
  return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Files
//-----------------------------------------------------------------------------

bool ReadFileText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file inserts nothing and only sets the fail bit of ss, which is not looked at, so the
  // caller gets an empty text and true.
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

// Creates each missing parent in turn: "a/b" makes "a" and then "a/b". New directories are open to
// the owner only.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  // Runs one step past the end so that the last component is created as well, without needing a
  // trailing slash.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && cur != "/") {
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
      }
    }
    if (i < path.size()) cur.push_back(path[i]);
  }
  // mkdir also reports EEXIST when a plain file has the name, so only this check proves that the
  // path is a directory.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a neighbour file and renames it over the target, so a reader sees either the old text or
// the new one in full. The temporary name is fixed, so two writers of one path must not run at the
// same time.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so off advances by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on an
  // incomplete file. A failing close counts as a failed write too.
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  // The rename itself lasts through a crash only once the directory is synced. A failure here is
  // not reported, because the new text is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] JSON answers
//-----------------------------------------------------------------------------

Json ErrorBody(int code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

//-----------------------------------------------------------------------------
// [SECTION] Seeded randomness
//-----------------------------------------------------------------------------

uint64_t Mix64(uint64_t x) {
  // The splitmix64 step: it returns what Rng::Next would return from state x. Different inputs
  // always give different outputs. The worlds are drawn from these constants, so changing one
  // changes every seeded result.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Order matters: {1, 2} and {2, 1} hash differently. Each word is mixed before it joins h, so
// neighbouring small numbers such as game indexes still give unrelated results.
uint64_t HashWords(std::initializer_list<uint64_t> words) {
  uint64_t h = 0x243F6A8885A308D3ULL;
  for (uint64_t w : words) h = Mix64(h ^ Mix64(w));
  return h;
}

// 64-bit FNV-1a. The loop variable is unsigned, so bytes above 127 hash alike whether or not plain
// char is signed.
uint64_t HashText(const std::string& text) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd. The
// result can be 0 but never 1.
double UnitOf(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

// Box-Muller transform without state: the same h gives the same standard normal value, whatever
// was drawn before. The two constants turn h into two separate uniform values.
double NormalOf(uint64_t h) {
  double u1 = UnitOf(Mix64(h ^ 0x1111));
  double u2 = UnitOf(Mix64(h ^ 0x2222));
  // UnitOf can return 0, whose logarithm is minus infinity.
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// Advances state by a fixed step and returns a mix of it, so equal starting states give equal
// sequences.
uint64_t Rng::Next() {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Rng::Uniform() { return UnitOf(Next()); }

// Takes exactly two draws per call and does not keep the second normal value the transform could
// give. Coin and game paths depend on that count, and the separate statements fix the order of the
// draws.
double Rng::Normal() {
  double u1 = Uniform();
  double u2 = Uniform();
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

double NormalCdf(double x) { return 0.5 * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace vq
