// velquor-sandbox's request parsers, through its real routes: the gateway, the
// signed API (requests signed with a key the sandbox knows, so the bodies reach
// order, combination and quote handling), the price feed, the admin
// interface and the web pages' forms (sent from the pages' own origin with
// their token, so the bodies reach the form readers), each on its own
// loopback listener as the sandbox runs them.
//
// Input: one byte choosing the route, then the path text (percent-encoded
// here), NUL, the body. Faults injected through the admin interface are
// cleared after each request, so none outlives the input that made it.
//
// Market slugs name a time, and the sandbox knows only markets of its price
// history and its game schedule, which move with the clock; a seed cannot hold
// one for long. So "@C" in the input stands for the current crypto window's
// market and "@G" for a listed game's market, put in when the request is made.
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "sandbox.h"

namespace {

const std::string kKeyId = "fuzz-key";
const std::string kSeed(32, '\x22');
const std::string kFormToken = "fuzz-form-token";

std::string Encode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Sign(const std::string& message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(kSeed.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return vq::Base64Encode(std::string(reinterpret_cast<char*>(sig), len));
}

struct Listener {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  std::unique_ptr<httplib::Client> client;
  std::thread thread;
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct World {
  vq::Sandbox sb;
  Listener gateway, api, feed, admin;
  std::string crypto_market, game_market;
  std::string site;  // the gateway's own origin, as a browser names it

  void FindMarkets() {
    std::lock_guard<std::mutex> g(sb.lock);
    const double now = vq::WallNow();
    const int64_t len = sb.scenario.windows.at(0).minutes * 60;
    crypto_market = vq::CryptoEventSlug(sb, 0, 0, static_cast<int64_t>(now) / len * len);
    for (const vq::MarketRef& ref : vq::ListedEvents(sb, now)) {
      const vq::Json ev = vq::EventJson(sb, ref, now);
      if (ref.kind == vq::MarketRef::kGame && ev.contains("markets") && !ev["markets"].empty()) {
        game_market = ev["markets"][0].value("slug", "");
        break;
      }
    }
  }

  World() {
    std::ifstream in(VELQUOR_SCENARIO_FILE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!vq::LoadScenario(text.str(), &sb.scenario, &error)) {
      std::fprintf(stderr, "scenario: %s\n", error.c_str());
      std::abort();
    }
    // Every input must reach the handlers: no rate limit, no clock window.
    sb.scenario.rate_limit_per_s = 1 << 30;
    sb.scenario.timestamp_window_s = 1e9;
    sb.data_dir = "data/sandbox";
    vq::MakeDirs(sb.data_dir);
    {
      std::lock_guard<std::mutex> g(sb.lock);
      vq::StartWorld(sb);
      vq::LoadAccounts(sb);
      std::string pub;
      vq::PublicKeyOfSeed(kSeed, &pub);
      vq::EnsureAccount(sb, kKeyId, pub, 1000);
    }
    vq::InstallRecording(sb, *gateway.server, "gateway");
    vq::AddGatewayRoutes(sb, *gateway.server);
    vq::AddWebPages(sb, *gateway.server);
    sb.form_token = kFormToken;
    vq::InstallRecording(sb, *api.server, "api");
    vq::AddApiRoutes(sb, *api.server);
    vq::InstallRecording(sb, *feed.server, "feed");
    vq::AddFeedRoutes(sb, *feed.server);
    vq::AddAdminRoutes(sb, *admin.server);
    for (Listener* l : {&gateway, &api, &feed, &admin}) {
      l->server->set_tcp_nodelay(true);  // before the bind: accepted sockets inherit it
      const int port = l->server->bind_to_any_port("127.0.0.1");
      if (port <= 0) std::abort();
      httplib::Server* s = l->server.get();
      l->thread = std::thread([s] { s->listen_after_bind(); });
      l->client = std::make_unique<httplib::Client>("127.0.0.1", port);
      l->client->set_keep_alive(true);
      l->client->set_tcp_nodelay(true);
      l->client->set_decompress(false);  // asks for no compressed answers
      l->client->set_read_timeout(10, 0);
      if (l == &gateway) site = "http://127.0.0.1:" + std::to_string(port);
    }
  }
};

httplib::Headers Signed(const std::string& method, const std::string& path) {
  const std::string ts = std::to_string(static_cast<long long>(vq::WallNow() * 1000));
  return {{"X-PM-Access-Key", kKeyId},
          {"X-PM-Timestamp", ts},
          {"X-PM-Signature", Sign(ts + method + path.substr(0, path.find('?')))}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // never destroyed: the listeners run to the end
  if (size == 0) return 0;
  std::vector<std::string> parts = fuzz::SplitInput(data + 1, size - 1, 2);
  world->FindMarkets();
  for (std::string& part : parts) {
    ReplaceAll(part, "@C", world->crypto_market);
    ReplaceAll(part, "@G", world->game_market);
  }
  const std::string seg = Encode(parts[0]);
  const std::string& body = parts[1];
  const char* json = "application/json";
  httplib::Client& gw = *world->gateway.client;
  httplib::Client& api = *world->api.client;
  httplib::Client& feed = *world->feed.client;
  httplib::Client& admin = *world->admin.client;

  switch (data[0] % 22) {
    case 0: api.Post("/v1/orders", Signed("POST", "/v1/orders"), body, json); break;
    case 1: api.Post("/v1/combos", Signed("POST", "/v1/combos"), body, json); break;
    case 2: api.Post("/v1/rfqs", Signed("POST", "/v1/rfqs"), body, json); break;
    case 3: {
      const std::string path = "/v1/rfqs/quotes?rfqId=" + seg;
      api.Get(path.c_str(), Signed("GET", path));
      break;
    }
    case 4: {
      const std::string path = "/v1/rfqs/" + seg + "/quotes/" + Encode(body) + "/accept";
      api.Put(path.c_str(), Signed("PUT", path), body, json);
      break;
    }
    case 5: {
      const std::string path = "/v1/rfqs/" + seg;
      api.Delete(path.c_str(), Signed("DELETE", path));
      break;
    }
    case 6: api.Get("/v1/account/balances", Signed("GET", "/v1/account/balances")); break;
    case 7: api.Get("/v1/portfolio/positions", Signed("GET", "/v1/portfolio/positions")); break;
    case 8: gw.Get(("/v1/markets/" + seg + "/book").c_str()); break;
    case 9: gw.Get(("/v1/markets/" + seg + "/settlement").c_str()); break;
    case 10: gw.Get(("/v1/events/slug/" + seg).c_str()); break;
    case 11: gw.Get(("/v1/events?offset=" + seg + "&limit=" + Encode(body)).c_str()); break;
    case 12: feed.Get(("/products/" + seg + "/ticker").c_str()); break;
    case 13: feed.Get(("/products/" + seg + "/candles?granularity=" + Encode(body)).c_str()); break;
    case 14: admin.Post("/admin/books", body, json); break;
    case 15: admin.Post("/admin/settle", body, json); break;
    case 16: admin.Post("/admin/keys", body, json); break;
    case 17: admin.Post("/admin/faults", body, json); break;
    case 18: {
      // The world clock, then the reads that compute from it; the clock is
      // put back afterwards so the next input starts from the same world.
      vq::WorldClock before;
      {
        std::lock_guard<std::mutex> g(world->sb.lock);
        before = world->sb.clock;
      }
      admin.Post("/admin/clock", body, json);
      gw.Get("/v1/events?limit=100");
      gw.Get(("/v1/markets/" + world->game_market + "/book").c_str());
      feed.Get("/products/BTC-USD/candles?granularity=60");
      std::lock_guard<std::mutex> g(world->sb.lock);
      world->sb.clock = before;
      break;
    }
    case 19:
    case 20: {
      // A form of the keys page: making a key (cash) or revoking one
      // (key_id). The accounts are put back afterwards.
      std::map<std::string, vq::Account> before;
      {
        std::lock_guard<std::mutex> g(world->sb.lock);
        before = world->sb.accounts;
      }
      const char* path = data[0] % 22 == 19 ? "/settings/api-keys" : "/settings/api-keys/revoke";
      gw.Post(path, {{"Origin", world->site}}, "token=" + kFormToken + "&" + body,
              "application/x-www-form-urlencoded");
      std::lock_guard<std::mutex> g(world->sb.lock);
      world->sb.accounts = before;
      world->sb.accounts_dirty = true;
      vq::SaveAccountsIfDirty(world->sb);
      break;
    }
    case 21:
      gw.Get(("/portfolio?key=" + seg).c_str(), {{"Accept", "text/html"}});
      gw.Get(("/markets/" + seg).c_str(), {{"Accept", "text/html"}});
      break;
  }
  {
    std::lock_guard<std::mutex> g(world->sb.log_lock);
    world->sb.faults.clear();
  }
  return 0;
}
