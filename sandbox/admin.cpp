// Request record, fault injection and the admin interface of velquor-sandbox.
//
// Every request to the gateway, the API and the feed is recorded (method,
// target, headers, exact body, final status). Faults injected through the admin
// interface hit the next matching requests before (status, delay, a body that
// is not JSON) or after (dropped connection) the normal handling. The admin
// interface listens on loopback only and only when --admin-port is given; it
// has no authentication, as it is a test and demo control. A browser on the
// same machine can still reach loopback, so the admin interface takes only
// what a browser page of another site cannot send: the Host must name this
// listener on loopback (a name rebound to 127.0.0.1 is refused), an Origin, if
// any, must be this listener's own, and a POST must be application/json, which
// a page can send to another site only after a CORS check that this listener
// never passes.
//
// Index
//   [SECTION] Recording and faults
//   [SECTION] Admin: world, clock, keys, accounts
//   [SECTION] Admin: books and settlement
//   [SECTION] Admin: orders, requests and faults
#include <algorithm>
#include <cmath>

#include "sandbox.h"

namespace vq {

namespace {

// Upper bound on the entries kept in sb.requests. When a new entry passes it, RecordRequest drops
// the one with the lowest sequence number, which is the oldest.
constexpr size_t kRequestCap = 200000;

//-----------------------------------------------------------------------------
// [SECTION] Recording and faults
//-----------------------------------------------------------------------------

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// Writes the entry before the request is handled and picks at most one fault for it. The returned
// sequence number is what FinishRequest needs to add the status later. A single hold of log_lock
// covers numbering, fault choice and storing, so two requests arriving together cannot both use up
// the last count of a fault.
int64_t RecordRequest(Sandbox& sb, const std::string& listener, const httplib::Request& req,
                      std::optional<Fault>* hit) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  std::lock_guard<std::mutex> g(sb.log_lock);
  int64_t seq = ++sb.request_seq;
  Json entry = {{"seq", seq},
                {"time", WallNow()},
                {"listener", listener},
                {"method", req.method},
                {"path", req.path},
                {"target", req.target},
                {"headers", headers},
                {"body", req.body}};
  // Faults are tried in the order they were added and the first hit ends the search. A fault
  // passed over because of its path, method or ratio keeps its count and leaves the request to the
  // later ones.
  for (Fault& f : sb.faults) {
    if (f.remaining == 0 || !PathMatches(f.path, req.path)) continue;
    if (!f.method.empty() && f.method != req.method) continue;
    // The draw comes after the path and method tests, so requests that do not match use up no
    // random numbers; neither does a ratio of 1. With ratio 0.25 a draw of 0.1 hits and a draw of
    // 0.25 does not.
    if (f.ratio < 1 && sb.fault_rng.Uniform() >= f.ratio) continue;
    // A count of 2 goes to 1 and then 0. A negative count means no limit and is left alone. The
    // caller gets a copy of the fault, which stays usable after the lock is released and after the
    // fault itself is erased below.
    if (f.remaining > 0) --f.remaining;
    *hit = f;
    entry["fault"] = f.id;
    break;
  }
  // Spent faults leave the list at once, so GetFaults shows only those that can still hit.
  sb.faults.erase(std::remove_if(sb.faults.begin(), sb.faults.end(), [](const Fault& f) { return f.remaining == 0; }),
                  sb.faults.end());
  sb.requests[seq] = entry;
  while (sb.requests.size() > kRequestCap) sb.requests.erase(sb.requests.begin());
  return seq;
}

// Completes the entry made by RecordRequest. Until this runs the entry has no "status", which is
// how a request still in progress looks in the admin listing.
void FinishRequest(Sandbox& sb, int64_t seq, int status, const std::string& outcome) {
  std::lock_guard<std::mutex> g(sb.log_lock);
  auto it = sb.requests.find(seq);
  // The entry can be gone by now: DeleteRequests may have cleared the record, or the cap may have
  // pushed it out, while the handler ran.
  if (it == sb.requests.end()) return;
  it->second["status"] = status;
  if (!outcome.empty()) it->second["outcome"] = outcome;
}

}  // namespace

// Returns true after the full wait and false when the sandbox is stopping. The predicate is tested
// before waiting and after each wakeup, so a stop already under way returns at once and a spurious
// wakeup does not shorten the delay.
bool SleepUnlessStopping(Sandbox& sb, double seconds) {
  std::unique_lock<std::mutex> g(sb.stop_lock);
  return !sb.stop_cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return sb.stopping.load(); });
}

// Wraps a route so that it is recorded and open to faults. The order is: record, delay, injected
// status or body instead of the handler, the handler, hold, drop, final status. The listener name
// and handler are copied into the lambda, but sb is held by reference and must outlive the server.
// No lock is held while the handler runs or a delay waits.
httplib::Server::Handler Recorded(Sandbox& sb, const std::string& listener,
                                  httplib::Server::Handler handler) {
  return [&sb, listener, handler](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    int64_t seq = RecordRequest(sb, listener, req, &fault);
    // The delay comes before the status and body checks, so it combines with them: delay_ms 1500
    // with status 503 gives the error after 1.5 seconds. Stopping cuts the wait short and the
    // request then carries on.
    if (fault && fault->delay_ms > 0) SleepUnlessStopping(sb, static_cast<double>(fault->delay_ms) / 1000.0);
    // An injected status replaces the handler altogether, so the request has no effect on orders
    // or accounts.
    if (fault && fault->status > 0) {
      if (fault->status == 429) res.set_header("Retry-After", "1");
      SendJson(res, fault->status, ErrorBody(fault->status == 429 ? 8 : 13, "injected fault"));
      FinishRequest(sb, seq, res.status, "fault: status");
      return;
    }
    // The text goes out with status 200 and an HTML type, so a client that looks only at the
    // status takes it for success and meets the problem when it parses the body.
    if (fault && !fault->body.empty()) {
      res.status = 200;
      res.set_content(fault->body, "text/html");
      FinishRequest(sb, seq, 200, "fault: body");
      return;
    }
    handler(req, res);
    // Hold and drop may come from the same fault. The wait then happens first, the connection is
    // dropped after it, and the recorded outcome is "fault: dropped".
    if (fault && fault->hold_ms > 0) {
      // The work is done (an order is filled and booked) and visible through
      // the admin interface; the answer waits. A client killed meanwhile never
      // learns the outcome.
      SleepUnlessStopping(sb, static_cast<double>(fault->hold_ms) / 1000.0);
    }
    // The announced length is at least 1 even if the handler gave an empty body. With length 0 the
    // answer would be complete after its headers and nothing would be lost.
    if (fault && fault->drop) {
      // The work is done (an order is filled and booked); the answer is lost:
      // the headers go out, then the connection closes before the body.
      size_t length = std::max<size_t>(res.body.size(), 1);
      // The type is read before the header is erased. The erase is needed because
      // set_content_provider adds a Content-Type of its own, and header entries in httplib can
      // repeat.
      std::string type = res.get_header_value("Content-Type");
      res.body.clear();
      res.headers.erase("Content-Type");
      // A provider that returns false makes httplib abandon the transfer, so the client gets
      // headers promising a length and then a closed connection.
      res.set_content_provider(length, type.empty() ? "application/json" : type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      FinishRequest(sb, seq, res.status, "fault: dropped");
      return;
    }
    // Status, body and drop faults have returned already, so only waits are left to name. When a
    // fault has both, hold is named rather than delay; without a fault the outcome is empty and is
    // left out of the entry.
    FinishRequest(sb, seq, res.status,
                  fault && fault->hold_ms > 0 ? "fault: held" : fault && fault->delay_ms > 0 ? "fault: delayed" : "");
  };
}

// Installs the fallbacks for what the recorded routes do not answer. httplib also calls the error
// handler for error statuses set by a route, so the first test there keeps such a request from
// being recorded twice or having its answer replaced.
void InstallRecording(Sandbox& sb, httplib::Server& svr, const std::string& listener) {
  // Unknown paths: recorded, answered with a JSON 404.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([&sb, listener](const httplib::Request& req,
                                                                               httplib::Response& res) {
    // Answers of the routes (and dropped ones) already carry their content type.
    if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    // A browser asking the exchange's web address for a page it does not have.
    if (listener == "gateway" && AnswerUnknownPage(sb, req, res)) return httplib::Server::HandlerResponse::Handled;
    std::optional<Fault> unused;
    // No route ran for this request, so it is recorded here and finished a few lines below.
    int64_t seq = RecordRequest(sb, listener, req, &unused);
    // httplib has already chosen the status. 404 becomes "not found" and any other status, such as
    // 400, becomes "bad request"; only the body is added.
    SendJson(res, res.status, ErrorBody(res.status == 404 ? 5 : 3, res.status == 404 ? "not found" : "bad request"));
    FinishRequest(sb, seq, res.status, "");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Turns an exception that escapes a handler into a JSON 500. Rethrowing is the way to get at the
  // message inside an exception_ptr; a null pointer, or something thrown that is not a
  // std::exception, keeps the plain text.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("internal error: ") + e.what();
    } catch (...) {
    }
    SendJson(res, 500, ErrorBody(13, what));
  });
}

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Admin: world, clock, keys, accounts
//-----------------------------------------------------------------------------

bool AdminBody(const httplib::Request& req, httplib::Response& res, Json* out) {
  // An empty body counts as {}, so a POST whose fields are all optional can be sent without one.
  // The last argument of parse turns exceptions off, and malformed text comes back as a discarded
  // value. When the result is false the 400 is already written and the caller must just return.
  Json j = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    SendJson(res, 400, ErrorBody(3, "body must be a JSON object"));
    return false;
  }
  *out = j;
  return true;
}

// Returns void so that a handler, itself void, can refuse and leave in one statement: return
// Bad(res, ...).
void Bad(httplib::Response& res, const std::string& message) { SendJson(res, 400, ErrorBody(3, message)); }

// Call with sb.lock held, so that the time, scale and pause flag describe the same clock.
Json ClockJson(Sandbox& sb, double now) {
  return Json{{"world_time", WorldNowLocked(sb, now)}, {"scale", sb.clock.scale}, {"paused", sb.clock.paused}};
}

// Most world seconds one request moves the clock on (about 31 years).
constexpr double kMaxClockAdvance = 1e9;

// Changes are collected in a copy of the clock and stored only once every field has passed, so a
// request with one bad field changes nothing. An empty body moves nothing and answers the current
// clock.
void PostClock(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  // World time is read under the old scale and pause state and becomes the new starting point.
  // Reading it after the change would apply the new scale to time already passed.
  double w = WorldNowLocked(sb, now);
  WorldClock c = sb.clock;
  if (b.contains("scale")) {
    // The scenario's bound on time_scale: world times stay in the range the
    // game schedule computes with.
    if (!b["scale"].is_number() || !(b["scale"].get<double>() >= 0 && b["scale"].get<double>() <= 100000))
      return Bad(res, "scale must be a number from 0 to 100000");
    c.scale = b["scale"].get<double>();
  }
  if (b.contains("paused")) {
    if (!b["paused"].is_boolean()) return Bad(res, "paused must be true or false");
    c.paused = b["paused"].get<bool>();
  }
  double advance = 0;
  if (b.contains("advance_s")) {
    if (!b["advance_s"].is_number() ||
        !(b["advance_s"].get<double>() >= 0 && b["advance_s"].get<double>() <= kMaxClockAdvance))
      return Bad(res, "advance_s must be a number of world seconds from 0 to 1000000000");
    advance = b["advance_s"].get<double>();
  }
  // Both anchors move together. At world time 1000, a request with scale 60 and advance_s 10
  // anchors world time 1010 to this moment, and the new scale counts only from here.
  c.anchor_wall = now;
  c.anchor_world = w + advance;
  sb.clock = c;
  SaveWorld(sb);
  // Settling follows the clock change so that it works with the moved world time before the answer
  // goes out.
  SettleAccounts(sb, now);
  SendJson(res, 200, ClockJson(sb, now));
}

void PostKey(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  // -1 tells IssueKey that no amount was given. A request cannot send it, since the check below
  // refuses negative amounts.
  double cash = -1;
  if (b.contains("cash")) {
    if (!b["cash"].is_number() || !(b["cash"].get<double>() >= 0 && b["cash"].get<double>() <= kMaxStartingCash))
      return Bad(res, "cash must be a number of dollars from 0 to 10000000");
    cash = b["cash"].get<double>();
  }
  std::lock_guard<std::mutex> g(sb.lock);
  auto [id, secret] = IssueKey(sb, cash);
  // Cash is read back from the new account rather than echoed, so a caller that gave no amount
  // learns what the account started with.
  SendJson(res, 200, Json{{"key_id", id}, {"secret", secret}, {"cash", MoneyText(sb.accounts.at(id).cash)}});
}

// Serves both the list and the single account. Settling comes first so that the balances shown are
// up to date.
void GetAccounts(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.lock);
  SettleAccounts(sb, WallNow());
  // Only the route with a capture group has a second match, the key id; the plain list route has
  // just the whole path.
  if (req.matches.size() > 1) {
    auto it = sb.accounts.find(req.matches[1]);
    if (it == sb.accounts.end()) return SendJson(res, 404, ErrorBody(5, "no such key"));
    return SendJson(res, 200, AccountJson(it->second));
  }
  Json all = Json::array();
  for (const auto& [id, a] : sb.accounts) all.push_back(AccountJson(a));
  SendJson(res, 200, Json{{"accounts", all}});
}

//-----------------------------------------------------------------------------
// [SECTION] Admin: books and settlement
//-----------------------------------------------------------------------------

// A level as {"px": "0.55", "qty": "10"}, {"px": {"value": "0.55"}, "qty": 10} or ["0.55", 10].
bool ReadLevel(const Json& j, int decimals, Level* out) {
  // The accepted shapes are first reduced to one px and one qty, so each is parsed in a single
  // place whatever the shape was.
  Json px, qty;
  if (j.is_array() && j.size() == 2) {
    px = j[0];
    qty = j[1];
  } else if (j.is_object() && j.contains("px") && j.contains("qty")) {
    px = j["px"];
    qty = j["qty"];
  } else {
    return false;
  }
  if (px.is_object() && px.contains("value")) px = px["value"];
  // A price given as text keeps the caller's spelling in px_text, so "0.550" stays "0.550". A
  // price given as a number has no spelling to keep and gets text with the given number of
  // decimals.
  if (px.is_string()) {
    if (!ParseDecimalMicros(px.get<std::string>(), &out->px)) return false;
    out->px_text = px.get<std::string>();
  } else if (px.is_number()) {
    // Out of range is refused before the conversion, which could not hold it.
    const double v = px.get<double>();
    if (!(v >= 0 && v <= 1)) return false;
    // Rounding is needed because a decimal such as 0.55 is not exact in a double; the product is
    // brought to the whole micro value 550000.
    out->px = RoundHalfAway(v * kMicros);
    out->px_text = MicrosText(out->px, decimals);
  } else {
    return false;
  }
  if (qty.is_number()) {
    // The bound of a quantity written as text, so shares times micro-dollars
    // stays inside 64 bits.
    const double v = std::floor(qty.get<double>());
    // Fractions of a share are cut off first, so 10.9 counts as 10, while -0.5 becomes -1 and is
    // refused. At the upper bound, 1e12 shares times 1e6 micro-dollars is 1e18, below the 64-bit
    // limit of about 9.2e18.
    if (!(v >= 0 && v <= 1e12)) return false;
    out->qty = static_cast<int64_t>(v);
  } else if (qty.is_string()) {
    int64_t m = 0;
    if (!ParseDecimalMicros(qty.get<std::string>(), &m)) return false;
    // Integer division drops the fraction, as for a number: "10.9" is 10900000 micros and gives
    // 10.
    out->qty = m / kMicros;
  } else {
    return false;
  }
  // This is where text prices get their range check; numeric ones were bounded before conversion.
  // A price of exactly 0 or 1 is accepted.
  return out->qty >= 0 && out->px >= 0 && out->px <= kMicros;
}

// Sets a fixed book for one market. The book is built aside and stored in one step at the end, so
// a bad level leaves an earlier book in place.
void PostBook(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  if (!b.contains("slug") || !b["slug"].is_string()) return Bad(res, "slug is required");
  std::string slug = b["slug"].get<std::string>();
  std::lock_guard<std::mutex> g(sb.lock);
  MarketRef ref = ParseMarketSlug(sb, slug);
  // Combinations are refused here like unknown slugs, although PostSettle accepts them.
  if (ref.kind == MarketRef::kNone || ref.kind == MarketRef::kCombo) return SendJson(res, 404, ErrorBody(5, "market not found"));
  Book book;
  for (const char* side : {"bids", "offers"}) {
    // A side that is left out ends up empty; it is not carried over from a book set earlier.
    // Levels are stored in the order sent, with no sorting here.
    if (!b.contains(side)) continue;
    if (!b[side].is_array()) return Bad(res, std::string(side) + " must be an array of levels");
    for (const Json& l : b[side]) {
      Level level;
      if (!ReadLevel(l, sb.scenario.price_decimals, &level)) return Bad(res, std::string("bad level in ") + side);
      (std::string(side) == "bids" ? book.bids : book.offers).push_back(level);
    }
  }
  if (b.contains("state")) {
    if (!b["state"].is_string()) return Bad(res, "state must be text");
    book.state = b["state"].get<std::string>();
  }
  sb.fixed_books[slug] = book;
  SendJson(res, 200, Json{{"slug", slug}, {"bids", book.bids.size()}, {"offers", book.offers.size()}});
}

void DeleteBook(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.lock);
  // erase reports how many entries it removed, so deleting a book that was not set answers 404.
  bool had = sb.fixed_books.erase(req.matches[1]) > 0;
  SendJson(res, had ? 200 : 404, had ? Json{{"slug", std::string(req.matches[1])}} : ErrorBody(5, "no book was set"));
}

void PostSettle(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  if (!b.contains("slug") || !b["slug"].is_string()) return Bad(res, "slug is required");
  // The value is the settlement price per share, with both ends allowed: 0, 1 or anything between.
  if (!b.contains("value") || !b["value"].is_number() || b["value"].get<double>() < 0 || b["value"].get<double>() > 1)
    return Bad(res, "value must be a number from 0 to 1");
  std::string slug = b["slug"].get<std::string>();
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  if (ParseMarketSlug(sb, slug).kind == MarketRef::kNone) return SendJson(res, 404, ErrorBody(5, "market not found"));
  // The override must be stored before SettleAccounts so that this same call sees it. A second
  // request for the slug replaces the first value.
  sb.settled_overrides[slug] = b["value"].get<double>();
  SettleAccounts(sb, now);
  SendJson(res, 200, Json{{"slug", slug}, {"settlement", b["value"]}});
}

// Every accepted quote's position appears now instead of after the
// scenario's fill delay, so a test decides when a combination fills.
void PostFills(Sandbox& sb, const httplib::Request&, httplib::Response& res) {
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  // Counted before settling, because SettleAccounts may take entries out of sb.pending.
  const size_t pending = sb.pending.size();
  // The minimum only brings a due time forward; a fill already due keeps its earlier time.
  for (PendingFill& f : sb.pending) f.due = std::min(f.due, now);
  SettleAccounts(sb, now);
  SendJson(res, 200, Json{{"filled", pending}});
}

//-----------------------------------------------------------------------------
// [SECTION] Admin: orders, requests and faults
//-----------------------------------------------------------------------------

// How answers are written: {"last_px": "long" | "side_bought", "positions_per_page": N}
// (either member; N from 0, all on one page, to 1000). Answers the options in force.
void PostOptions(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  std::lock_guard<std::mutex> g(sb.lock);
  // Work on local copies, so that a bad second option does not leave the first one applied.
  bool side_bought = sb.last_px_side_bought;
  int per_page = sb.positions_per_page;
  if (b.contains("last_px")) {
    if (b["last_px"] == "long") side_bought = false;
    else if (b["last_px"] == "side_bought") side_bought = true;
    else return Bad(res, "last_px must be \"long\" or \"side_bought\"");
  }
  if (b.contains("positions_per_page")) {
    // The range is checked on the 64-bit value, before the narrowing to int. A number written as
    // 5.0 is not an integer to the JSON library and is refused.
    if (!b["positions_per_page"].is_number_integer() || b["positions_per_page"].get<int64_t>() < 0 ||
        b["positions_per_page"].get<int64_t>() > 1000)
      return Bad(res, "positions_per_page must be a whole number from 0 to 1000");
    per_page = b["positions_per_page"].get<int>();
  }
  sb.last_px_side_bought = side_bought;
  sb.positions_per_page = per_page;
  SendJson(res, 200, Json{{"last_px", side_bought ? "side_bought" : "long"}, {"positions_per_page", per_page}});
}

void GetOrders(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.lock);
  Json out = Json::array();
  // A missing or empty key_id lists the orders of every key.
  std::string key = req.has_param("key_id") ? req.get_param_value("key_id") : "";
  for (const Json& o : sb.orders)
    if (key.empty() || o["key_id"] == key) out.push_back(o);
  SendJson(res, 200, Json{{"orders", out}});
}

void GetRequests(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  int64_t since = 0;
  if (req.has_param("since")) {
    std::string v = req.get_param_value("since");
    // At most 18 digits are let through, and any such number fits in 64 bits, so stoll below
    // cannot throw. Signs and blanks are refused too.
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
      return Bad(res, "since must be a sequence number");
    since = std::stoll(v);
  }
  std::string listener = req.has_param("listener") ? req.get_param_value("listener") : "";
  std::string path = req.has_param("path") ? req.get_param_value("path") : "";
  std::lock_guard<std::mutex> g(sb.log_lock);
  Json out = Json::array();
  // Entries strictly after since are listed: since=41 starts at 42, and the default 0 lists
  // everything kept. The path filter takes the same trailing * as a fault.
  for (auto it = sb.requests.upper_bound(since); it != sb.requests.end(); ++it) {
    if (!listener.empty() && it->second["listener"] != listener) continue;
    if (!path.empty() && !PathMatches(path, it->second["path"].get<std::string>())) continue;
    out.push_back(it->second);
  }
  // "last" is the newest number given out, even if the filters hid that request, so a caller can
  // pass it as the next since. An entry listed while still in progress gets its status later and
  // is not listed again by such a call.
  SendJson(res, 200, Json{{"requests", out}, {"last", sb.request_seq}});
}

// Clears the entries but not the counter. Numbers are not reused, so a since value obtained
// earlier stays meaningful.
void DeleteRequests(Sandbox& sb, const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.log_lock);
  sb.requests.clear();
  SendJson(res, 200, Json{{"last", sb.request_seq}});
}

// Path, remaining and ratio are always given; the other members appear only when set. A remaining
// of -1 means no limit.
Json FaultJson(const Fault& f) {
  Json j = {{"id", f.id}, {"path", f.path}, {"remaining", f.remaining}, {"ratio", f.ratio}};
  if (!f.method.empty()) j["method"] = f.method;
  if (f.status) j["status"] = f.status;
  if (f.delay_ms) j["delay_ms"] = f.delay_ms;
  if (f.hold_ms) j["hold_ms"] = f.hold_ms;
  if (!f.body.empty()) j["body"] = f.body;
  if (f.drop) j["drop"] = true;
  return j;
}

// Checks everything into a local Fault and adds it to the shared list only at the end, so a
// refused request leaves no trace and uses no id.
void PostFault(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  Json b;
  if (!AdminBody(req, res, &b)) return;
  Fault f;
  if (!b.contains("path") || !b["path"].is_string() || b["path"].get<std::string>().empty())
    return Bad(res, "path is required (exact, or a prefix ending in *)");
  f.path = b["path"].get<std::string>();
  if (b.contains("method")) {
    if (!b["method"].is_string()) return Bad(res, "method must be text");
    f.method = b["method"].get<std::string>();
  }
  if (b.contains("count")) {
    // 0 is refused because a remaining count of 0 marks a spent fault, which RecordRequest skips
    // and erases.
    if (!b["count"].is_number_integer() || b["count"].get<int64_t>() == 0 || b["count"].get<int64_t>() < -1)
      return Bad(res, "count must be a positive whole number, or -1 for no limit");
    f.remaining = b["count"].get<int64_t>();
  }
  if (b.contains("ratio")) {
    if (!b["ratio"].is_number() || b["ratio"].get<double>() <= 0 || b["ratio"].get<double>() > 1)
      return Bad(res, "ratio must be above 0 and at most 1");
    f.ratio = b["ratio"].get<double>();
  }
  if (b.contains("status")) {
    if (!b["status"].is_number_integer() || b["status"].get<int>() < 100 || b["status"].get<int>() > 599)
      return Bad(res, "status must be an HTTP status");
    f.status = b["status"].get<int>();
  }
  if (b.contains("delay_ms")) {
    if (!b["delay_ms"].is_number_integer() || b["delay_ms"].get<int64_t>() < 0)
      return Bad(res, "delay_ms must be whole milliseconds");
    f.delay_ms = b["delay_ms"].get<int64_t>();
  }
  if (b.contains("hold_ms")) {
    if (!b["hold_ms"].is_number_integer() || b["hold_ms"].get<int64_t>() < 0)
      return Bad(res, "hold_ms must be whole milliseconds");
    f.hold_ms = b["hold_ms"].get<int64_t>();
  }
  if (b.contains("body")) {
    if (!b["body"].is_string() || b["body"].get<std::string>().empty()) return Bad(res, "body must be non-empty text");
    f.body = b["body"].get<std::string>();
  }
  if (b.contains("drop")) {
    if (!b["drop"].is_boolean()) return Bad(res, "drop must be true or false");
    f.drop = b["drop"].get<bool>();
  }
  // Counts the ways to replace or lose the answer, of which one request can take only one: status
  // 503 with drop counts 2 and is refused. The two waits are not counted, as they combine with
  // others.
  int actions = (f.status ? 1 : 0) + (f.body.empty() ? 0 : 1) + (f.drop ? 1 : 0);
  if (actions > 1) return Bad(res, "give at most one of status, body and drop (delay_ms may go with any)");
  // Status and body faults return before the handler, so Recorded would never reach the hold.
  if (f.hold_ms && (f.status || !f.body.empty())) return Bad(res, "hold_ms goes with a handled request: not with status or body");
  if (actions == 0 && f.delay_ms == 0 && f.hold_ms == 0) return Bad(res, "give status, delay_ms, hold_ms, body or drop");
  // The fault list belongs to log_lock, not sb.lock, because RecordRequest reads and changes it
  // under that lock. No function here takes both.
  std::lock_guard<std::mutex> g(sb.log_lock);
  f.id = ++sb.fault_seq;
  sb.faults.push_back(f);
  SendJson(res, 200, FaultJson(f));
}

void GetFaults(Sandbox& sb, const httplib::Request&, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.log_lock);
  Json out = Json::array();
  for (const Fault& f : sb.faults) out.push_back(FaultJson(f));
  SendJson(res, 200, Json{{"faults", out}});
}

// Serves both routes: with an id in the path it removes that fault, without one it removes all.
// The answer gives the number of faults left.
void DeleteFaults(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> g(sb.log_lock);
  if (req.matches.size() > 1) {
    std::string id = req.matches[1];
    size_t before = sb.faults.size();
    // Ids are compared as text, so a string of digits too long for an integer simply matches
    // nothing and needs no overflow check.
    sb.faults.erase(std::remove_if(sb.faults.begin(), sb.faults.end(),
                                   [&](const Fault& f) { return std::to_string(f.id) == id; }),
                    sb.faults.end());
    if (sb.faults.size() == before) return SendJson(res, 404, ErrorBody(5, "no such fault"));
  } else {
    sb.faults.clear();
  }
  SendJson(res, 200, Json{{"faults", sb.faults.size()}});
}

// The media type of a Content-Type value, lower case, without parameters
// ("application/json; charset=utf-8" gives "application/json").
std::string MediaType(const std::string& value) {
  // Without a semicolon, find gives npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" is cut at the semicolon, trimmed at both ends and lowered to
  // "application/json".
  std::string type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  // A value that is empty or only blanks has no start and gives an empty type.
  size_t start = type.find_first_not_of(" \t");
  type = start == std::string::npos ? "" : type.substr(start);
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type;
}

// Refuses, before any route runs, a request that a page of another site could
// have sent: a foreign Host (421), a foreign Origin (403), a POST that is not
// JSON (415).
httplib::Server::HandlerResponse CheckAdminRequest(const httplib::Request& req, httplib::Response& res) {
  std::string origin;
  // The Host check has to come first, since it also fills in this listener's own origin, which the
  // Origin check compares against.
  if (!HostAllowed(req, &origin)) {
    SendJson(res, 421, ErrorBody(3, "the admin interface answers only to Host 127.0.0.1:" +
                                        std::to_string(req.local_port) + " or localhost:" +
                                        std::to_string(req.local_port)));
    return httplib::Server::HandlerResponse::Handled;
  }
  // Clients other than browsers usually send no Origin and pass. One that is present must be equal
  // after lowering, so the "null" a browser sends for an opaque origin is refused.
  if (req.has_header("Origin")) {
    std::string from = req.get_header_value("Origin");
    for (char& c : from)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (from != origin) {
      SendJson(res, 403, ErrorBody(3, "requests from another site's pages are refused"));
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  // A missing Content-Type reads as empty and is refused as well, so even a POST without a body
  // needs the header.
  if (req.method == "POST" && MediaType(req.get_header_value("Content-Type")) != "application/json") {
    SendJson(res, 415, ErrorBody(3, "POST bodies must be sent as Content-Type: application/json"));
    return httplib::Server::HandlerResponse::Handled;
  }
  // Unhandled tells httplib to go on to the routes.
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

// Registers the admin routes on their own server. They are not wrapped in Recorded, so admin calls
// are neither logged nor hit by faults. The lambdas hold sb by reference, so it must outlive the
// server.
void AddAdminRoutes(Sandbox& sb, httplib::Server& svr) {
  using R = const httplib::Request&;
  using W = httplib::Response&;
  svr.set_pre_routing_handler(CheckAdminRequest);
  svr.Get("/admin/health", [](R, W r) { SendJson(r, 200, Json{{"ok", true}}); });
  svr.Get("/admin/world", [&sb](R, W r) {
    std::lock_guard<std::mutex> g(sb.lock);
    SendJson(r, 200, WorldSummary(sb, WallNow()));
  });
  svr.Post("/admin/clock", [&sb](R q, W r) { PostClock(sb, q, r); });
  svr.Post("/admin/keys", [&sb](R q, W r) { PostKey(sb, q, r); });
  svr.Get("/admin/accounts", [&sb](R q, W r) { GetAccounts(sb, q, r); });
  // The parentheses capture the id that GetAccounts looks for in matches[1]; [^/]+ keeps it to one
  // path segment.
  svr.Get(R"(/admin/accounts/([^/]+))", [&sb](R q, W r) { GetAccounts(sb, q, r); });
  svr.Post("/admin/books", [&sb](R q, W r) { PostBook(sb, q, r); });
  svr.Delete(R"(/admin/books/([^/]+))", [&sb](R q, W r) { DeleteBook(sb, q, r); });
  svr.Post("/admin/settle", [&sb](R q, W r) { PostSettle(sb, q, r); });
  svr.Post("/admin/fills", [&sb](R q, W r) { PostFills(sb, q, r); });
  svr.Post("/admin/options", [&sb](R q, W r) { PostOptions(sb, q, r); });
  svr.Get("/admin/orders", [&sb](R q, W r) { GetOrders(sb, q, r); });
  svr.Get("/admin/requests", [&sb](R q, W r) { GetRequests(sb, q, r); });
  svr.Delete("/admin/requests", [&sb](R q, W r) { DeleteRequests(sb, q, r); });
  svr.Post("/admin/faults", [&sb](R q, W r) { PostFault(sb, q, r); });
  svr.Get("/admin/faults", [&sb](R q, W r) { GetFaults(sb, q, r); });
  svr.Delete("/admin/faults", [&sb](R q, W r) { DeleteFaults(sb, q, r); });
  svr.Delete(R"(/admin/faults/([0-9]+))", [&sb](R q, W r) { DeleteFaults(sb, q, r); });
  // Fills in only answers that are still bare, such as an unknown path. Errors written by the
  // handlers already have a body and pass unchanged.
  svr.set_error_handler(httplib::Server::Handler([](R, W r) {
    if (r.body.empty() && !r.has_header("Content-Type")) SendJson(r, r.status, ErrorBody(5, "not found"));
  }));
}

}  // namespace vq
