// Replay speed and memory on a day of the sandbox's world. Exports a 24-hour
// recording with velquor-sandbox --export-recording (the shipped world from
// 2025-06-01 00:00 UTC), replays it twice with velquor-replay and the
// sandbox's rules, and prints the market seconds replayed per wall second and
// the replay's peak memory (its maximum resident set, from the kernel's
// accounting of the child) against the goals: at least 50,000 times real time
// (a day in under 1.8 s) and at most 50 MB, the file read as a stream. Also
// prints whether the two replays wrote the same bytes (state, activity log,
// balance history and report.html) and the machine's load. With --compare, a
// velquor-replay of another build (the one before a change) replays the same
// day and its files are compared with this build's, byte for byte.
//
//   bench_replay [--hours H] [--rules FILE] [--keep] [--compare VELQUOR_REPLAY]
//
// Run from the build folder (the programs are taken from beside this one); a
// release build gives the replay's own figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zstd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr long long kStart = 1748736000;  // 2025-06-01 00:00:00 UTC
constexpr double kGoalSpeed = 50000;      // market seconds per wall second
constexpr double kGoalMegabytes = 50;

struct Ran {
  int code = -1;
  double wall_s = 0;
  double max_rss_mb = 0;
  double cpu_s = 0;
};

// Runs argv to its end with standard output into `out_path`.
Ran RunChild(const std::vector<std::string>& argv, const std::string& out_path) {
  Ran r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return r;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Bytes of text in a recording, decompressed a block at a time.
long long TextBytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string in(ZSTD_DStreamInSize(), '\0'), out(ZSTD_DStreamOutSize(), '\0');
  long long total = 0;
  for (size_t n; (n = std::fread(in.data(), 1, in.size(), f)) > 0;) {
    ZSTD_inBuffer input{in.data(), n, 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(d, &output, &input))) {
        total = -1;
        break;
      }
      total += static_cast<long long>(output.pos);
    }
  }
  ZSTD_freeDCtx(d);
  std::fclose(f);
  return total;
}

std::string LoadAverage() {
  std::string text = ReadText("/proc/loadavg");
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, third);
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 24;
  std::string rules = VELQUOR_BENCH_RULES;
  bool keep = false;
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hours" && i + 1 < argc) {
      hours = std::atof(argv[++i]);
    } else if (a == "--rules" && i + 1 < argc) {
      rules = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--compare" && i + 1 < argc) {
      compare = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_replay [--hours H] [--rules FILE] [--keep] [--compare VELQUOR_REPLAY]\n");
      return 2;
    }
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string sandbox = (bin / "velquor-sandbox").string(), replay = (bin / "velquor-replay").string();
  char tmpl[] = "/tmp/bench-replay-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string file = (dir / "day.jsonl.zst").string();

#ifdef NDEBUG
  const char* build = "optimised build";
#else
  const char* build = "DEBUG build: an unoptimised replay, figures far below a release build's";
#endif
  std::printf("bench_replay: %g hours of the shipped sandbox world, rules %s (%s)\n", hours, rules.c_str(), build);
  std::printf("load average before: %s\n", LoadAverage().c_str());

  const Ran exported = RunChild({sandbox, "--export-recording", file, "--hours", std::to_string(hours), "--start",
                                 std::to_string(kStart)},
                                (dir / "export.txt").string());
  if (exported.code != 0) {
    std::printf("export failed (exit %d): %s\n", exported.code, ReadText((dir / "export.txt").string()).c_str());
    return 1;
  }
  const double file_mb = static_cast<double>(fs::file_size(file)) / 1e6;
  const double text_mb = static_cast<double>(TextBytes(file)) / 1e6;
  std::printf("export:  %.1f s, %.1f MB compressed, %.1f MB of JSON lines, peak memory %.0f MB\n", exported.wall_s,
              file_mb, text_mb, exported.max_rss_mb);

  const double market_s = hours * 3600;
  std::vector<Ran> runs;
  std::vector<std::string> outputs;
  auto files_of = [](const std::string& out) {
    return ReadText(out + "/data/vq_state.json") + ReadText(out + "/data/vq_log.txt") +
           ReadText(out + "/data/vq_equity_paper.csv") + ReadText(out + "/report.html");
  };
  for (int run = 0; run < 2; ++run) {
    const std::string out = (dir / ("out" + std::to_string(run))).string();
    const Ran r = RunChild({replay, file, "--rules", rules, "--out", out}, (dir / "replay.txt").string());
    if (r.code != 0) {
      std::printf("replay failed (exit %d): %s\n", r.code, ReadText((dir / "replay.txt").string()).c_str());
      return 1;
    }
    runs.push_back(r);
    outputs.push_back(files_of(out));
    std::printf("replay %d: %.2f s wall (%.2f s CPU), %.0f market seconds per wall second, peak memory %.1f MB\n",
                run + 1, r.wall_s, r.cpu_s, market_s / r.wall_s, r.max_rss_mb);
  }
  const std::string summary = ReadText((dir / "replay.txt").string());
  const size_t table = summary.find("ENGINE");
  if (table != std::string::npos) std::printf("\n%s", summary.substr(table, summary.find("\n\n", table) - table + 1).c_str());

  const Ran& best = runs[0].wall_s <= runs[1].wall_s ? runs[0] : runs[1];
  const double speed = market_s / best.wall_s;
  double peak = 0;
  for (const Ran& r : runs) peak = std::max(peak, r.max_rss_mb);
  std::printf("\nspeed:   %.0fx real time (a day in %.1f s); goal at least %.0fx: %s\n", speed, 86400 / speed,
              kGoalSpeed, speed >= kGoalSpeed ? "met" : "MISSED");
  std::printf("memory:  %.1f MB peak for %.1f MB of recorded text; goal at most %.0f MB: %s\n", peak, text_mb,
              kGoalMegabytes, peak <= kGoalMegabytes ? "met" : "MISSED");
  std::printf("output:  the two replays wrote %s bytes\n", outputs[0] == outputs[1] ? "the same" : "DIFFERENT");
  if (!compare.empty()) {
    const std::string out = (dir / "compared").string();
    const Ran r = RunChild({compare, file, "--rules", rules, "--out", out}, (dir / "compared.txt").string());
    if (r.code != 0) {
      std::printf("compared: %s failed (exit %d)\n", compare.c_str(), r.code);
    } else {
      std::printf("compared: %s took %.2f s (%.0fx real time, peak memory %.1f MB) and wrote %s bytes\n",
                  compare.c_str(), r.wall_s, market_s / r.wall_s, r.max_rss_mb,
                  files_of(out) == outputs[0] ? "the same" : "DIFFERENT");
    }
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  if (keep)
    std::printf("kept: %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return 0;
}
