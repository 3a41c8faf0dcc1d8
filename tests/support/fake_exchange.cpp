// Index
// [SECTION] Small helpers: number texts, dropping a connection
// [SECTION] FakeExchange: set-up and scripted state
// [SECTION] FakeExchange: request prologue (hook, signature, answers, faults)
// [SECTION] FakeExchange: books, settlements, balances, positions
// [SECTION] FakeExchange: orders (checks, matching, executions)
// [SECTION] VendorService
#include "support/fake_exchange.h"
#include "support/vendor_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "exchange/endpoints.h"
#include "support/process_util.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace vqtest {

using Json = nlohmann::json;

//-----------------------------------------------------------------------------
// [SECTION] Small helpers
//-----------------------------------------------------------------------------

std::string NumText(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  // Ten significant digits hide binary rounding, so 0.1 + 0.2 is written as "0.3", and trailing
  // zeros are dropped.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

namespace {

// The port in host byte order, or -1 for an address family without ports, which matches no
// connection.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

void SetJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Text that is not a number reads as 0, which the price range check in HandleOrder then refuses.
double PriceOf(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

void DropConnection(const httplib::Request& req) {
  // The server side of this connection is the socket in this process whose
  // own port is the server's and whose peer is the client's port.
  std::error_code ec;
  // Walks the open descriptors of this process through Linux's /proc. With the error code given, a
  // directory that cannot be opened leaves nothing to walk instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for files, pipes and other descriptors that are not sockets, which are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (PortOf(local) != req.local_port) continue;
    // The local port alone is not enough, since the listening socket and the server's other
    // connections share it. The listening socket has no peer and drops out here; the peer's port
    // then picks the one connection.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(peer) != req.remote_port) continue;
    // Shut down but not closed: the HTTP server still owns the descriptor and will close it
    // itself. Closing it here could let the number be reused for another file before that happens.
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

//-----------------------------------------------------------------------------
// [SECTION] FakeExchange: set-up and scripted state
//-----------------------------------------------------------------------------


FakeExchange::FakeExchange() {
  // A dropped connection makes the server's next write fail; that must not
  // end the test process.
  signal(SIGPIPE, SIG_IGN);
  // One fixed key is accepted from the start; InstallKey hands the same key to the program.
  key_ = MakeTestKey("fake-exchange-key", 41);
  keys_[key_.key_id] = key_.public_key;
}

FakeExchange::~FakeExchange() {
  // Stopping the server first keeps handlers from running while the members they use are
  // destroyed.
  http.Stop();
  vq::ResetExchangeEndpoints();
}

void FakeExchange::Route(const std::string& method, const std::string& pattern,
                         const std::string& name, bool is_signed, Handler handler) {
  // The route is only remembered here and is registered by Start, so call this before Start.
  extra_routes_.push_back({method, pattern, name, is_signed, std::move(handler)});
}

void FakeExchange::Register(const std::string& method, const std::string& pattern,
                            const std::string& name, bool is_signed, Handler handler) {
  // Prologue may answer the request itself, and then the handler is skipped. For a route not named
  // "orders" it also applies the fault itself, which is why `after` is not looked at here.
  auto wrapped = [this, name, is_signed, handler](const httplib::Request& req,
                                                  httplib::Response& res) {
    std::optional<Fault> after;
    if (!Prologue(name, is_signed, req, res, after)) return;
    handler(req, res);
  };
  if (method == "GET") http.server.Get(pattern, wrapped);
  else if (method == "POST") http.server.Post(pattern, wrapped);
  else if (method == "PUT") http.server.Put(pattern, wrapped);
  else if (method == "DELETE") http.server.Delete(pattern, wrapped);
  else throw std::runtime_error("unsupported method " + method);
}

// The server tries patterns in the order they were registered and takes the first match. The
// built-in routes therefore win over those added with Route, and the catch-all patterns must stay
// last or they would swallow everything.
void FakeExchange::Start() {
  Register("GET", R"(/v1/markets/([^/]+)/book)", "book", false,
           [this](const httplib::Request& req, httplib::Response& res) {
             std::string slug = req.matches[1];
             std::lock_guard<std::mutex> g(mu_);
             auto it = markets_.find(slug);
             if (it == markets_.end()) return SetJson(res, 404, R"({"code":"NOT_FOUND"})");
             SetJson(res, 200, BookJson(slug, it->second));
           });
  Register("GET", R"(/v1/markets/([^/]+)/settlement)", "settlement", false,
           [this](const httplib::Request& req, httplib::Response& res) {
             std::string slug = req.matches[1];
             std::lock_guard<std::mutex> g(mu_);
             auto it = markets_.find(slug);
             // A known market without a settlement also gives 404, so a test can let a market
             // settle later by calling SetSettlement.
             if (it == markets_.end() || it->second.settlement.empty())
               return SetJson(res, 404, R"({"code":"NOT_FOUND","message":"not settled"})");
             // The settlement is pasted in as JSON text, not quoted as a string, so SetSettlement
             // needs valid JSON: a number can be given as 1, but a string must bring its own
             // quotes. The slug comes from the request and is escaped by dump().
             SetJson(res, 200,
                     "{\"marketSlug\":" + Json(slug).dump() +
                         ",\"settlement\":" + it->second.settlement + "}");
           });
  Register("GET", "/v1/account/balances", "balances", true,
           [this](const httplib::Request&, httplib::Response& res) {
             std::lock_guard<std::mutex> g(mu_);
             SetJson(res, 200,
                     Json{{"balances",
                           Json::array({Json{{"buyingPower", NumText(buying_power_)},
                                             {"currency", "USD"}}})}}
                         .dump());
           });
  Register("GET", "/v1/portfolio/positions", "positions", true,
           [this](const httplib::Request&, httplib::Response& res) {
             std::lock_guard<std::mutex> g(mu_);
             SetJson(res, 200, PositionsJson());
           });
  // Orders run their own prologue: an after-effect fault needs the matching first.
  http.server.Post("/v1/orders", [this](const httplib::Request& req, httplib::Response& res) {
    HandleOrder(req, res);
  });

  for (auto& r : extra_routes_) Register(r.method, r.pattern, r.name, r.is_signed, r.handler);

  // Everything else: fixed answers, else 404. Account-side paths are signed.
  auto other = [this](const httplib::Request& req, httplib::Response& res) {
    // rfind with position 0 can match only at the start, so these are prefix tests. "/v1/events"
    // has no closing slash, so it also covers a query or a longer path behind it.
    bool is_signed = req.path.rfind("/v1/markets/", 0) != 0 && req.path.rfind("/v1/events", 0) != 0;
    std::optional<Fault> after;
    // Paths without a route of their own share the name "other" for counts and faults. Answers set
    // with SetAnswer are given inside Prologue, so what gets past it is unknown.
    if (!Prologue("other", is_signed, req, res, after)) return;
    SetJson(res, 404, R"({"code":"NOT_FOUND"})");
  };
  http.server.Get(".*", other);
  http.server.Post(".*", other);
  http.server.Put(".*", other);
  http.server.Delete(".*", other);

  // All routes are in place before the server starts, and the program is pointed at it only
  // afterwards, with the same address for both endpoints.
  http.Start();
  vq::SetExchangeEndpoints({http.url(), http.url()});
}

void FakeExchange::InstallKey(vq::KeyStore& ks) const {
  // This is the key store's own lock, not mu_. key_ needs none here, as it is not changed after
  // the constructor.
  std::lock_guard<std::mutex> g(ks.lock);
  ks.key_id = key_.key_id;
  ks.secret = key_.seed;
}

void FakeExchange::AddKey(const TestKey& key) {
  std::lock_guard<std::mutex> g(mu_);
  keys_[key.key_id] = key.public_key;
}

void FakeExchange::SetMarket(const std::string& slug, const FakeMarket& market) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces the whole market, including its state, fee and settlement, while the setters below
  // change single fields.
  markets_[slug] = market;
}

void FakeExchange::SetBook(const std::string& slug, const std::vector<Level>& bids,
                           const std::vector<Level>& offers) {
  std::lock_guard<std::mutex> g(mu_);
  // Indexing creates a market with default fields when the slug is new, so setting a book is
  // enough to make the market exist. The setters for state, fee and settlement work the same way.
  markets_[slug].bids = bids;
  markets_[slug].offers = offers;
}

void FakeExchange::SetMarketState(const std::string& slug, const std::string& state) {
  std::lock_guard<std::mutex> g(mu_);
  markets_[slug].state = state;
}

void FakeExchange::SetFeeCoefficient(const std::string& slug, double coefficient) {
  std::lock_guard<std::mutex> g(mu_);
  markets_[slug].fee_coefficient = coefficient;
}

void FakeExchange::SetSettlement(const std::string& slug, const std::string& json_value) {
  std::lock_guard<std::mutex> g(mu_);
  markets_[slug].settlement = json_value;
}

FakeMarket FakeExchange::Market(const std::string& slug) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = markets_.find(slug);
  // Returns a copy, and a default market for an unknown slug, so the caller cannot tell an unknown
  // market from an untouched one.
  return it == markets_.end() ? FakeMarket{} : it->second;
}

void FakeExchange::SetBuyingPower(double dollars) {
  std::lock_guard<std::mutex> g(mu_);
  buying_power_ = dollars;
}

double FakeExchange::BuyingPower() {
  std::lock_guard<std::mutex> g(mu_);
  return buying_power_;
}

void FakeExchange::SetPosition(const std::string& slug, double net, double cost) {
  std::lock_guard<std::mutex> g(mu_);
  // Overwrites any earlier position. A positive net is long and a negative one short, matching the
  // signs HandleOrder uses for its fills.
  positions_[slug] = FakePosition{net, cost};
}

void FakeExchange::ClearPosition(const std::string& slug) {
  std::lock_guard<std::mutex> g(mu_);
  positions_.erase(slug);
}

std::optional<FakePosition> FakeExchange::Position(const std::string& slug) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = positions_.find(slug);
  // No entry differs from an entry whose net is zero: the latter is still listed in the positions
  // answer.
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void FakeExchange::SetPositionsAsArray(bool as_array) {
  std::lock_guard<std::mutex> g(mu_);
  positions_as_array_ = as_array;
}

void FakeExchange::SetAnswer(const std::string& method, const std::string& target, int status,
                             const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  // The key is the method, a space and the full target with its query, so "GET /v1/events?a=1" and
  // "GET /v1/events?a=2" need separate answers.
  answers_[method + " " + target] = Answer{status, body};
}

void FakeExchange::ClearAnswer(const std::string& method, const std::string& target) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.erase(method + " " + target);
}

void FakeExchange::SetFault(const std::string& route, const Fault& fault) {
  std::lock_guard<std::mutex> g(mu_);
  // A new fault replaces the old one on that route, together with what was left of its count.
  faults_[route] = fault;
}

void FakeExchange::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

void FakeExchange::OnRequest(Hook hook) {
  std::lock_guard<std::mutex> g(mu_);
  // Prologue copies the hook when a request begins, so a change takes effect from the next request
  // on.
  hook_ = std::move(hook);
}

std::vector<FakeOrder> FakeExchange::Orders() {
  std::lock_guard<std::mutex> g(mu_);
  return orders_;
}

size_t FakeExchange::OrderCount(const std::string& slug) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty slug counts the whole log. Refused orders are in it too, but not requests that
  // Prologue ended, such as those with a bad signature.
  if (slug.empty()) return orders_.size();
  return static_cast<size_t>(std::count_if(orders_.begin(), orders_.end(),
                                           [&](const FakeOrder& o) { return o.slug == slug; }));
}

size_t FakeExchange::Count(const std::string& route) {
  std::lock_guard<std::mutex> g(mu_);
  // Requests are counted before their signature is checked, so rejected ones are included; a route
  // that was never asked gives 0.
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeExchange::Rejections() {
  std::lock_guard<std::mutex> g(mu_);
  return rejections_;
}

//-----------------------------------------------------------------------------
// [SECTION] FakeExchange: request prologue
//-----------------------------------------------------------------------------

std::string FakeExchange::CheckSignature(const httplib::Request& req) {
  const std::string key_id = req.get_header_value("X-PM-Access-Key");
  const std::string ts = req.get_header_value("X-PM-Timestamp");
  const std::string sig_b64 = req.get_header_value("X-PM-Signature");
  // The key is copied out under the lock so that the slower signature check can run without it.
  std::string public_key;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto key = keys_.find(key_id);
    if (key == keys_.end()) return "unknown key id";
    public_key = key->second;
  }
  // Leaves std::stod below nothing but digits to read, so it cannot throw.
  if (ts.empty() || ts.size() > 18 || ts[0] == '0' ||
      ts.find_first_not_of("0123456789") != std::string::npos)
    return "malformed timestamp";
  // The exchange's clock is the test's clock.
  const double skew_ms = vq::WallNow() * 1000.0 - std::stod(ts);
  // Exactly 30 s still passes: with the test clock at 1000 s, "1030000" gives -30000 and is
  // accepted, while "1030001" is refused. A test that moves its clock between signing and sending
  // can therefore cause a rejection.
  if (skew_ms > 30000 || skew_ms < -30000) return "timestamp outside 30 s";
  if (sig_b64.size() != 88) return "signature is not 88 base64 characters";
  const std::string sig = UnB64(sig_b64);
  if (sig.size() != 64) return "signature does not decode to 64 bytes";
  // The path exactly as it came over the wire, query cut.
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (!Ed25519Verify(public_key, ts + req.method + path, sig)) return "bad signature";
  return {};
}

bool FakeExchange::Prologue(const std::string& route, bool is_signed, const httplib::Request& req,
                            httplib::Response& res, std::optional<Fault>& order_fault) {
  // The order here is fixed: count, hook, signature, fault, then fixed answer. True means the
  // route's handler should go on; false means the answer is already set or the connection has been
  // cut.
  Hook hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The hook runs on a copy, outside the lock, so it may call the methods of this class that
    // take mu_ without blocking itself.
    hook = hook_;
    ++counts_[route];
  }
  // As it runs before the faults and answers are looked up, a hook can still script the very
  // request it was called for.
  if (hook) hook(route, req);

  if (is_signed) {
    const std::string why = CheckSignature(req);
    if (!why.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      rejections_.push_back(req.method + " " + req.target + ": " + why);
      SetJson(res, 401, R"({"code":"UNAUTHENTICATED"})");
      return false;
    }
  }

  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = faults_.find(route);
    // `times` counts down to 0, at which the fault is spent; a negative value never runs out. With
    // 2, the next two requests that get this far are hit and the third is served normally.
    if (it != faults_.end() && it->second.times != 0) {
      fault = it->second;
      if (it->second.times > 0) --it->second.times;
    }
  }
  // Sleeps without holding mu_, so other requests and the test go on. A fault with a delay alone
  // then continues to the usual answer, only late.
  if (fault && fault->delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault && (fault->drop || fault->status != 0)) {
    if (route == "orders") {
      order_fault = fault;  // applied by the order handler, which logs the order first
    } else {
      if (fault->drop) DropConnection(req);
      else SetJson(res, fault->status, fault->body);
      return false;
    }
  }

  std::lock_guard<std::mutex> g(mu_);
  // Also applies to orders: a fixed answer for "POST /v1/orders" ends the request before
  // HandleOrder logs or matches it, and a fault handed back above is then not used.
  auto answer = answers_.find(req.method + " " + req.target);
  if (answer != answers_.end()) {
    SetJson(res, answer->second.status, answer->second.body);
    return false;
  }
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] FakeExchange: books, settlements, balances, positions
//-----------------------------------------------------------------------------

std::string FakeExchange::BookJson(const std::string& slug, const FakeMarket& m) {
  // The price is sent as the text the test scripted, so its exact spelling reaches the client; the
  // quantity is a number and goes through NumText.
  auto levels = [](const std::vector<Level>& list) {
    Json out = Json::array();
    for (const Level& l : list)
      out.push_back(Json{{"px", Json{{"currency", "USD"}, {"value", l.px}}}, {"qty", NumText(l.qty)}});
    return out;
  };
  Json data = Json::object();
  data["marketSlug"] = slug;
  // An empty state leaves the field out of the answer, and HandleOrder treats such a market as
  // open.
  if (!m.state.empty()) data["state"] = m.state;
  data["bids"] = levels(m.bids);
  data["offers"] = levels(m.offers);
  return Json{{"marketData", data}}.dump();
}

std::string FakeExchange::PositionsJson() {
  // netPosition is cut toward zero and netPositionDecimal keeps the fraction: a net of 2.7 is sent
  // as "2" and "2.7", and -2.7 as "-2" and "-2.7".
  auto entry = [](const std::string& slug, const FakePosition& p) {
    return Json{{"cost", Json{{"currency", "USD"}, {"value", NumText(p.cost)}}},
                {"marketSlug", slug},
                {"netPosition", NumText(std::trunc(p.net))},
                {"netPositionDecimal", NumText(p.net)}};
  };
  // The same entries can be sent as a list or as an object keyed by slug, depending on
  // SetPositionsAsArray.
  Json positions = positions_as_array_ ? Json::array() : Json::object();
  for (const auto& [slug, p] : positions_) {
    if (positions_as_array_) positions.push_back(entry(slug, p));
    else positions[slug] = entry(slug, p);
  }
  return Json{{"positions", positions}}.dump();
}

//-----------------------------------------------------------------------------
// [SECTION] FakeExchange: orders
//-----------------------------------------------------------------------------

void FakeExchange::HandleOrder(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> fault;
  // When this returns false the request is already dealt with and leaves no entry in the order
  // log. A drop or error status scripted for "orders" comes back in `fault`, to be applied at one
  // of two points below.
  if (!Prologue("orders", true, req, res, fault)) return;
  std::optional<Fault> after;  // the order fills, then this replaces or loses the answer
  if (fault && !fault->before_effect) after = fault;

  FakeOrder order;
  // The raw body is kept before parsing, so a test can inspect even an order that is not valid
  // JSON.
  order.body = req.body;
  // With exceptions turned off, bad input gives a value that is not an object, which is refused
  // further down.
  Json body = Json::parse(req.body, nullptr, false);
  // Gives an empty string for a field that is missing or not a string, so the checks below can
  // compare it directly.
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (body.is_object()) {
    order.slug = text("marketSlug");
    // Anything but a long buy counts as short for now; an unknown intent is refused below, before
    // the side is used for matching.
    order.long_side = text("intent") == "ORDER_INTENT_BUY_LONG";
    if (body.contains("price") && body["price"].is_object() && body["price"].contains("value") &&
        body["price"]["value"].is_string())
      order.price_text = body["price"]["value"].get<std::string>();
    if (body.contains("quantity") && body["quantity"].is_number_integer())
      order.quantity = body["quantity"].get<int>();
  }
  // Takes mu_ itself, so it must not be called while the lock is held. That is why the refusals in
  // the matching block log the order on their own.
  auto refuse = [&](int status, const std::string& code, const std::string& why) {
    SetJson(res, status, Json{{"code", code}, {"message", why}}.dump());
    order.status = status;
    std::lock_guard<std::mutex> g(mu_);
    orders_.push_back(order);
  };

  // Refused before it reaches the book: logged, nothing fills.
  if (fault && fault->before_effect) {
    // Status 0 in the log marks an order whose answer was lost with the connection.
    order.status = fault->drop ? 0 : fault->status;
    {
      std::lock_guard<std::mutex> g(mu_);
      orders_.push_back(order);
    }
    if (fault->drop) DropConnection(req);
    else SetJson(res, fault->status, fault->body);
    return;
  }

  // The shape of an immediate-or-cancel limit buy.
  if (!body.is_object()) return refuse(400, "INVALID_ORDER", "the body is not a JSON object");
  const std::string intent = text("intent");
  if (intent != "ORDER_INTENT_BUY_LONG" && intent != "ORDER_INTENT_BUY_SHORT")
    return refuse(400, "INVALID_ORDER", "unknown intent");
  if (text("manualOrderIndicator") != "MANUAL_ORDER_INDICATOR_AUTOMATIC" ||
      text("tif") != "TIME_IN_FORCE_IMMEDIATE_OR_CANCEL" || text("type") != "ORDER_TYPE_LIMIT" ||
      body.value("synchronousExecution", Json()) != Json(true))
    return refuse(400, "INVALID_ORDER", "not an automatic synchronous IOC limit order");
  if (order.quantity < 1) return refuse(400, "INVALID_ORDER", "quantity must be at least 1");
  if (body["price"].value("currency", std::string()) != "USD")
    return refuse(400, "INVALID_ORDER", "price currency must be USD");
  const double limit = PriceOf(order.price_text);
  // Written as a negation so that a price that is not a number is refused too, as such a value
  // fails both comparisons. 0 and 1 themselves are out of range.
  if (!(limit > 0 && limit < 1)) return refuse(400, "INVALID_ORDER", "price out of range");

  Json executions = Json::array();
  {
    // Held from the market lookup until the order is logged, so two orders arriving together
    // cannot take the same quantity or spend the same money.
    std::lock_guard<std::mutex> g(mu_);
    auto m = markets_.find(order.slug);
    if (m == markets_.end()) {
      order.status = 404;
      orders_.push_back(order);
      return SetJson(res, 404, R"({"code":"MARKET_NOT_FOUND"})");
    }
    FakeMarket& market = m->second;
    if (!market.state.empty() && market.state != "MARKET_STATE_OPEN") {
      order.status = 400;
      orders_.push_back(order);
      return SetJson(res, 400, R"({"code":"MARKET_NOT_OPEN"})");
    }
    const double coef = market.fee_coefficient;
    // Prices are quoted for the long side in both cases, and a short buyer pays the rest up to 1:
    // a limit of 0.40 costs a short buyer up to 0.60 a share.
    const double side_limit = order.long_side ? limit : 1 - limit;
    // The money needed is worked out at the limit, fee included, before the book is looked at. Ten
    // short at 0.40 with a coefficient of 0.02 need 10 * (0.60 + 0.02 * 0.60 * 0.40) = 6.048. The
    // small margin below absorbs rounding when the balance is exactly enough.
    const double need = order.quantity * (side_limit + coef * side_limit * (1 - side_limit));
    if (need > buying_power_ + 1e-9) {
      order.status = 400;
      orders_.push_back(order);
      return SetJson(res, 400, R"({"code":"INSUFFICIENT_BUYING_POWER"})");
    }

    // Match: a long buy takes offers at or under the limit, cheapest first; a
    // short buy takes bids at or over it (the mirror), highest first.
    std::vector<Level>& levels = order.long_side ? market.offers : market.bids;
    // Positions are sorted instead of the levels themselves, so the book keeps the order the test
    // gave it. The sort is stable, so levels at the same price fill in that order.
    std::vector<size_t> idx(levels.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      double pa = PriceOf(levels[a].px), pb = PriceOf(levels[b].px);
      return order.long_side ? pa < pb : pa > pb;
    });
    double remaining = order.quantity;
    int n = 0;
    for (size_t i : idx) {
      if (remaining <= 0) break;
      Level& level = levels[i];
      const double px = PriceOf(level.px);
      // The margin keeps a level priced exactly at the limit from being lost to rounding.
      if (order.long_side ? px > limit + 1e-9 : px < limit - 1e-9) continue;
      const double take = std::min(remaining, level.qty);
      if (take <= 0) continue;
      // `level` refers to the stored book, so what is taken here is gone for later orders and book
      // requests.
      level.qty -= take;
      remaining -= take;
      const double side_px = order.long_side ? px : 1 - px;
      // Each fill is charged at its own level's price, not at the limit. Taking 4 at 0.25 on the
      // long side with a coefficient of 0.02 adds 1.00 + 4 * 0.02 * 0.25 * 0.75 = 1.015.
      order.paid += take * side_px + take * coef * side_px * (1 - side_px);
      order.filled += take;
      // Every fill starts out as partial, because it is not yet known whether the order will be
      // completed.
      executions.push_back(Json{{"id", "exe-" + std::to_string(next_id_) + "-" + std::to_string(++n)},
                                {"lastPx", Json{{"currency", "USD"}, {"value", level.px}}},
                                {"lastShares", Json{{"value", NumText(take)}}},
                                {"type", "EXECUTION_TYPE_PARTIAL_FILL"}});
    }
    // Emptied levels are removed only after the loop, since `idx` holds positions that an earlier
    // removal would shift.
    levels.erase(std::remove_if(levels.begin(), levels.end(),
                                [](const Level& l) { return l.qty <= 1e-12; }),
                 levels.end());
    // An order for 10 against offers of 4 and 6 gives a partial fill and a final one. Against 4
    // and 3 it gives two partial fills and a cancel with "3" left, and with nothing to match just
    // the cancel.
    if (remaining <= 0 && !executions.empty()) {
      executions.back()["type"] = "EXECUTION_TYPE_FILL";
    } else {
      // The rest of an immediate-or-cancel order is cancelled at once.
      executions.push_back(Json{{"id", "exe-" + std::to_string(next_id_) + "-cancel"},
                                {"lastShares", Json{{"value", "0"}}},
                                {"leavesQty", Json{{"value", NumText(remaining)}}},
                                {"type", "EXECUTION_TYPE_CANCELED"}});
    }
    // Without this test an order that found no match would create an empty position, since
    // indexing adds missing entries.
    if (order.filled > 0) {
      FakePosition& p = positions_[order.slug];
      // Both sides share one net figure: buying 5 short against a net of 8 leaves 3.
      p.net += order.long_side ? order.filled : -order.filled;
      p.cost += order.paid;
      buying_power_ -= order.paid;
    }
    // The log keeps what the client will see, not what happened in the book: with a fault still to
    // come the order has filled, yet its status is 0 or the fault's.
    order.status = after ? (after->drop ? 0 : after->status) : 200;
    orders_.push_back(order);
    // The number moves on only here, after the execution ids were built with it, so "ord-3"
    // carries "exe-3-1" and so on.
    SetJson(res, 200,
            Json{{"executions", executions}, {"id", "ord-" + std::to_string(next_id_++)}}.dump());
  }
  // Position, money and log are already changed at this point. The normal answer is then replaced
  // or cut off, which leaves the client not knowing that its order filled.
  if (after) {
    if (after->drop) DropConnection(req);
    else SetJson(res, after->status, after->body);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] VendorService
//-----------------------------------------------------------------------------

VendorService::~VendorService() {
  // Does nothing after Stop, which sets pid_ to -1. Otherwise the process is killed outright, so
  // that it does not outlive the test, and is then waited for.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000, nullptr);
  }
  vq::SetVendorBaseUrl("");
}

bool VendorService::Start(const std::string& dir, bool fixed_port) {
  dir_ = dir;
  // "http://127.0.0.1:27010" -> "127.0.0.1:27010"
  const std::string fixed = std::string(vq::config::kVendorUrl).substr(std::string("http://").size());
  // The key and the rules are written before the program is started, because their paths are among
  // its arguments.
  WriteFile(dir + "/keys/rules_key.b64", std::string(vq::config::kRulesKey) + "\n");
  WriteFile(dir + "/rules.json", R"({"slip": 0.01, "sports": [["nba", "NBA"]]})");
  SpawnOptions opt;
  opt.stdout_path = dir + "/vendor.out";
  opt.stderr_path = dir + "/vendor.err";
  // A refused fixed port is tried again for up to 75 s.
  const std::regex line("listening on (http://[0-9.]+:[0-9]+)");
  // Stays false until the program has printed its address. The address is read from that line
  // because with port 0 the system chooses the port; it is kept for the test and also given to the
  // program under test.
  auto listening = [&] {
    std::smatch m;
    std::string out = ReadFile(opt.stdout_path);
    if (!std::regex_search(out, m, line)) return false;
    url_ = m[1];
    vq::SetVendorBaseUrl(url_);
    return true;
  };
  // Port 0 asks the system for any free port, and in that case no time is set aside for further
  // tries.
  return SpawnListening({BuiltProgram("velquor-vendor"), "--listen", fixed_port ? fixed : "127.0.0.1:0", "--keys",
                         dir + "/keys", "--data", dir + "/data", "--rules", dir + "/rules.json",
                         // The program's tests bet fast: no fill report of theirs meets a limit.
                         "--fill-address-rate", "100000", "--fill-machine-rate", "100000",
                         "--fill-machine-day", "1000000"},
                        opt, listening, std::chrono::seconds(10), std::chrono::seconds(fixed_port ? 75 : 0), pid_);
}

int VendorService::Stop() {
  // Returns the program's own exit code, or -1 when nothing was running or it had to be killed.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = -1;
  // SIGTERM lets the program end by itself; if it is still there after the wait it is killed and
  // waited for once more, and the code is set back to -1.
  if (!WaitExit(pid_, 5000, &code)) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000, nullptr);
    code = -1;
  }
  // Keeps the destructor and a second Stop from signalling a process id the system may have given
  // to another process.
  pid_ = -1;
  return code;
}

std::string VendorService::Log() { return ReadFile(dir_ + "/vendor.err"); }

std::vector<std::string> VendorService::Fills() {
  // Reads the stored fills from the database file under the --data directory passed in Start, not
  // through a request to the service.
  return StoredFillBodies(dir_ + "/data/fills.sqlite3", 2000);
}

std::vector<std::string> VendorService::WaitForFills(size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> f = Fills();
    // The fills are read before the time is checked, so even a timeout of 0 looks once. On a
    // timeout the result may hold fewer than `n`, so the caller must check its size; it may also
    // hold more.
    if (f.size() >= n || std::chrono::steady_clock::now() >= deadline) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vqtest
