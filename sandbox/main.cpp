// velquor-sandbox entry point: flags, listeners, the world's ticker thread and
// a clean stop on SIGINT or SIGTERM.
//
//   velquor-sandbox --scenario FILE [--data DIR] [--gateway-port N] [--api-port N]
//                   [--feed-port N] [--admin-port N] [--ports-file FILE]
//                   [--seed N] [--time-scale X] [--wall-offset S]
//   velquor-sandbox --issue-key [--data DIR] [--scenario FILE] [--cash DOLLARS]
//   velquor-sandbox --export-recording FILE --hours H [--scenario FILE] [--seed N]
//                   [--time-scale X] [--start UNIX_SECONDS]
//
// Port 0 picks a free port; the ports in use are printed and, with
// --ports-file, written as JSON once every listener is bound.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "sandbox.h"

namespace vq {
namespace {

struct Options {
  std::string scenario;
  std::string data = "velquor-sandbox-data";
  int gateway_port = 27001;
  int api_port = 27002;
  int feed_port = 27003;
  int admin_port = -1;  // off
  std::string ports_file;
  std::optional<uint64_t> seed;
  std::optional<double> time_scale;
  double wall_offset = 0;
  bool issue_key = false;
  double cash = -1;
  std::string export_path;         // --export-recording
  std::optional<double> hours;     // of simulated time
  std::optional<int64_t> start;    // Unix seconds; the current second when not given
};

// Longest export: a month of simulated time (the coins' price paths are kept
// whole, eight bytes a second each).
constexpr double kMaxExportHours = 24 * 31;
// Exports start between 2000 and 2100.
constexpr int64_t kEarliestStart = 946684800, kLatestStart = 4102444800;

const char* kUsage =
    "usage: velquor-sandbox --scenario FILE [--data DIR] [--gateway-port N] [--api-port N]\n"
    "                       [--feed-port N] [--admin-port N] [--ports-file FILE]\n"
    "                       [--seed N] [--time-scale X] [--wall-offset S]\n"
    "       velquor-sandbox --issue-key [--data DIR] [--scenario FILE] [--cash DOLLARS]\n"
    "       velquor-sandbox --export-recording FILE --hours H [--scenario FILE] [--seed N]\n"
    "                       [--time-scale X] [--start UNIX_SECONDS]\n"
    "\n"
    "A simulated exchange (gateway and signed API) and price feed on 127.0.0.1.\n"
    "Defaults: gateway 27001, api 27002, feed 27003, admin off, data ./velquor-sandbox-data.\n"
    "Port 0 picks a free port. --issue-key makes a new API key with an account and\n"
    "prints its Key ID and secret once (the sandbox keeps only the public half).\n"
    "--export-recording writes a recording of the world (what velquor --record would\n"
    "write) for H hours of simulated time from --start, at once, for velquor-replay;\n"
    "the scenario is the shipped default world unless given.\n";

bool ParsePort(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--issue-key") {
      o->issue_key = true;
    } else if (a == "--scenario" && value(&v)) {
      o->scenario = v;
    } else if (a == "--data" && value(&v)) {
      o->data = v;
    } else if (a == "--gateway-port" && value(&v)) {
      if (!ParsePort(v, &o->gateway_port)) return false;
    } else if (a == "--api-port" && value(&v)) {
      if (!ParsePort(v, &o->api_port)) return false;
    } else if (a == "--feed-port" && value(&v)) {
      if (!ParsePort(v, &o->feed_port)) return false;
    } else if (a == "--admin-port" && value(&v)) {
      if (!ParsePort(v, &o->admin_port)) return false;
    } else if (a == "--ports-file" && value(&v)) {
      o->ports_file = v;
    } else if (a == "--seed" && value(&v)) {
      char* end = nullptr;
      unsigned long long s = std::strtoull(v, &end, 10);
      if (!*v || *end || *v == '-') return false;
      o->seed = s;
    } else if (a == "--time-scale" && value(&v)) {
      char* end = nullptr;
      double s = std::strtod(v, &end);
      if (!*v || *end || !(s >= 0) || s > 100000) return false;
      o->time_scale = s;
    } else if (a == "--wall-offset" && value(&v)) {
      // Seconds added to the system clock (tests: reach a crypto window's end).
      char* end = nullptr;
      double s = std::strtod(v, &end);
      if (!*v || *end || !(std::fabs(s) <= 86400.0 * 366)) return false;
      o->wall_offset = s;
    } else if (a == "--export-recording" && value(&v)) {
      if (!*v) return false;
      o->export_path = v;
    } else if (a == "--hours" && value(&v)) {
      char* end = nullptr;
      double h = std::strtod(v, &end);
      if (!*v || *end || !(h * 3600 >= 1 && h <= kMaxExportHours)) return false;  // a second at least
      o->hours = h;
    } else if (a == "--start" && value(&v)) {
      char* end = nullptr;
      long long s = std::strtoll(v, &end, 10);
      if (!*v || *end || s < kEarliestStart || s >= kLatestStart) return false;
      o->start = s;
    } else if (a == "--cash" && value(&v)) {
      char* end = nullptr;
      double c = std::strtod(v, &end);
      if (!*v || *end || !(c >= 0 && c <= kMaxStartingCash)) return false;
      o->cash = c;
    } else {
      return false;
    }
  }
  // --hours and --start belong to an export, which needs both a file and a length.
  const bool exporting = !o->export_path.empty();
  if (exporting != o->hours.has_value() || (o->start && !exporting) || (exporting && o->issue_key)) return false;
  if (exporting && o->scenario.empty()) o->scenario = VELQUOR_SANDBOX_DEFAULT_SCENARIO;
  return o->issue_key || !o->scenario.empty();
}

// One sandbox per data folder: a second one would overwrite the first's accounts.
int LockDataDir(const std::string& dir) {
  std::string path = dir + "/sandbox.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

bool LoadScenarioFile(const Options& o, Scenario* sc) {
  std::string text, error;
  if (!ReadFileText(o.scenario, &text)) {
    std::fprintf(stderr, "velquor-sandbox: cannot read the scenario %s\n", o.scenario.c_str());
    return false;
  }
  if (!LoadScenario(text, sc, &error)) {
    std::fprintf(stderr, "velquor-sandbox: %s: %s\n", o.scenario.c_str(), error.c_str());
    return false;
  }
  if (o.seed) sc->seed = *o.seed;
  if (o.time_scale) sc->time_scale = *o.time_scale;
  return true;
}

int IssueKeyCommand(const Options& o) {
  Sandbox sb;
  if (!o.scenario.empty() && !LoadScenarioFile(o, &sb.scenario)) return 1;
  sb.data_dir = o.data;
  if (!MakeDirs(sb.data_dir)) {
    std::fprintf(stderr, "velquor-sandbox: cannot create the data folder %s\n", o.data.c_str());
    return 1;
  }
  int lock = LockDataDir(sb.data_dir);
  if (lock == -2) {
    std::fprintf(stderr,
                 "velquor-sandbox: a sandbox is running on %s; issue keys through its admin "
                 "interface (POST /admin/keys) or stop it first\n",
                 o.data.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(sb.lock);
    LoadAccounts(sb);
    auto [id, secret] = IssueKey(sb, o.cash);
    std::printf("Key ID: %s\nSecret: %s\nCash:   $%s\n", id.c_str(), secret.c_str(),
                MoneyText(sb.accounts.at(id).cash).c_str());
    std::printf("The secret is shown only now; the sandbox keeps the public half.\n");
  }
  if (lock >= 0) ::close(lock);
  return 0;
}

int ExportCommand(const Options& o) {
  Sandbox sb;
  if (!LoadScenarioFile(o, &sb.scenario)) return 1;
  const int64_t start =
      o.start ? *o.start : static_cast<int64_t>(std::floor(WallNow()));
  std::string error;
  if (!ExportRecording(sb, o.export_path, start, *o.hours, &error)) {
    std::fprintf(stderr, "velquor-sandbox: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

struct Listener {
  std::string name;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

bool Bind(Listener& l, int wanted) {
  l.server->new_task_queue = [] { return new httplib::ThreadPool(24); };
  // The library's default also sets SO_REUSEPORT, which would let a second
  // sandbox bind the same port and take half of the requests. Only
  // SO_REUSEADDR: a restart may reuse a port in TIME_WAIT, a second process may not.
  l.server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (wanted == 0) {
    l.port = l.server->bind_to_any_port("127.0.0.1");
    return l.port > 0;
  }
  l.port = wanted;
  return l.server->bind_to_port("127.0.0.1", wanted);
}

int Run(const Options& o) {
  SetWallOffset(o.wall_offset);
  Sandbox sb;
  if (!LoadScenarioFile(o, &sb.scenario)) return 1;
  sb.data_dir = o.data;
  if (!MakeDirs(sb.data_dir)) {
    std::fprintf(stderr, "velquor-sandbox: cannot create the data folder %s\n", o.data.c_str());
    return 1;
  }
  int lock = LockDataDir(sb.data_dir);
  if (lock < 0) {
    std::fprintf(stderr, "velquor-sandbox: %s\n",
                 lock == -2 ? ("another velquor-sandbox uses " + o.data).c_str()
                            : ("cannot lock " + o.data).c_str());
    return 1;
  }
  sb.fault_rng.state = HashWords({sb.scenario.seed, HashText("faults")});
  sb.form_token = Sha256Hex(RandomBytes(32));
  {
    std::lock_guard<std::mutex> g(sb.lock);
    StartWorld(sb);
    LoadAccounts(sb);
  }

  // Signals are taken by sigwait in this thread only; every other thread,
  // created below, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<Listener> listeners;
  auto add = [&](const std::string& name, int port) {
    Listener l;
    l.name = name;
    l.server = std::make_unique<httplib::Server>();
    if (name == "admin") {
      AddAdminRoutes(sb, *l.server);
    } else {
      InstallRecording(sb, *l.server, name);
      if (name == "gateway") {
        AddGatewayRoutes(sb, *l.server);
        AddWebPages(sb, *l.server);
      }
      if (name == "api") AddApiRoutes(sb, *l.server);
      if (name == "feed") AddFeedRoutes(sb, *l.server);
    }
    if (!Bind(l, port)) {
      std::fprintf(stderr, "velquor-sandbox: cannot listen on 127.0.0.1:%d for the %s\n", port, name.c_str());
      return false;
    }
    listeners.push_back(std::move(l));
    return true;
  };
  bool ok = add("gateway", o.gateway_port) && add("api", o.api_port) && add("feed", o.feed_port) &&
            (o.admin_port < 0 || add("admin", o.admin_port));
  if (!ok) return 1;
  for (Listener& l : listeners) {
    httplib::Server* s = l.server.get();
    l.thread = std::thread([s] { s->listen_after_bind(); });
  }

  // The ticker settles positions, delivers accepted quotes and keeps the coins moving.
  std::thread ticker([&sb] {
    while (!sb.stopping.load()) {
      {
        std::lock_guard<std::mutex> g(sb.lock);
        double now = WallNow();
        AdvanceCoins(sb, now);
        SettleAccounts(sb, now);
        if (sb.games.size() > 20000) sb.games.clear();  // rebuilt on demand from the seed
      }
      SleepUnlessStopping(sb, 0.25);
    }
  });

  Json ports = Json::object();
  std::printf("velquor-sandbox: seed %llu, time scale %g, data %s\n",
              static_cast<unsigned long long>(sb.scenario.seed), sb.scenario.time_scale, o.data.c_str());
  for (const Listener& l : listeners) {
    std::printf("%-8s http://127.0.0.1:%d\n", l.name.c_str(), l.port);
    ports[l.name] = l.port;
  }
  for (const Listener& l : listeners)
    if (l.name == "gateway")
      std::printf("web      http://127.0.0.1:%d/ (the exchange's pages: API keys, portfolio, markets)\n", l.port);
  for (const KeySpec& k : sb.scenario.keys) std::printf("key      %s (from the scenario)\n", k.key_id.c_str());
  std::fflush(stdout);
  ports["pid"] = static_cast<int64_t>(getpid());
  if (!o.ports_file.empty() && !WriteFileAtomic(o.ports_file, ports.dump() + "\n"))
    std::fprintf(stderr, "velquor-sandbox: cannot write %s\n", o.ports_file.c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);

  // Stop: wake every wait (delayed answers included), stop the listeners,
  // deliver what is due and save.
  {
    std::lock_guard<std::mutex> g(sb.stop_lock);
    sb.stopping = true;
  }
  sb.stop_cv.notify_all();
  for (Listener& l : listeners) l.server->stop();
  for (Listener& l : listeners) l.thread.join();
  ticker.join();
  {
    std::lock_guard<std::mutex> g(sb.lock);
    SettleAccounts(sb, WallNow());
    sb.accounts_dirty = true;
    SaveAccountsIfDirty(sb);
    SaveWorld(sb);
  }
  std::printf("velquor-sandbox: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  ::close(lock);
  return 0;
}

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  vq::Options o;
  if (!vq::ParseArgs(argc, argv, &o)) {
    std::fputs(vq::kUsage, stderr);
    return 2;
  }
  if (!o.export_path.empty()) return vq::ExportCommand(o);
  return o.issue_key ? vq::IssueKeyCommand(o) : vq::Run(o);
}
