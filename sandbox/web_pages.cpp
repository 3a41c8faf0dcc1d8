// The exchange's web pages of velquor-sandbox, served by the gateway listener
// at the exchange web address of the sandbox profile: the home page, the
// markets with their books, a key's portfolio, and Settings -> API keys, where
// a person makes the key a trading program signs with and revokes keys.
//
// Pages are HTML written here (a small stylesheet and, on the page that shows
// a new secret, a small script for the copy buttons), with no outside fetch.
// Every text that comes from outside (scenario titles and names, Key IDs,
// form values, query values) goes through Esc before it is written.
//
// Forms change accounts, so they are taken only from this site's own pages:
// the browser's Origin (or Referer) must be this listener's own address, and
// the form must carry the run's random token. A page of another site open in
// the same browser can post to loopback but can send neither. The Host must
// name loopback too, so a site whose name was pointed at 127.0.0.1 gets
// nothing. The listener binds 127.0.0.1 only, like the rest of the sandbox.
//
// Index
//   [SECTION] HTML text
//   [SECTION] Page frame and stylesheet
//   [SECTION] Request checks: host, origin, form token
//   [SECTION] Form bodies and amounts
//   [SECTION] Home and settings
//   [SECTION] API keys
//   [SECTION] Portfolio
//   [SECTION] Markets
//   [SECTION] Routes
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

#include "sandbox.h"

namespace vq {

namespace {

//-----------------------------------------------------------------------------
// [SECTION] HTML text
//-----------------------------------------------------------------------------

std::string Esc(const std::string& text) {
  // The input is read once, character by character, so an entity written here is not escaped
  // again. Running Esc over its own output would do that: "&lt;" would become "&amp;lt;". Text is
  // therefore escaped once, where it is written. Both quote characters are covered because results
  // also go inside quoted attributes.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and line breaks have no place in a page.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
        else out.push_back(c);
    }
  }
  return out;
}

// Percent-encoding of a query value (a Key ID in a link).
std::string UrlValue(const std::string& text) {
  // Letters, digits and - _ . ~ pass through; each other byte becomes a percent sign and two hex
  // digits, so "a b" gives "a%20b". The loop variable is unsigned so that c >> 4 stays within 0 to
  // 15 for UTF-8 bytes above 0x7F and indexes kHex correctly.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// $1,234.56 (micro-dollars rounded to cents).
std::string Money(int64_t micros) {
  // The sign is taken off first and put back at the end, so the grouping below sees digits only.
  // The code relies on MoneyText writing a '.': without one, the last substr would throw.
  std::string t = MoneyText(micros < 0 ? -micros : micros);
  size_t dot = t.find('.');
  std::string whole = t.substr(0, dot), grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in front of a digit when the digits left, this one included, are a multiple of
    // three. In 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(whole[i]);
  }
  // A small negative amount that rounds to 0.00 loses its minus, so the page never shows -$0.00.
  return (micros < 0 && t != "0.00" ? "-$" : "$") + grouped + t.substr(dot);
}

// A price of one share in cents: 80¢, 80.5¢ for a finer admin price.
std::string Cents(int64_t px_micros) {
  std::string t = MicrosText(px_micros * 100, 4);  // cents with four decimals
  // Zeros are cut only while the text still has a dot, so 80.5000 becomes 80.5 and 80.0000 becomes
  // 80, and the zero that belongs to 80 itself stays.
  while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
    bool dot = t.back() == '.';
    t.pop_back();
    if (dot) break;
  }
  return t + "\xc2\xa2";
}

// A quantity within 1e-9 of a whole number prints as an integer, which hides floating-point
// residue. Others get up to three decimals: 2.5 is first "2.500", then "2.5". The dot stops the
// zero-stripping loop, so digits before it are not touched.
std::string SharesText(double q) {
  if (std::fabs(q - std::round(q)) < 1e-9) return std::to_string(static_cast<int64_t>(std::llround(q)));
  std::string t = FixedText(q, 3);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

// 2025-06-01 14:15:07 UTC; an unknown time as a dash.
std::string TimeText(double unix_s) {
  // Written as a negated comparison so that NaN takes this branch too, along with zero and
  // negative times. An order without a received time reaches here as 0.
  if (!(unix_s > 0)) return "\xe2\x80\x94";
  std::time_t t = static_cast<std::time_t>(std::floor(unix_s));
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so requests served on different threads do not share a
  // buffer as they would with gmtime.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Hours and minutes in UTC without a date. Unlike TimeText it has no dash for an unknown time, and
// the callers write "UTC" after the range themselves.
std::string ShortTime(double unix_s) {
  std::time_t t = static_cast<std::time_t>(std::floor(unix_s));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Phase::kMissing has no text of its own and falls to "Unknown". The results are fixed strings
// without HTML characters, so callers write them without Esc.
const char* PhaseText(Phase p) {
  switch (p) {
    case Phase::kUpcoming: return "Upcoming";
    case Phase::kOpen: return "Open";
    case Phase::kClosed: return "Closed, settles soon";
    case Phase::kSettled: return "Settled";
    default: return "Unknown";
  }
}

// The slug is percent-encoded for the path and the title is escaped for HTML, so callers pass both
// raw. A market with an empty title is shown by its slug.
std::string MarketLink(const std::string& slug, const std::string& title) {
  return "<a href=\"/markets/" + Esc(UrlValue(slug)) + "\">" + Esc(title.empty() ? slug : title) + "</a>";
}

//-----------------------------------------------------------------------------
// [SECTION] Page frame and stylesheet
//-----------------------------------------------------------------------------

const char* kStyle = R"CSS(
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 "DejaVu Sans",system-ui,sans-serif;color:#16202b;background:#f3f5f8}
a{color:#1b5fc1}
.sandbox{background:#f6b500;color:#231b00;font-size:13px;font-weight:600;padding:6px 28px}
.sandbox b{background:#231b00;color:#f6b500;border-radius:3px;padding:1px 7px;margin-right:10px;letter-spacing:.08em}
header{display:flex;align-items:center;gap:36px;background:#0f1c2e;padding:14px 28px}
header .brand{color:#fff;font-size:18px;font-weight:700;text-decoration:none}
header nav a{color:#b9c8dc;text-decoration:none;font-weight:600;margin-right:22px;padding-bottom:3px}
header nav a.on,header nav a:hover{color:#fff;border-bottom:2px solid #4c9bff}
main{max-width:1080px;margin:26px auto;padding:0 28px}
h1{font-size:26px;margin:0 0 14px}
h2{font-size:18px;margin:26px 0 10px}
p.lead{font-size:16px;color:#3b4856;max-width:760px}
.card{background:#fff;border:1px solid #dbe2ea;border-radius:8px;padding:16px 20px;margin:0 0 18px}
.card h2:first-child{margin-top:0}
.tiles{display:flex;gap:16px;flex-wrap:wrap;margin:20px 0}
.tile{flex:1 1 260px;background:#fff;border:1px solid #dbe2ea;border-radius:8px;padding:14px 18px;text-decoration:none;color:inherit}
.tile:hover{border-color:#4c9bff}
.tile h2{margin:0 0 6px;color:#1b5fc1}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid #dbe2ea;margin:0 0 8px}
th,td{text-align:left;padding:7px 12px;border-bottom:1px solid #edf0f4;vertical-align:top}
th{background:#eef2f6;color:#4a5868;font-size:13px}
.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
code{font:13px/1.5 "DejaVu Sans Mono",monospace;background:#eef2f6;border-radius:4px;padding:2px 6px;word-break:break-all}
.message{border-radius:8px;padding:12px 16px;margin:0 0 18px;font-weight:600}
.error{background:#fdecee;border:1px solid #e6a0a9;color:#7b0f1f}
.notice{background:#e8f6ee;border:1px solid #9dd2b2;color:#12512b}
.newkey{background:#fffbea;border:2px solid #f6b500}
.newkey .row{display:flex;align-items:center;gap:10px;margin:8px 0}
.newkey .row span{width:70px;font-weight:600}
form.inline{display:inline;margin-left:10px}
label{font-weight:600;margin-right:8px}
input,select{font:inherit;padding:6px 10px;border:1px solid #c3ccd8;border-radius:6px}
button{font:inherit;font-weight:600;border:0;border-radius:6px;padding:7px 14px;background:#1b5fc1;color:#fff;cursor:pointer}
button.copy{background:#e3eaf4;color:#16202b;padding:4px 12px}
button.danger{background:#fff;color:#a61b29;border:1px solid #e6a0a9;padding:3px 10px}
.muted{color:#5f6b78}
.revoked{color:#a61b29;font-weight:600}
.active{color:#14753e;font-weight:600}
dl.summary{display:flex;gap:40px;margin:0}
dl.summary dt{color:#5f6b78;font-size:13px}
dl.summary dd{margin:0;font-size:20px;font-weight:700}
footer{max-width:1080px;margin:30px auto;padding:0 28px;color:#7a8694;font-size:12px}
)CSS";

// Copies the text of the element named by data-copy; the button says whether it worked.
const char* kCopyScript = R"JS(
document.querySelectorAll('button[data-copy]').forEach(function (b) {
  b.addEventListener('click', function () {
    var text = document.getElementById(b.getAttribute('data-copy')).textContent;
    var done = function () { b.textContent = 'Copied'; setTimeout(function () { b.textContent = 'Copy'; }, 2000); };
    var byHand = function () {
      var t = document.createElement('textarea');
      t.value = text;
      document.body.appendChild(t);
      t.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) {}
      t.remove();
      if (ok) done(); else b.textContent = 'Select it and copy';
    };
    if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).then(done, byHand);
    else byHand();
  });
});
)JS";

// One page as a handler hands it to SendPage. The title is raw text, which SendPage escapes, while
// the body is finished HTML written as it is, so whoever builds the body must already have escaped
// outside text in it. An empty nav highlights no tab.
struct Page {
  std::string title;        // <title> and the heading
  std::string nav;          // "markets", "portfolio" or "settings": the highlighted tab
  std::string body;         // HTML inside <main>, after the heading
  bool copy_script = false; // the copy buttons of a new key
};

// Wraps the body in the common frame and sets the security headers. It takes no lock; the handlers
// build the body under sb.lock and call this after releasing it, so other requests do not wait for
// the frame to be put together.
void SendPage(Sandbox& sb, httplib::Response& res, int status, const Page& page) {
  // A fresh nonce per answer lets exactly this page's style and script run.
  std::string nonce = Base64Encode(RandomBytes(16));
  // The arguments go into the link unescaped, so they must stay literals like the three used
  // below.
  auto tab = [&](const char* id, const char* href, const char* label) {
    return std::string("<a href=\"") + href + "\"" + (page.nav == id ? " class=\"on\"" : "") + ">" + label + "</a>";
  };
  std::string html;
  html.reserve(page.body.size() + 6000);
  html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  // The home page carries the site name alone; other pages get it as a suffix, as in "Markets ·
  // Sandbox exchange".
  html += "<title>" + Esc(page.title == "Sandbox exchange" ? page.title : page.title + " \xc2\xb7 Sandbox exchange") +
          "</title>";
  html += "<style nonce=\"" + nonce + "\">" + kStyle + "</style></head><body>\n";
  html += "<div class=\"sandbox\" id=\"sandbox-mark\"><b>SANDBOX</b>A simulated exchange on this computer "
          "(velquor-sandbox). Pretend money only: nothing here is real or leaves this machine.</div>\n";
  html += "<header><a class=\"brand\" href=\"/\">Sandbox exchange</a><nav>" + tab("markets", "/markets", "Markets") +
          tab("portfolio", "/portfolio", "Portfolio") + tab("settings", "/settings", "Settings") + "</nav></header>\n";
  // Only the title is escaped here. Escaping the body as well would show its tags as text.
  html += "<main><h1>" + Esc(page.title) + "</h1>\n" + page.body + "</main>\n";
  html += "<footer>velquor-sandbox \xc2\xb7 seed " + std::to_string(sb.scenario.seed) +
          " \xc2\xb7 served on 127.0.0.1 only \xc2\xb7 " + Esc(TimeText(WallNow())) + "</footer>\n";
  // The script tag has to carry the nonce named in the policy header below, or the browser refuses
  // to run it. It comes after main so that the copy buttons exist when it looks for them.
  if (page.copy_script) html += "<script nonce=\"" + nonce + "\">" + kCopyScript + "</script>\n";
  html += "</body></html>\n";

  res.status = status;
  // Pages can hold a new secret and always may hold account data or the form token, so the browser
  // is told not to keep a copy.
  res.set_header("Cache-Control", "no-store");
  // Everything is forbidden except what is listed: style and script blocks with this answer's
  // nonce, and forms sent to this site. A nonce does not cover style="" or onclick="" attributes,
  // so new styling belongs in kStyle and new behaviour in a nonced script.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
                     "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  // The browser must go on sending Referer to this site's own pages, because FormFromOwnPage falls
  // back on it when there is no Origin. A policy of no-referrer would break that path.
  res.set_header("Referrer-Policy", "same-origin");
  res.set_content(html, "text/html; charset=utf-8");
}

// Takes raw text and escapes it here, so callers must not escape it first. Empty text gives no
// element at all, which lets KeysBody pass its error and notice without testing them. The kind and
// id are written as they are and must be literals.
std::string MessageBox(const std::string& kind, const std::string& id, const std::string& text) {
  if (text.empty()) return "";
  return "<div class=\"message " + kind + "\" id=\"" + id + "\" role=\"" + (kind == "error" ? "alert" : "status") +
         "\">" + Esc(text) + "</div>\n";
}

//-----------------------------------------------------------------------------
// [SECTION] Request checks: host, origin, form token
//-----------------------------------------------------------------------------

std::string Upper(std::string s) {
  // Changes ASCII letters only and does not depend on the locale; bytes of UTF-8 characters pass
  // unchanged.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Used to compare the Host, Origin, Referer and Content-Type headers without regard to case. ASCII
// only, like Upper.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Answers 421 (Misdirected Request). The address in the message is built from the port the
// connection arrived on, not from the Host header that was refused.
void RefuseHost(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Page page;
  page.title = "Wrong address";
  page.body = MessageBox("error", "error",
                         "These pages are served at http://127.0.0.1:" + std::to_string(req.local_port) +
                             "/ only. Open that address instead.");
  SendPage(sb, res, 421, page);
}

// CRYPTO_memcmp takes one length for both buffers, so the sizes must be equal before it is called.
// Its running time does not depend on where the first difference lies, so timing does not tell how
// much of a guessed token was right.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A form that changes accounts: posted from a page of this site (Origin, or
// Referer when a browser sends no Origin) and carrying this run's token.
bool FormFromOwnPage(Sandbox& sb, const httplib::Request& req, const std::string& origin,
                     const std::string& token) {
  std::string from = req.get_header_value("Origin");
  bool own = false;
  if (!from.empty()) {
    own = Lower(from) == origin;
  } else {
    std::string referer = Lower(req.get_header_value("Referer"));
    own = referer.compare(0, origin.size() + 1, origin + "/") == 0;
  }
  // An empty run token refuses each form. Without that test, a form with no token field, which
  // Field reports as "", would equal it.
  return own && !sb.form_token.empty() && SameText(token, sb.form_token);
}

//-----------------------------------------------------------------------------
// [SECTION] Form bodies and amounts
//-----------------------------------------------------------------------------

int HexDigit(char c) {
  // Returns -1 for a character that is not a hex digit; FormDecode tests for this before it
  // combines two digits.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // In this encoding a plus sign means a space, and a real plus arrives as %2B: 2 * 16 + 11 =
    // 43, the code of '+'. A percent sign not followed by two hex digits is kept as typed, so
    // "100%" stays "100%".
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      // Together with the loop's own step this moves past all three characters of the escape.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Fields of an application/x-www-form-urlencoded body; the first of a repeated
// name counts. Any other body has no fields.
std::map<std::string, std::string> FormFields(const httplib::Request& req) {
  std::map<std::string, std::string> fields;
  // Only the start of the header is compared, so a suffix such as "; charset=utf-8" is accepted.
  if (Lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0) return fields;
  size_t start = 0;
  // An empty body runs the loop once with an empty pair, which is skipped. After the last pair,
  // end is the body size, so start becomes one more than that and the loop ends. Doubled or
  // trailing '&' also give empty pairs.
  while (start <= req.body.size()) {
    size_t end = req.body.find('&', start);
    if (end == std::string::npos) end = req.body.size();
    std::string pair = req.body.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      // The body is split at '&' and '=' before decoding, so an encoded separator stays inside its
      // value: "a=1%262" gives a the value "1&2". A pair without '=' becomes a name with an empty
      // value.
      std::string name = FormDecode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
      // emplace leaves an existing entry alone, which is what makes the first of a repeated name
      // count.
      fields.emplace(name, value);
    }
    start = end + 1;
  }
  return fields;
}

// A missing field and an empty one both read as "", so handlers have a single case to refuse.
std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

// Starting cash as typed: dollars with at most two decimals, an optional "$"
// and thousands commas, from 0 to kMaxStartingCash. Anything else gives the
// message to show.
bool ParseStartingCash(const std::string& typed, int64_t* micros, std::string* error) {
  // Surrounding blanks are dropped. For text made only of blanks both searches give npos, and the
  // result is the empty string, which gets its own message below.
  size_t a = typed.find_first_not_of(" \t\r\n");
  size_t b = typed.find_last_not_of(" \t\r\n");
  std::string t = a == std::string::npos ? "" : typed.substr(a, b - a + 1);
  const std::string example = " Type a number of dollars, for example 1000 or 250.50.";
  if (t.empty()) {
    *error = "Enter the starting cash." + example;
    return false;
  }
  // A minus may stand before or after the dollar sign: "-$5" and "$-5" both set the flag. It is
  // taken off rather than refused at once, so that "-abc" is later reported as not a number and
  // only a well-formed negative amount gets the negative message. "-0" counts as negative too.
  bool negative = false;
  if (t[0] == '-') {
    negative = true;
    t.erase(0, 1);
  }
  if (!t.empty() && t[0] == '$') t.erase(0, 1);
  if (!negative && !t.empty() && t[0] == '-') {
    negative = true;
    t.erase(0, 1);
  }
  // Thousands commas: only where they belong (1,000 or 12,345,678).
  size_t dot = t.find('.');
  // frac keeps its dot: "250.50" splits into "250" and ".50". Later steps depend on this, both
  // when counting decimals and when joining the two parts again.
  std::string whole = t.substr(0, dot), frac = dot == std::string::npos ? "" : t.substr(dot);
  auto all_digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (whole.find(',') != std::string::npos) {
    size_t first = whole.find(',');
    // The first group has one to three digits, and what follows must be whole groups of a comma
    // and three digits, four characters each. "1,000" has 5 - 1 = 4 left and passes; "12,34" has 5
    // - 2 = 3 left and fails.
    bool ok = first >= 1 && first <= 3 && all_digits(whole.substr(0, first)) && (whole.size() - first) % 4 == 0;
    // The length check above guarantees three characters after each comma position, so all_digits
    // sees full groups here.
    for (size_t i = first; ok && i < whole.size(); i += 4) ok = whole[i] == ',' && all_digits(whole.substr(i + 1, 3));
    if (!ok) {
      *error = "The starting cash \"" + typed.substr(0, 40) + "\" is not a number." + example;
      return false;
    }
    // Commas go only after their places were checked; removing them first would let "1,0,0"
    // through as 100.
    whole.erase(std::remove(whole.begin(), whole.end(), ','), whole.end());
  }
  // Digits are required on both sides of a dot, so "5." and ".50" are refused as not a number.
  bool frac_ok = frac.empty() || all_digits(frac.substr(1));
  if (!all_digits(whole) || !frac_ok) {
    *error = "The starting cash \"" + typed.substr(0, 40) + "\" is not a number." + example;
    return false;
  }
  if (negative) {
    *error = "The starting cash cannot be negative.";
    return false;
  }
  // The dot is counted too, so a size of 3 means two decimals: ".50" passes and ".505" does not.
  if (frac.size() > 3) {
    *error = "The starting cash is in dollars and cents: give at most two decimals.";
    return false;
  }
  // Leading zeros go but one digit stays: "0012" becomes "12" and "000" becomes "0". This way the
  // digit count below measures the size of the amount. The earlier all_digits test ensures whole
  // is not empty, without which size() - 1 would wrap around.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  int64_t value = 0;
  // The nine-digit limit is tested first, so an overlong number is refused before it is converted
  // to micro-dollars. The caller's value is written only after all checks pass.
  if (whole.size() > 9 || !ParseDecimalMicros(whole + frac, &value) ||
      value > static_cast<int64_t>(kMaxStartingCash) * kMicros) {
    *error = "The starting cash can be at most " + Money(static_cast<int64_t>(kMaxStartingCash) * kMicros) + ".";
    return false;
  }
  *micros = value;
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Home and settings
//-----------------------------------------------------------------------------

void HomePage(Sandbox& sb, httplib::Response& res) {
  // One reading of the clock serves the listing and each phase, so all markets are counted for the
  // same instant.
  double now = WallNow();
  int games = 0, windows = 0;
  {
    std::lock_guard<std::mutex> g(sb.lock);
    // Only markets open for trading are counted; upcoming, closed and settled ones are passed
    // over. Whatever is not a game is counted as a crypto window.
    for (const MarketRef& ref : ListedEvents(sb, now)) {
      if (MarketAt(sb, ref, now).phase != Phase::kOpen) continue;
      (ref.kind == MarketRef::kGame ? games : windows) += 1;
    }
  }
  Page page;
  page.title = "Sandbox exchange";
  page.body =
      "<p class=\"lead\">A simulated prediction-market exchange running on this computer: live NBA and NFL "
      "games and up-or-down windows of coins, with order books, accounts and settlement. It stands in for the "
      "real exchange and its website, so a trading program can be tried with pretend money.</p>\n"
      "<div class=\"tiles\">"
      "<a class=\"tile\" href=\"/markets\"><h2>Markets</h2><p>" +
      std::to_string(games) + " games and " + std::to_string(windows) +
      " crypto windows open for trading, each with its order book.</p></a>"
      "<a class=\"tile\" href=\"/portfolio\"><h2>Portfolio</h2><p>Cash, positions, orders and settled results "
      "of a key's account.</p></a>"
      "<a class=\"tile\" href=\"/settings/api-keys\"><h2>Settings \xe2\x86\x92 API keys</h2><p>Make the key a "
      "trading program signs its orders with, or revoke one.</p></a></div>\n"
      "<div class=\"card\"><h2>Trade with Velquor on the sandbox</h2><ol>"
      "<li>Settings \xe2\x86\x92 API keys: <a href=\"/settings/api-keys\">create an API key</a> and copy its Key ID "
      "and secret (the secret is shown once).</li>"
      "<li>In Velquor, open ACCOUNT, paste both into the key card and press SAVE KEY.</li>"
      "<li>Switch real money on: the window shows LIVE, and the bets Velquor makes appear under "
      "<a href=\"/portfolio\">Portfolio</a>.</li></ol></div>\n";
  SendPage(sb, res, 200, page);
}

// The text is fixed and touches no accounts, so no lock is taken here.
void SettingsPage(Sandbox& sb, httplib::Response& res) {
  Page page;
  page.title = "Settings";
  page.nav = "settings";
  page.body =
      "<div class=\"tiles\"><a class=\"tile\" id=\"api-keys-link\" href=\"/settings/api-keys\"><h2>API keys</h2>"
      "<p>Make a key for a trading program, see your keys, revoke one.</p></a></div>\n";
  SendPage(sb, res, 200, page);
}

//-----------------------------------------------------------------------------
// [SECTION] API keys
//-----------------------------------------------------------------------------

struct KeysView {
  // Both messages are raw text. KeysBody passes them to MessageBox, which escapes them and writes
  // nothing for an empty one.
  std::string error;
  std::string notice;
  std::string cash_typed = "1000";   // the field's value (as typed after an error)
  // Set together with new_secret by PostCreateKey. A non-empty ID is what makes KeysBody show the
  // card with the secret and SendKeysPage add the copy script.
  std::string new_key_id;             // a key made by this request
  std::string new_secret;
};

// Called with sb.lock held.
std::string KeysBody(Sandbox& sb, const KeysView& v) {
  // Builds the whole page from the view and the accounts as they stand. After a create or revoke
  // attempt the same body is used, with only the messages, the typed cash and the new-key card
  // differing.
  std::string body;
  body += "<p class=\"lead\">An API key lets a trading program use your account: the program signs every "
          "request with the key's secret. The sandbox keeps only the key's public half, so the secret is "
          "shown once, when the key is made.</p>\n";
  body += MessageBox("error", "error", v.error);
  body += MessageBox("notice", "notice", v.notice);
  if (!v.new_key_id.empty()) {
    // Each data-copy value names the id of the code element whose text kCopyScript copies.
    // Renaming one of these ids means changing the matching attribute as well.
    body += "<section class=\"card newkey\" id=\"new-key\"><h2>Your new API key</h2>"
            "<p>Copy the secret now: it is not shown again. Paste the Key ID and the secret into the "
            "program (in Velquor: ACCOUNT \xe2\x86\x92 key card \xe2\x86\x92 SAVE KEY).</p>"
            "<div class=\"row\"><span>Key ID</span><code id=\"new-key-id\">" +
            Esc(v.new_key_id) +
            "</code><button type=\"button\" class=\"copy\" id=\"copy-key-id\" data-copy=\"new-key-id\">Copy"
            "</button></div><div class=\"row\"><span>Secret</span><code id=\"new-key-secret\">" +
            Esc(v.new_secret) +
            "</code><button type=\"button\" class=\"copy\" id=\"copy-secret\" data-copy=\"new-key-secret\">Copy"
            "</button></div></section>\n";
  }
  // The hidden token is what FormFromOwnPage compares when the form comes back. The typed cash is
  // put back into the field, cut to 64 characters and escaped, since after an error it can be any
  // text.
  body += "<section class=\"card\"><h2>Create an API key</h2>"
          "<form method=\"post\" action=\"/settings/api-keys\" id=\"create-form\">"
          "<input type=\"hidden\" name=\"token\" value=\"" +
          Esc(sb.form_token) +
          "\"><label for=\"cash\">Starting cash (USD)</label>"
          "<input id=\"cash\" name=\"cash\" inputmode=\"decimal\" autocomplete=\"off\" size=\"14\" value=\"" +
          Esc(v.cash_typed.substr(0, 64)) +
          "\"> <button type=\"submit\" id=\"create\">Create API key</button>"
          "<p class=\"muted\">Each key has an account of its own with this much pretend cash (at most " +
          Money(static_cast<int64_t>(kMaxStartingCash) * kMicros) + ").</p></form></section>\n";

  std::vector<const Account*> keys;
  // The pointers refer into sb.accounts, so they may be used only while the caller's lock is held.
  for (const auto& [id, a] : sb.accounts) keys.push_back(&a);
  // Newest keys come first. The sort is stable, so keys made at the same moment keep the order of
  // sb.accounts rather than changing places between requests.
  std::stable_sort(keys.begin(), keys.end(), [](const Account* a, const Account* b) { return a->created > b->created; });
  body += "<h2>Your keys</h2>\n<table id=\"keys\"><thead><tr><th>Key ID</th><th>Made</th>"
          "<th class=\"num\">Cash</th><th>Status</th><th></th></tr></thead><tbody>\n";
  if (keys.empty()) body += "<tr><td colspan=\"5\" class=\"muted\">No keys yet.</td></tr>\n";
  for (const Account* a : keys) {
    body += "<tr data-key=\"" + Esc(a->key_id) + "\"><td><code class=\"key-id\">" + Esc(a->key_id) +
            "</code></td><td>" + Esc(TimeText(a->created)) + "</td><td class=\"num cash\">" + Money(a->cash) +
            "</td><td class=\"status\">";
    // revoked holds the time of revocation; zero or less means the key is still active.
    if (a->revoked > 0) body += "<span class=\"revoked\">Revoked " + Esc(TimeText(a->revoked)) + "</span>";
    else body += "<span class=\"active\">Active</span>";
    body += "</td><td><a href=\"/portfolio?key=" + Esc(UrlValue(a->key_id)) + "\">Portfolio</a>";
    // Only an active key gets a revoke form. A page left open from earlier can still post for a
    // revoked key, and PostRevokeKey answers that with 409.
    if (a->revoked <= 0) {
      body += "<form method=\"post\" action=\"/settings/api-keys/revoke\" class=\"inline revoke\">"
              "<input type=\"hidden\" name=\"token\" value=\"" +
              Esc(sb.form_token) + "\"><input type=\"hidden\" name=\"key_id\" value=\"" + Esc(a->key_id) +
              "\"><button type=\"submit\" class=\"danger\">Revoke</button></form>";
    }
    body += "</td></tr>\n";
  }
  body += "</tbody></table>\n<p class=\"muted\">A revoked key's signed requests are refused from then on; its "
          "account stays readable here.</p>\n";
  return body;
}

// Takes sb.lock itself, and std::mutex must not be locked twice by one thread. Handlers therefore
// have to release their own guard before calling this, which is why their locked steps sit in
// inner blocks.
void SendKeysPage(Sandbox& sb, httplib::Response& res, int status, const KeysView& v) {
  Page page;
  page.title = "API keys";
  page.nav = "settings";
  page.copy_script = !v.new_key_id.empty();
  {
    std::lock_guard<std::mutex> g(sb.lock);
    page.body = KeysBody(sb, v);
  }
  SendPage(sb, res, status, page);
}

void GetKeys(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  KeysView v;
  // PostRevokeKey redirects here with the key in the query. The notice appears only if that
  // account exists and is really revoked, so a link with some other ID cannot make the page claim
  // a revocation that did not happen.
  if (req.has_param("revoked")) {
    std::string id = req.get_param_value("revoked");
    // This guard ends with the if block, before SendKeysPage takes the same lock.
    std::lock_guard<std::mutex> g(sb.lock);
    auto it = sb.accounts.find(id);
    if (it != sb.accounts.end() && it->second.revoked > 0)
      v.notice = "The key " + id + " was revoked: its signed requests are refused from now on.";
  }
  SendKeysPage(sb, res, 200, v);
}

// Shown with status 403 by both forms when FormFromOwnPage refuses them.
const char* kNotFromOwnPage =
    "This form was not sent from this site's own page, so nothing was changed. Open Settings \xe2\x86\x92 API keys "
    "here and try again.";

void PostCreateKey(Sandbox& sb, const httplib::Request& req, httplib::Response& res, const std::string& origin) {
  auto fields = FormFields(req);
  KeysView v;
  // Checked before the cash is read or an account is touched, so a refused form leaves everything
  // as it was. The page sent back holds a valid token, and trying again from there works.
  if (!FormFromOwnPage(sb, req, origin, Field(fields, "token"))) {
    v.error = kNotFromOwnPage;
    return SendKeysPage(sb, res, 403, v);
  }
  // Kept in the view so that an error page returns the text to the field for correction.
  v.cash_typed = Field(fields, "cash");
  int64_t micros = 0;
  if (!ParseStartingCash(v.cash_typed, &micros, &v.error)) return SendKeysPage(sb, res, 400, v);
  {
    std::lock_guard<std::mutex> g(sb.lock);
    // IssueKey takes dollars, so the micro-dollars are divided back: 250,500,000 becomes 250.5.
    // The lock covers only this step and the copying of its results.
    auto [id, secret] = IssueKey(sb, static_cast<double>(micros) / kMicros);
    v.new_key_id = id;
    v.new_secret = secret;
  }
  // After success the field returns to its default rather than keeping the last amount.
  v.cash_typed = "1000";
  v.notice = "Key made with " + Money(micros) + " of pretend cash.";
  // The page is sent as the direct answer to the POST, not after a redirect as for revoking,
  // because the new secret exists only in this view and a following GET could not show it.
  SendKeysPage(sb, res, 200, v);
}

void PostRevokeKey(Sandbox& sb, const httplib::Request& req, httplib::Response& res, const std::string& origin) {
  auto fields = FormFields(req);
  KeysView v;
  if (!FormFromOwnPage(sb, req, origin, Field(fields, "token"))) {
    v.error = kNotFromOwnPage;
    return SendKeysPage(sb, res, 403, v);
  }
  std::string id = Field(fields, "key_id");
  if (id.empty()) {
    v.error = "Choose the key to revoke.";
    return SendKeysPage(sb, res, 400, v);
  }
  // The result and the stored time are read under one lock, so the time shown below belongs to the
  // state that RevokeKey found.
  RevokeResult result;
  double revoked_at = 0;
  {
    std::lock_guard<std::mutex> g(sb.lock);
    result = RevokeKey(sb, id, WallNow());
    auto it = sb.accounts.find(id);
    // For an unknown key the time stays 0; it is used only in the already-revoked message.
    if (it != sb.accounts.end()) revoked_at = it->second.revoked;
  }
  if (result == RevokeResult::kUnknown) {
    v.error = "There is no API key with the Key ID \"" + id.substr(0, 200) + "\", so nothing was revoked.";
    return SendKeysPage(sb, res, 404, v);
  }
  if (result == RevokeResult::kAlreadyRevoked) {
    v.error = "The key " + id + " was already revoked on " + TimeText(revoked_at) + ".";
    return SendKeysPage(sb, res, 409, v);
  }
  // A 303 makes the browser fetch the list with GET, so reloading the page does not send the form
  // again; GetKeys then shows the notice. UrlValue keeps line breaks and other special characters
  // of the ID out of the header.
  res.status = 303;
  res.set_header("Location", "/settings/api-keys?revoked=" + UrlValue(id));
  res.set_header("Cache-Control", "no-store");
  res.set_content("", "text/plain");
}

//-----------------------------------------------------------------------------
// [SECTION] Portfolio
//-----------------------------------------------------------------------------

// Value of a position if sold into the current book now: long shares to the
// best bid, short shares at one minus the best offer. -1 when there is no book.
int64_t PositionValue(Sandbox& sb, const std::string& slug, const Position& p, double now) {
  // Reads shared state, and PortfolioBody calls it with sb.lock held. Example: 10 long shares at a
  // best bid of 800,000 micros are worth $8.00; 10 short shares at a best offer of 820,000 are
  // worth 10 * 180,000, or $1.80.
  MarketRef ref = ParseMarketSlug(sb, slug);
  if (ref.kind == MarketRef::kNone || ref.kind == MarketRef::kCombo) return -1;
  MarketInfo info = MarketAt(sb, ref, now);
  if (info.phase != Phase::kOpen) return -1;
  Book book = CurrentBook(sb, slug, info);
  // A position on both sides needs both sides of the book. If one is empty the whole position has
  // no value, rather than a partial sum that would look complete.
  if ((p.long_qty > 0 && book.bids.empty()) || (p.short_qty > 0 && book.offers.empty())) return -1;
  double v = 0;
  // The whole quantity is valued at the first level, however few shares are offered for there.
  // Deeper levels are not read.
  if (p.long_qty > 0) v += p.long_qty * static_cast<double>(book.bids.front().px);
  if (p.short_qty > 0) v += p.short_qty * static_cast<double>(kMicros - book.offers.front().px);
  // Share quantities can be fractional, so the sum is kept in floating point and rounded to whole
  // micro-dollars once, at the end.
  return RoundHalfAway(v);
}

std::string SideText(Sandbox& sb, const std::string& slug, double long_qty, double short_qty) {
  // Returns raw text which callers must escape. With shares on both sides the names are joined as
  // "A and B"; with none the result is empty.
  auto [long_name, short_name] = SideNames(sb, ParseMarketSlug(sb, slug));
  std::string out;
  if (long_qty > 0) out += long_name;
  if (short_qty > 0) out += (out.empty() ? "" : " and ") + short_name;
  return out;
}

// Long comes before short, the same order as the names in SideText, so "5 / 3" lines up with "A
// and B".
std::string SharesCell(double long_qty, double short_qty) {
  if (long_qty > 0 && short_qty > 0) return SharesText(long_qty) + " / " + SharesText(short_qty);
  return SharesText(long_qty > 0 ? long_qty : short_qty);
}

// An absent field and one that is not a string both read as "", so an order that was refused with
// fields missing can still be listed.
std::string OrderText(const Json& o, const char* name) {
  return o.contains(name) && o[name].is_string() ? o[name].get<std::string>() : "";
}

// Called with sb.lock held.
std::string PortfolioBody(Sandbox& sb, const Account& a, double now) {
  std::string body;
  if (a.revoked > 0)
    body += MessageBox("error", "revoked-note",
                       "This key was revoked on " + TimeText(a.revoked) + ": its signed requests are refused.");
  // The sum takes in only positions that have a value. One without a book clears all_valued, which
  // adds the star to the total and the note under the table.
  int64_t held = 0;
  bool all_valued = true;
  // The rows are built before anything that stands above them, because the summary card needs the
  // total that this loop works out.
  std::string rows;
  for (const auto& [slug, p] : a.positions) {
    int64_t value = PositionValue(sb, slug, p, now);
    if (value >= 0) held += value;
    else all_valued = false;
    // Looked up for its phase, which replaces the amount when the position has no value, for
    // example "Closed, settles soon".
    MarketInfo info = MarketBySlug(sb, slug, now);
    rows += "<tr data-slug=\"" + Esc(slug) + "\"><td>" + MarketLink(slug, p.title) + "</td><td class=\"side\">" +
            Esc(SideText(sb, slug, p.long_qty, p.short_qty)) + "</td><td class=\"num shares\">" +
            SharesCell(p.long_qty, p.short_qty) + "</td><td class=\"num cost\">" + Money(p.cost) +
            "</td><td class=\"num value\">" +
            (value >= 0 ? Money(value) : std::string("<span class=\"muted\">") + PhaseText(info.phase) + "</span>") +
            "</td></tr>\n";
  }
  body += "<div class=\"card\"><dl class=\"summary\"><div><dt>Key ID</dt><dd><code>" + Esc(a.key_id) +
          "</code></dd></div><div><dt>Cash</dt><dd id=\"cash\">" + Money(a.cash) +
          "</dd></div><div><dt>Positions at the book</dt><dd id=\"positions-value\">" + Money(held) +
          (all_valued ? "" : "*") + "</dd></div></dl></div>\n";

  body += "<h2>Positions</h2>\n<table id=\"positions\"><thead><tr><th>Market</th><th>Side</th>"
          "<th class=\"num\">Shares</th><th class=\"num\">Cost</th><th class=\"num\">Value at the book</th></tr>"
          "</thead><tbody>\n";
  body += rows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">No open positions.</td></tr>\n" : rows;
  body += "</tbody></table>\n";
  if (!all_valued) body += "<p class=\"muted\">* Markets without a book are not counted until they settle.</p>\n";

  // Orders, newest first (those since the sandbox started).
  std::string orders;
  int shown = 0;
  // The limit of 200 counts this key's orders only: orders of other keys are skipped before shown
  // is raised.
  for (auto it = sb.orders.rbegin(); it != sb.orders.rend() && shown < 200; ++it) {
    const Json& o = *it;
    if (OrderText(o, "key_id") != a.key_id) continue;
    ++shown;
    std::string slug = OrderText(o, "marketSlug");
    // An intent other than this one is treated as buying the short side. When the intent is
    // missing altogether, the side cell below is left blank.
    bool buy_long = OrderText(o, "intent") == "ORDER_INTENT_BUY_LONG";
    auto [long_name, short_name] = SideNames(sb, ParseMarketSlug(sb, slug));
    MarketInfo info = MarketBySlug(sb, slug, now);
    int64_t qty = o.value("quantity", int64_t{0}), filled = o.value("filled", int64_t{0});
    // Prices as paid for the side bought (orders write them for the long side).
    auto side_px = [&](int64_t long_px) { return buy_long ? long_px : kMicros - long_px; };
    // For a short buy the price is turned round: an order written at 0.80 for the long side is
    // 800,000 micros, and 1,000,000 - 800,000 shows as 20¢. A price that cannot be parsed or is
    // above one dollar leaves the cell empty, so the subtraction does not go below zero.
    int64_t px = 0;
    std::string limit = ParseDecimalMicros(OrderText(o, "price"), &px) && px <= kMicros ? Cents(side_px(px)) : "";
    std::string fills, result;
    // An order without a status reads as 0 and is listed as refused too.
    if (o.value("status", 0) != 200) {
      result = "Refused: " + OrderText(o, "error");
    } else {
      for (const Json& e : o.value("executions", Json::array())) {
        // The cancel report of an unfilled rest is no fill, so it is left out of the list of
        // shares and prices.
        if (OrderText(e, "type") == "EXECUTION_TYPE_CANCELED") continue;
        int64_t lp = 0;
        // lastPx is expected to be an object with a "value" text. Any other shape gives an empty
        // price, and a value that does not parse or is above one dollar is shown as written
        // instead of in cents.
        std::string lpx = e.contains("lastPx") && e["lastPx"].is_object() ? OrderText(e["lastPx"], "value") : "";
        fills += (fills.empty() ? "" : ", ") + OrderText(e, "lastShares") + " @ " +
                 (ParseDecimalMicros(lpx, &lp) && lp <= kMicros ? Cents(side_px(lp)) : lpx);
      }
      // With 10 ordered, 10 filled reads "Filled", 4 reads "Partly filled" and 0 reads "Not
      // filled".
      result = filled == qty ? "Filled" : filled > 0 ? "Partly filled, the rest cancelled" : "Not filled, cancelled";
    }
    orders += "<tr><td>" + Esc(TimeText(o.value("received", 0.0))) + "</td><td>" +
              (slug.empty() ? std::string("\xe2\x80\x94") : MarketLink(slug, info.title)) + "</td><td>" +
              (slug.empty() || OrderText(o, "intent").empty() ? "" : Esc(buy_long ? long_name : short_name)) +
              "</td><td class=\"num\">" + Esc(limit) + "</td><td class=\"num\">" + std::to_string(qty) +
              "</td><td class=\"num\">" + std::to_string(filled) + "</td><td class=\"num\">" +
              Esc(o.contains("cost") ? "$" + OrderText(o, "cost") : "") + "</td><td>" + Esc(fills) + "</td><td>" +
              Esc(result) + "</td></tr>\n";
  }
  body += "<h2>Orders</h2>\n<p class=\"muted\">Prices are for the side bought.</p>\n<table id=\"orders\"><thead><tr><th>Time</th><th>Market</th><th>Side</th>"
          "<th class=\"num\">Limit</th><th class=\"num\">Quantity</th><th class=\"num\">Filled</th>"
          "<th class=\"num\">Cost</th><th>Fills</th><th>Result</th></tr></thead><tbody>\n";
  body += orders.empty() ? "<tr><td colspan=\"9\" class=\"muted\">No orders since the sandbox started.</td></tr>\n"
                         : orders;
  body += "</tbody></table>\n";

  std::string settled;
  // Walked from the back so that the entry added last stands first.
  for (auto it = a.settled.rbegin(); it != a.settled.rend(); ++it) {
    const SettledPosition& r = *it;
    // A settlement of one half marks a void market. The value is a double, so it is compared with
    // a small tolerance.
    bool is_void = std::fabs(r.settlement - 0.5) < 1e-9;
    // Void is tested before the payout; otherwise a voided position that got money back would read
    // "Won". The profit column is payout less cost, so a $6 position that paid $10 shows $4.00 and
    // one that paid nothing shows -$6.00.
    std::string outcome = is_void ? "Void" : r.payout > 0 ? "Won" : "Lost";
    settled += "<tr data-slug=\"" + Esc(r.slug) + "\"><td>" + Esc(TimeText(r.time)) + "</td><td>" +
               MarketLink(r.slug, r.title) + "</td><td>" + Esc(SideText(sb, r.slug, r.long_qty, r.short_qty)) +
               "</td><td class=\"num\">" + SharesCell(r.long_qty, r.short_qty) + "</td><td class=\"num\">" +
               Money(r.cost) + "</td><td>" + outcome + "</td><td class=\"num\">" + Money(r.payout) +
               "</td><td class=\"num\">" + Money(r.payout - r.cost) + "</td></tr>\n";
  }
  body += "<h2>Settled</h2>\n<table id=\"settled\"><thead><tr><th>Settled</th><th>Market</th><th>Side</th>"
          "<th class=\"num\">Shares</th><th class=\"num\">Cost</th><th>Result</th><th class=\"num\">Paid</th>"
          "<th class=\"num\">Profit</th></tr></thead><tbody>\n";
  body += settled.empty() ? "<tr><td colspan=\"8\" class=\"muted\">Nothing settled yet.</td></tr>\n" : settled;
  body += "</tbody></table>\n";
  return body;
}

void GetPortfolio(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Page page;
  page.title = "Portfolio";
  page.nav = "portfolio";
  int status = 200;
  // Tells a plain visit to /portfolio, which shows the chooser with status 200, from a request
  // with an empty key, which is an error with status 400.
  bool asked = req.has_param("key");
  std::string chosen = asked ? req.get_param_value("key") : "";
  double now = WallNow();
  {
    std::lock_guard<std::mutex> g(sb.lock);
    // Settlement runs before anything is read, under the same lock and with the same time, so the
    // cash, open positions and settled results on the page describe one state.
    SettleAccounts(sb, now);
    std::string form = "<form method=\"get\" action=\"/portfolio\" class=\"card\" id=\"choose\">"
                       "<label for=\"key\">API key</label><select id=\"key\" name=\"key\">";
    // These pointers into sb.accounts are used only inside this locked block.
    std::vector<const Account*> keys;
    for (const auto& [id, a] : sb.accounts) keys.push_back(&a);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Account* a, const Account* b) { return a->created > b->created; });
    for (const Account* a : keys)
      form += "<option value=\"" + Esc(a->key_id) + "\"" + (a->key_id == chosen ? " selected" : "") + ">" +
              Esc(a->key_id) + (a->revoked > 0 ? " (revoked)" : "") + "</option>";
    form += "</select> <button type=\"submit\">Show</button></form>\n";
    if (!asked) {
      page.body = "<p class=\"lead\">Choose a key to see its account: cash, open positions valued at the current "
                  "book, its orders with their fills, and settled results.</p>\n" +
                  (keys.empty() ? std::string("<p>There are no keys yet: <a href=\"/settings/api-keys\">make one"
                                              "</a>.</p>\n")
                                : form);
    } else {
      // A key that was asked for but not found still gets the chooser under the message, so
      // another one can be picked.
      auto it = sb.accounts.find(chosen);
      if (it == sb.accounts.end()) {
        status = chosen.empty() ? 400 : 404;
        page.body = MessageBox("error", "error",
                               chosen.empty() ? std::string("Choose a key to show.")
                                              : "There is no API key with the Key ID \"" + chosen.substr(0, 200) +
                                                    "\".") +
                    form;
      } else {
        // The account is passed by reference and read while the lock is held; only the finished
        // text leaves the block.
        page.body = form + PortfolioBody(sb, it->second, now);
      }
    }
  }
  SendPage(sb, res, status, page);
}

//-----------------------------------------------------------------------------
// [SECTION] Markets
//-----------------------------------------------------------------------------

std::string BestText(const std::vector<Level>& levels) {
  // Expects the best level at the front. An empty side shows a dash.
  return levels.empty() ? "\xe2\x80\x94" : Cents(levels.front().px);
}

void GetMarkets(Sandbox& sb, httplib::Response& res) {
  Page page;
  page.title = "Markets";
  page.nav = "markets";
  double now = WallNow();
  std::string games, windows;
  {
    std::lock_guard<std::mutex> g(sb.lock);
    // Two clocks are in use: game periods are worked out from world time, while phases and crypto
    // windows go by now. Both come from one reading, so the rows agree with each other.
    double w = WorldNowLocked(sb, now);
    for (const MarketRef& ref : ListedEvents(sb, now)) {
      MarketInfo info = MarketAt(sb, ref, now);
      if (info.phase == Phase::kMissing) continue;
      Book book = CurrentBook(sb, info.slug, info);
      auto [long_name, short_name] = SideNames(sb, ref);
      // Bid and offer are shown only while the market is open. An upcoming or closed market has an
      // empty cell, and a settled one gets its outcome in the next step.
      std::string quote = info.phase == Phase::kOpen ? BestText(book.bids) + " / " + BestText(book.offers) : "";
      // A settlement near one half reads "void", one or more means the long side won, and anything
      // else means the short side did.
      if (info.phase == Phase::kSettled)
        quote = "Settled: " + (std::fabs(info.settlement - 0.5) < 1e-9 ? std::string("void")
                               : info.settlement >= 1                  ? long_name
                                                                       : short_name);
      if (ref.kind == MarketRef::kGame) {
        const Game& gm = GameAt(sb, ref.sport, ref.k);
        std::string period = GamePeriod(sb, gm, w);
        games += "<tr data-slug=\"" + Esc(info.slug) + "\"><td>" +
                 Esc(Upper(sb.scenario.sports[static_cast<size_t>(ref.sport)].league)) + "</td><td>" +
                 MarketLink(info.slug, info.title) + "</td><td>" + Esc(period == "NS" ? "Not started" : period) +
                 "</td><td>" + PhaseText(info.phase) + "</td><td>" + Esc(long_name) + "</td><td class=\"num\">" +
                 Esc(quote) + "</td></tr>\n";
      } else {
        const WindowSpec& ws = sb.scenario.windows[static_cast<size_t>(ref.window)];
        double start = static_cast<double>(ref.window_start);
        // The price to beat is the coin's price at the window's start, so until then a dash stands
        // in its place.
        bool started = now >= start;
        const CoinSpec& cs = sb.scenario.coins[static_cast<size_t>(ref.coin)];
        // The end of the window is worked out from its length: a 15-minute window starting at
        // 14:15 shows as 14:15–14:30.
        windows += "<tr data-slug=\"" + Esc(info.slug) + "\"><td>" + MarketLink(info.slug, info.title) +
                   "</td><td>" + Esc(ShortTime(start) + "\xe2\x80\x93" + ShortTime(start + ws.minutes * 60.0)) +
                   " UTC</td><td class=\"num\">" +
                   (started ? Esc(FixedText(CoinPriceAt(sb, ref.coin, ref.window_start), cs.decimals))
                            : std::string("\xe2\x80\x94")) +
                   "</td><td>" + PhaseText(info.phase) + "</td><td class=\"num\">" + Esc(quote) + "</td></tr>\n";
      }
    }
  }
  // Both tables are put together from text collected above, so this needs no lock.
  page.body = "<p class=\"lead\">Prices are for one share of the first-named side, which pays $1 if it wins; the "
              "other side costs one dollar minus that price. Each market has its own page with its book.</p>\n"
              "<h2>Games</h2>\n<table id=\"games\"><thead><tr><th>League</th><th>Game</th><th>Period</th>"
              "<th>Status</th><th>Priced side</th><th class=\"num\">Bid / offer</th></tr></thead><tbody>\n" +
              (games.empty() ? "<tr><td colspan=\"6\" class=\"muted\">No games listed.</td></tr>\n" : games) +
              "</tbody></table>\n<h2>Crypto windows</h2>\n<table id=\"windows\"><thead><tr><th>Market</th>"
              "<th>Window</th><th class=\"num\">Price to beat</th><th>Status</th><th class=\"num\">Up bid / offer"
              "</th></tr></thead><tbody>\n" +
              (windows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">No windows listed.</td></tr>\n" : windows) +
              "</tbody></table>\n";
  SendPage(sb, res, 200, page);
}

void GetMarket(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  // The part of the path caught by the route's pattern: 1 to 200 lower-case letters, digits and
  // hyphens.
  std::string slug = req.matches[1];
  Page page;
  page.nav = "markets";
  double now = WallNow();
  int status = 200;
  {
    std::lock_guard<std::mutex> g(sb.lock);
    MarketRef ref = ParseMarketSlug(sb, slug);
    // A slug that names no market gets a 404 page. The slug goes in raw because MessageBox escapes
    // it.
    if (ref.kind == MarketRef::kNone) {
      page.title = "Market not found";
      page.body = MessageBox("error", "error", "There is no market " + slug + " in this world.") +
                  "<p><a href=\"/markets\">All markets</a></p>\n";
      status = 404;
    } else {
      MarketInfo info = MarketAt(sb, ref, now);
      auto [long_name, short_name] = SideNames(sb, ref);
      page.title = info.title;
      std::string facts = "<div class=\"card\"><dl class=\"summary\"><div><dt>Market</dt><dd><code>" + Esc(slug) +
                          "</code></dd></div><div><dt>Status</dt><dd id=\"status\">" + PhaseText(info.phase) +
                          "</dd></div>";
      if (ref.kind == MarketRef::kGame) {
        const Game& gm = GameAt(sb, ref.sport, ref.k);
        double w = WorldNowLocked(sb, now);
        // World seconds become whole minutes, held between 0 and the game's full length: 750
        // seconds after the start is 12.5 and shows as 12. Before the start it shows 0, and after
        // the end it stops growing.
        facts += "<div><dt>Period</dt><dd>" + Esc(GamePeriod(sb, gm, w)) + "</dd></div><div><dt>Minutes played</dt>"
                 "<dd>" + std::to_string(static_cast<int>(std::clamp((w - gm.start_world) / 60.0, 0.0,
                                                                    (gm.end_world - gm.start_world) / 60.0))) +
                 "</dd></div>";
      } else if (ref.kind == MarketRef::kCrypto) {
        const CoinSpec& cs = sb.scenario.coins[static_cast<size_t>(ref.coin)];
        double start = static_cast<double>(ref.window_start);
        const WindowSpec& ws = sb.scenario.windows[static_cast<size_t>(ref.window)];
        facts += "<div><dt>Window</dt><dd>" + Esc(ShortTime(start) + "\xe2\x80\x93" +
                                                  ShortTime(start + ws.minutes * 60.0)) + " UTC</dd></div>";
        // Left out until the window has started, as in the list of markets.
        if (now >= start)
          facts += "<div><dt>Price to beat</dt><dd>" +
                   Esc(FixedText(CoinPriceAt(sb, ref.coin, ref.window_start), cs.decimals)) + "</dd></div>";
        // Prices are asked for by whole second, so the current time is rounded down.
        facts += "<div><dt>" + Esc(cs.product) + " now</dt><dd>" +
                 Esc(FixedText(CoinPriceAt(sb, ref.coin, static_cast<int64_t>(std::floor(now))), cs.decimals)) +
                 "</dd></div>";
      }
      // Printed with two decimals, so a void market shows 0.50.
      if (info.phase == Phase::kSettled)
        facts += "<div><dt>Settled at</dt><dd id=\"settlement\">" + Esc(FixedText(info.settlement, 2)) +
                 "</dd></div>";
      facts += "</dl></div>\n";
      page.body = facts;
      if (ref.kind == MarketRef::kCombo) {
        // at() throws if the combination is not there. WebPage catches that and answers its 500
        // page, and the lock is released on the way out.
        const Combo& c = sb.combos.at(ref.combo_id);
        page.body += "<h2>Legs</h2><ul>";
        // Each leg links to its own market and names the side taken: the long name when buy is
        // true, otherwise the short one. A combination has this list in place of a book.
        for (const auto& [leg, buy] : c.legs) {
          MarketRef lr = ParseMarketSlug(sb, leg);
          auto [ln, sn] = SideNames(sb, lr);
          page.body += "<li>" + MarketLink(leg, MarketBySlug(sb, leg, now).title) + ": " + Esc(buy ? ln : sn) +
                       "</li>";
        }
        page.body += "</ul>\n";
      } else {
        Book book = CurrentBook(sb, slug, info);
        page.body += "<p class=\"lead\">Prices are for " + Esc(long_name) + "; " + Esc(short_name) +
                     " costs one dollar minus the price. Buying " + Esc(short_name) + " sells " + Esc(long_name) +
                     " to the bids.</p>\n<table id=\"book\"><thead><tr><th class=\"num\">Bid shares</th>"
                     "<th class=\"num\">Bid</th><th class=\"num\">Offer</th><th class=\"num\">Offer shares</th></tr>"
                     "</thead><tbody>\n";
        // There are as many rows as the deeper side has levels. With 3 bids and 5 offers there are
        // 5 rows, and the last two have blank bid cells.
        size_t n = std::max(book.bids.size(), book.offers.size());
        if (n == 0) page.body += "<tr><td colspan=\"4\" class=\"muted\">No book: the market is not open.</td></tr>\n";
        for (size_t i = 0; i < n; ++i) {
          // Gives an empty text past the end of a side, which is what lets the two sides differ in
          // depth.
          auto cell = [](const std::vector<Level>& side, size_t k, bool price) {
            if (k >= side.size()) return std::string();
            return price ? Cents(side[k].px) : std::to_string(side[k].qty);
          };
          page.body += "<tr><td class=\"num\">" + cell(book.bids, i, false) + "</td><td class=\"num\">" +
                       cell(book.bids, i, true) + "</td><td class=\"num\">" + cell(book.offers, i, true) +
                       "</td><td class=\"num\">" + cell(book.offers, i, false) + "</td></tr>\n";
        }
        page.body += "</tbody></table>\n";
      }
      page.body += "<p><a href=\"/markets\">All markets</a></p>\n";
    }
  }
  SendPage(sb, res, status, page);
}

//-----------------------------------------------------------------------------
// [SECTION] Routes
//-----------------------------------------------------------------------------

// Every page checks the Host first; a page that fails answers an error page
// rather than the JSON of the API.
httplib::Server::Handler WebPage(Sandbox& sb,
                                 std::function<void(const httplib::Request&, httplib::Response&,
                                                    const std::string& origin)> handler) {
  // The handler is copied into the lambda, which outlives this call because the server keeps it.
  // sb is held by reference and must live as long as the server.
  return [&sb, handler](const httplib::Request& req, httplib::Response& res) {
    std::string origin;
    // Comes before the handler runs, so a refused Host reaches no account. It also fills in
    // origin, which the two POST handlers compare with the browser's Origin or Referer.
    if (!HostAllowed(req, &origin)) return RefuseHost(sb, req, res);
    try {
      handler(req, res, origin);
    } catch (const std::exception& e) {
      // By the time this runs, unwinding has released any lock the handler held. The text of the
      // exception is escaped by MessageBox.
      Page page;
      page.title = "Something went wrong";
      page.body = MessageBox("error", "error", std::string("The sandbox could not show this page: ") + e.what());
      SendPage(sb, res, 500, page);
    }
  };
}

}  // namespace

bool HostAllowed(const httplib::Request& req, std::string* origin) {
  // The whole header must match, port included, so a name that merely begins with "localhost" is
  // refused.
  const std::string host = Lower(req.get_header_value("Host"));
  const std::string port = std::to_string(req.local_port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    std::string with_port = std::string(name) + ":" + port;
    if (host == with_port || (req.local_port == 80 && host == name)) {
      *origin = "http://" + host;
      return true;
    }
  }
  return false;
}

bool AnswerUnknownPage(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  // Returns false without touching the answer for API paths and for clients whose Accept does not
  // name text/html, leaving the reply to the caller. True means the 404 page was written.
  if (req.path.rfind("/v1/", 0) == 0 || req.get_header_value("Accept").find("text/html") == std::string::npos)
    return false;
  Page page;
  page.title = "Page not found";
  page.body = MessageBox("error", "error", "There is no page " + req.path.substr(0, 200) + " here.") +
              "<p>Try <a href=\"/markets\">Markets</a>, <a href=\"/portfolio\">Portfolio</a> or "
              "<a href=\"/settings/api-keys\">Settings \xe2\x86\x92 API keys</a>.</p>\n";
  SendPage(sb, res, 404, page);
  return true;
}

// Registers each page through WebPage, so none is reached without the Host check. A page added
// later should go through it as well. The lambdas hold sb by reference, so it must outlive svr.
void AddWebPages(Sandbox& sb, httplib::Server& svr) {
  using R = const httplib::Request&;
  using W = httplib::Response&;
  using O = const std::string&;
  svr.Get("/", WebPage(sb, [&sb](R, W r, O) { HomePage(sb, r); }));
  svr.Get("/settings", WebPage(sb, [&sb](R, W r, O) { SettingsPage(sb, r); }));
  svr.Get("/settings/api-keys", WebPage(sb, [&sb](R q, W r, O) { GetKeys(sb, q, r); }));
  // Only the two POST routes change accounts on request, and only they take the origin, which they
  // need for FormFromOwnPage. The forms in KeysBody name these same paths.
  svr.Post("/settings/api-keys", WebPage(sb, [&sb](R q, W r, O o) { PostCreateKey(sb, q, r, o); }));
  svr.Post("/settings/api-keys/revoke", WebPage(sb, [&sb](R q, W r, O o) { PostRevokeKey(sb, q, r, o); }));
  svr.Get("/portfolio", WebPage(sb, [&sb](R q, W r, O) { GetPortfolio(sb, q, r); }));
  svr.Get("/markets", WebPage(sb, [&sb](R, W r, O) { GetMarkets(sb, r); }));
  // UrlValue leaves all characters of this pattern unchanged, so links made by MarketLink match it
  // for such slugs. Upper-case letters, slashes and longer names match no route here.
  svr.Get(R"(/markets/([a-z0-9-]{1,200}))", WebPage(sb, [&sb](R q, W r, O) { GetMarket(sb, q, r); }));
}

}  // namespace vq
