// The window: render loop, fonts, theme, and small services for the pages.
#pragma once

#include <functional>
#include <string>

struct ImFont;

namespace vq {

using FrameCallback = void (*)();

// Opens the window and runs the render loop until it is closed.
// 0 after a normal close; 1 when GLFW or the window cannot be created.
// `ready`, when given, is called once before the first frame is drawn, after
// the window and the interface are set up: work that runs alongside the
// window's creation (the ledger being read) finishes there, so the first
// frame already shows its result. It is not called when no window opens.
int RunWindow(const std::string& title, int width, int height, FrameCallback frame,
              std::function<void()> ready = {});

// Marks the window to close; the loop ends after the frame in progress.
void RequestWindowClose();
bool WindowCloseRequested();
// Tests only: forgets a close request.
void ClearWindowCloseRequest();

// Font slots.
enum FontSlot { FontBody = 0, FontBodyBold = 1, FontSmall = 2, FontHeading = 3, FontDisplay = 4 };
ImFont* UiFont(int slot);

// Wall-clock seconds since 1970, 100-nanosecond resolution.
double NowSeconds();

// Loads the five font slots into the current UI context (DejaVu on Linux;
// the built-in font when no file exists). Returns the regular face's path,
// empty when the built-in font was used.
std::string LoadFonts();

// The dark style with the program's sizes and colours.
void ApplyTheme();

// Creates the UI library's context without a settings file, loads the fonts
// and applies the theme (the window does this once; headless tests likewise).
void SetUpUiContext();

// One frame's root panel: the whole display area, no padding, no decoration;
// calls `frame` inside it. Between the UI library's NewFrame and Render.
void DrawRootPanel(FrameCallback frame);

// True for the renderer name of an OpenGL driver that draws on the processor.
bool IsSoftwareRenderer(const char* renderer);

// Clear colour of every frame (ThemeBg), 0..1 components.
extern const float kThemeBg[4];

// When the render loop may start its next frame. Vertical synchronisation
// paces the loop where the buffer swap waits for the display; where it does
// not (a virtual display, a hidden or minimised window on some desktops) the
// loop would spin, so frames are also kept to the display's refresh (60 a
// second at most once swaps are seen returning at once), and to a few a
// second while the window shows nothing. Where the frames are drawn by the
// processor itself (a software OpenGL driver, as on a virtual display) each
// one costs a good part of a core, so while nobody uses the window the rate
// drops to an idle rate there; the first input brings the full rate back at
// once. Times are steady-clock seconds.
struct FramePacer {
  double refresh_hz = 60;     // the display's refresh rate; 60 when unknown
  double next_frame = 0;      // earliest start of the next frame
  int quick_swaps = 0;        // swaps in a row that returned at once
  bool software = false;      // the OpenGL driver draws on the processor
  double last_input = -1e18;  // when the user last moved, clicked or typed
  bool idle = false;          // frames come at the idle rate

  // Called after each frame: `swap_seconds` is how long the buffer swap took
  // (0 when nothing was shown). Returns the earliest start of the next frame.
  double AfterFrame(double now, double swap_seconds, bool visible);
  // Called when user input arrived: an idle wait ends now.
  void Input(double now);
};

// Frames a second while the window is minimised or shows nothing.
inline constexpr double kHiddenFramesPerSecond = 4;
// Frames a second, and the quiet seconds before they apply, while the window
// shows but nobody uses it and a software driver draws the frames.
inline constexpr double kIdleFramesPerSecond = 5;
inline constexpr double kIdleAfterSeconds = 2;

}  // namespace vq
