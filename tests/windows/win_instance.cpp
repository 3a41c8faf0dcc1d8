// Test helper for the Windows platform tests: starts like the program does
// (its own folder as the working directory, the per-folder instance guard)
// and reports how that went.
//   - "args.txt" in its folder: its arguments, working directory and
//     executable path (UTF-8), and its instance mutex name;
//   - when another instance holds the folder: with "box.txt" in its folder it
//     shows the program's message box first, as the program does, then exits
//     with code 3;
//   - otherwise "taken-<n>.txt" in its folder (n: a number of its own), then
//     it holds the guard for the milliseconds written in "hold.txt" (none
//     when missing) and exits with 0.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/instance.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (!vq::EnterProgramFolder()) return 2;
  std::error_code ec;
  std::string text = "argc=" + std::to_string(argc) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  text += "cwd=" + vq::platform::Utf8FromPath(std::filesystem::current_path(ec)) + "\n";
  text += "exe=" + vq::platform::ExecutablePath() + "\n";
  text += "mutex=" + vq::InstanceMutexName(vq::platform::CurrentFolderNarrow()) + "\n";
  if (!vq::platform::WriteFileFlushed("args.txt.tmp", text) || !vq::platform::MoveReplace("args.txt.tmp", "args.txt"))
    return 2;

  if (!vq::TakeInstanceGuard(vq::IsUpdatedStart(argc, argv))) {
    if (std::filesystem::exists("box.txt", ec)) vq::platform::ShowMessageBox(vq::kAlreadyOpenText, vq::kAlreadyOpenCaption);
    return 3;
  }
  const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                  static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  vq::platform::WriteFileFlushed("taken-" + std::to_string(id) + ".txt", "taken\n");
  long hold_ms = 0;
  std::ifstream hold("hold.txt");
  if (hold >> hold_ms && hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  return 0;
}
