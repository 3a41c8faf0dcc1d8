// A loopback exchange for tests that trade: one in-process server that plays
// both the gateway (books, settlements) and the signed API (balances,
// positions, immediate-or-cancel orders), with state the test scripts and
// faults it injects. Plus the maker's service as a real velquor-vendor
// process, for the fill reports.
//
//  - Books per slug (levels in listed order, price texts kept exactly),
//    market state, fee coefficient, settlement answer.
//  - Orders are checked like the exchange does (shape of the body, open
//    market, price, buying power), matched against the book at or under the
//    limit, and answered with their executions; the book, the position and
//    the buying power change accordingly (fees included in what is paid).
//  - Every API request must carry a valid Ed25519 signature of a registered
//    key with a timestamp within 30 s of vq::WallNow() (the test's clock is the
//    exchange's clock); a failing one gets 401 and is listed in Rejections().
//  - Faults per route: a status, a dropped connection, a delay; for orders,
//    before matching (nothing fills) or after it (it fills, the answer is lost).
//  - OnRequest: a hook that runs at the start of every request, e.g. to change
//    the book between the program's book read and its order.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange/key_store.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

namespace vqtest {

// One price level: the price text exactly as the exchange writes it, and shares.
struct Level {
  std::string px;
  double qty = 0;
};

struct FakeMarket {
  std::string state = "MARKET_STATE_OPEN";  // empty: the book has no "state" member
  std::vector<Level> bids;     // resting buys of the long side, in listed order
  std::vector<Level> offers;   // resting sells of the long side, in listed order
  double fee_coefficient = 0;  // fee of one share bought at p: coefficient * p * (1 - p)
  // JSON text of the "settlement" member ("1", "0", "0.5", "\"1\"", "null");
  // empty: not settled, the settlement read answers 404.
  std::string settlement;
};

struct FakePosition {
  double net = 0;   // shares held: long positive, short negative
  double cost = 0;  // dollars paid, fees included
};

// One order the exchange received with a valid signature.
struct FakeOrder {
  std::string body;         // as received
  std::string slug;
  bool long_side = true;
  std::string price_text;   // "price"."value"
  int quantity = 0;
  double filled = 0;        // shares matched (also when the answer was lost)
  double paid = 0;          // dollars taken from the buying power, fees included
  int status = 0;           // status answered; 0 when the connection was dropped
};

struct Fault {
  int status = 0;              // answer this status and `body` instead (0: the normal answer)
  std::string body = "{}";
  bool drop = false;           // close the connection without any answer
  int delay_ms = 0;            // wait this long before anything else
  bool before_effect = false;  // orders only: refuse before matching (nothing fills);
                               // otherwise the order fills and then the answer is replaced or lost
  int times = -1;              // number of requests it applies to; -1 every one
};

class FakeExchange {
 public:
  // Route names for faults and counts: "book", "settlement", "balances",
  // "positions", "orders", and "other" for everything else.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Hook = std::function<void(const std::string& route, const httplib::Request&)>;

  FakeExchange();  // registers one key (key()) and a buying power of 0
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // Before Start: an extra route, behind the signature check when `is_signed`.
  // Its requests count (and take faults) as route `name`.
  void Route(const std::string& method, const std::string& pattern, const std::string& name,
             bool is_signed, Handler handler);
  // Opens the port and points the program's exchange client at it.
  void Start();
  std::string url() const { return http.url(); }

  // The key the exchange accepts; Install puts it into a KeyStore.
  const TestKey& key() const { return key_; }
  void InstallKey(vq::KeyStore& ks) const;
  void AddKey(const TestKey& key);

  // Markets.
  void SetMarket(const std::string& slug, const FakeMarket& market);
  void SetBook(const std::string& slug, const std::vector<Level>& bids,
               const std::vector<Level>& offers);  // keeps state, fee and settlement
  void SetMarketState(const std::string& slug, const std::string& state);
  void SetFeeCoefficient(const std::string& slug, double coefficient);
  void SetSettlement(const std::string& slug, const std::string& json_value);
  FakeMarket Market(const std::string& slug);

  // Account.
  void SetBuyingPower(double dollars);
  double BuyingPower();
  void SetPosition(const std::string& slug, double net, double cost);
  void ClearPosition(const std::string& slug);
  std::optional<FakePosition> Position(const std::string& slug);
  void SetPositionsAsArray(bool as_array);  // "positions" as an array of entries

  // A fixed answer for one exact method and target (path with query); it takes
  // precedence over the built-in answer of that request.
  void SetAnswer(const std::string& method, const std::string& target, int status,
                 const std::string& body);
  void ClearAnswer(const std::string& method, const std::string& target);

  void SetFault(const std::string& route, const Fault& fault);
  void ClearFaults();
  void OnRequest(Hook hook);

  std::vector<FakeOrder> Orders();
  size_t OrderCount(const std::string& slug = "");
  size_t Count(const std::string& route);  // requests received on a route
  std::vector<std::string> Rejections();   // requests refused by the signature check

  LoopbackServer http;  // records every request (method, target, body, headers)

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct ExtraRoute {
    std::string method, pattern, name;
    bool is_signed;
    Handler handler;
  };
  void Register(const std::string& method, const std::string& pattern, const std::string& name,
                bool is_signed, Handler handler);
  // Common start of every request: hook, count, signature, fault, fixed
  // answer. False when the request has been answered (or dropped) here. An
  // order's status or drop fault is handed back in `order_fault` instead.
  bool Prologue(const std::string& route, bool is_signed, const httplib::Request& req,
                httplib::Response& res, std::optional<Fault>& order_fault);
  std::string CheckSignature(const httplib::Request& req);
  void HandleOrder(const httplib::Request& req, httplib::Response& res);
  std::string BookJson(const std::string& slug, const FakeMarket& m);
  std::string PositionsJson();

  std::mutex mu_;
  TestKey key_;
  std::map<std::string, std::string> keys_;  // key id -> raw public key
  std::map<std::string, FakeMarket> markets_;
  std::map<std::string, FakePosition> positions_;
  bool positions_as_array_ = false;
  double buying_power_ = 0;
  std::map<std::string, Answer> answers_;  // method + " " + target
  std::map<std::string, Fault> faults_;
  std::map<std::string, size_t> counts_;
  std::vector<FakeOrder> orders_;
  std::vector<std::string> rejections_;
  Hook hook_;
  int next_id_ = 1;
  std::vector<ExtraRoute> extra_routes_;  // registered by Start
};

// Closes the server side of the request's connection without an answer: the
// client sees the connection end with nothing received.
void DropConnection(const httplib::Request& req);

// Number text as the exchange writes quantities and dollars ("10", "8.856407").
std::string NumText(double v);

// The maker's service as a real velquor-vendor process on an ephemeral
// loopback port, with its own keys, rules and data folder under `dir`.
class VendorService {
 public:
  VendorService() = default;
  ~VendorService();
  VendorService(const VendorService&) = delete;
  VendorService& operator=(const VendorService&) = delete;
  // Starts it, waits for its "listening on" line and points VendorBaseUrl at it.
  // With `fixed_port`, on the address a sandbox build of the program is made
  // for (the real executable talks to that one).
  bool Start(const std::string& dir, bool fixed_port = false);
  // SIGTERM; the exit status (-1 when it had to be killed).
  int Stop();
  const std::string& url() const { return url_; }
  std::string Log();
  // Bodies of the stored fill reports, oldest first, exactly as received.
  std::vector<std::string> Fills();
  // Waits until at least `n` reports are stored (at most `timeout_ms`).
  std::vector<std::string> WaitForFills(size_t n, int timeout_ms = 5000);

 private:
  pid_t pid_ = -1;
  std::string dir_, url_;
};

}  // namespace vqtest
