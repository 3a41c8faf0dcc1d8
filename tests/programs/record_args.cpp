// Test helper: records how it was started. Writes its pid, its arguments and
// its working directory to argv[0] + ".args" (through a temporary file and a
// rename, so a reader never sees half of it), then exits.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 1 || !argv[0]) return 2;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 2;
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  text += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  text += std::string("cwd=") + cwd + "\n";

  std::string out = std::string(argv[0]) + ".args";
  std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 2;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) return 2;
  return 0;
}
