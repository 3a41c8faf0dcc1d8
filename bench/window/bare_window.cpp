// A bare window: the program's window, fonts, theme and render loop drawing an
// empty page, with nothing of the trading program running. bench/memory.sh
// subtracts its resident memory from the program's to show the program's own;
// bench/startup.sh times its first frame as the floor the window library and
// the OpenGL driver set.
#include "ui/window.h"

int main() {
  return vq::RunWindow("VELQUOR-BARE", 1500, 940, [] {});
}
