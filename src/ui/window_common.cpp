// [SECTION] Clock
// [SECTION] Font slots
// [SECTION] Theme
// [SECTION] Context and root panel
// [SECTION] Frame pacing
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "ui/window.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Clock
//-----------------------------------------------------------------------------

// The program's wall clock (which tests can drive) in 100-nanosecond steps.
double NowSeconds() { return std::floor(WallNow() * 1e7) / 1e7; }

// Set by the pages (and by the SIGINT/SIGTERM handler, which is why it is a
// lock-free atomic): the render loop ends after the frame in progress, so the
// program shuts down the normal way and saves its state.
std::atomic<bool> g_close_requested{false};

void RequestWindowClose() { g_close_requested.store(true); }
bool WindowCloseRequested() { return g_close_requested.load(); }
void ClearWindowCloseRequest() { g_close_requested.store(false); }

//-----------------------------------------------------------------------------
// [SECTION] Font slots
//-----------------------------------------------------------------------------

namespace {

ImFont* g_fonts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// A path that cannot be examined counts as missing.
bool FileExists(const char* path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

const char* FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (FileExists(p)) return p;
  return nullptr;
}

}  // namespace

ImFont* UiFont(int slot) {
  if (slot >= 0 && slot < 5 && g_fonts[slot]) return g_fonts[slot];
  return ImGui::GetFont();
}

std::string LoadFonts() {
  ImGuiIO& io = ImGui::GetIO();
  const char* regular = FirstExisting(
      {"C:/Windows/Fonts/segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  const char* bold = FirstExisting({"C:/Windows/Fonts/seguisb.ttf", "C:/Windows/Fonts/segoeuib.ttf",
                                    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"});
  if (!bold) bold = regular;
  if (regular) {
    const struct { const char* path; float size; } slots[5] = {
        {regular, 17.0f}, {bold, 17.0f}, {regular, 14.5f}, {bold, 22.0f}, {bold, 44.0f}};
    for (int i = 0; i < 5; ++i) g_fonts[i] = io.Fonts->AddFontFromFileTTF(slots[i].path, slots[i].size);
    io.FontDefault = g_fonts[0];
    return regular;
  }
  for (int i = 0; i < 5; ++i) g_fonts[i] = io.Fonts->AddFontDefault();
  io.FontDefault = g_fonts[0];
  return {};
}

//-----------------------------------------------------------------------------
// [SECTION] Theme
//-----------------------------------------------------------------------------

namespace {
ImVec4 Rgb(int r, int g, int b, float a = 1.0f) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a); }
}  // namespace

const float kThemeBg[4] = {10 / 255.0f, 11 / 255.0f, 13 / 255.0f, 1.0f};

void ApplyTheme() {
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = ImVec2(16, 14);
  s.WindowRounding = 0;
  s.WindowBorderSize = 0;
  s.ChildRounding = 16;
  s.ChildBorderSize = 1;
  s.PopupRounding = 14;
  s.PopupBorderSize = 1;
  s.FramePadding = ImVec2(12, 8);
  s.FrameRounding = 10;
  s.FrameBorderSize = 0;
  s.ItemSpacing = ImVec2(12, 10);
  s.CellPadding = ImVec2(12, 10);
  s.ScrollbarSize = 8;
  s.ScrollbarRounding = 10;
  s.GrabMinSize = 14;
  s.GrabRounding = 10;
  s.TabRounding = 10;
  // This UI library version has no separator-text widget and no tab overline
  // colour; no page draws them, so those style values are skipped.

  const ImVec4 bg = Rgb(10, 11, 13), panel = Rgb(20, 21, 25), frame = Rgb(30, 32, 37),
               border = Rgb(42, 45, 53), text = Rgb(255, 255, 255), muted = Rgb(138, 145, 158),
               accent = Rgb(55, 115, 245);
  ImVec4* c = s.Colors;
  c[ImGuiCol_WindowBg] = bg;
  c[ImGuiCol_ChildBg] = panel;
  c[ImGuiCol_PopupBg] = panel;
  c[ImGuiCol_Tab] = panel;
  c[ImGuiCol_TableHeaderBg] = panel;
  c[ImGuiCol_FrameBg] = frame;
  c[ImGuiCol_Button] = frame;
  c[ImGuiCol_Header] = frame;
  c[ImGuiCol_TabHovered] = frame;
  c[ImGuiCol_TabActive] = frame;
  c[ImGuiCol_Border] = border;
  c[ImGuiCol_Separator] = border;
  c[ImGuiCol_TableBorderStrong] = border;
  c[ImGuiCol_TableBorderLight] = border;
  c[ImGuiCol_ScrollbarGrab] = border;
  c[ImGuiCol_Text] = text;
  c[ImGuiCol_TextDisabled] = muted;
  c[ImGuiCol_CheckMark] = accent;
  c[ImGuiCol_SliderGrab] = accent;
  c[ImGuiCol_FrameBgHovered] = Rgb(38, 41, 48);
  c[ImGuiCol_ButtonHovered] = Rgb(38, 41, 48);
  c[ImGuiCol_HeaderActive] = Rgb(38, 41, 48);
  c[ImGuiCol_FrameBgActive] = Rgb(44, 48, 56);
  c[ImGuiCol_ButtonActive] = Rgb(44, 48, 56);
  c[ImGuiCol_HeaderHovered] = Rgb(26, 28, 33);
  c[ImGuiCol_SliderGrabActive] = Rgb(91, 141, 247);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TextSelectedBg] = Rgb(55, 115, 245, 0.35f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}

//-----------------------------------------------------------------------------
// [SECTION] Context and root panel
//-----------------------------------------------------------------------------

void SetUpUiContext() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no layout file is read or written
  LoadFonts();
  ApplyTheme();
}

void DrawRootPanel(FrameCallback frame) {
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##root", nullptr, flags);
  ImGui::PopStyleVar();  // it only pads the root panel itself
  if (frame) frame();
  ImGui::End();
}

//-----------------------------------------------------------------------------
// [SECTION] Frame pacing
//-----------------------------------------------------------------------------

double FramePacer::AfterFrame(double now, double swap_seconds, bool visible) {
  if (!visible) {
    // Nothing to show: a few frames a second keep the timers and the close
    // request working without spending a core on it.
    quick_swaps = 0;
    next_frame = now + 1.0 / kHiddenFramesPerSecond;
    return next_frame;
  }
  // A swap that waited for the display took a good part of a refresh; one
  // that returns at once means vertical synchronisation is not pacing us.
  quick_swaps = swap_seconds < 0.002 ? quick_swaps + 1 : 0;
  double hz = refresh_hz > 0 ? refresh_hz : 60;
  if (quick_swaps >= 3 && hz > 60) hz = 60;
  idle = software && now - last_input >= kIdleAfterSeconds;
  if (idle && hz > kIdleFramesPerSecond) hz = kIdleFramesPerSecond;
  const double period = 1.0 / hz;
  // Deadlines follow each other a period apart. A late frame does not earn a
  // burst of catch-up frames, and no wait is longer than one period.
  double target = next_frame + period;
  if (target < now - period)
    target = now;
  else if (target > now + period)
    target = now + period;
  next_frame = target;
  return next_frame;
}

bool IsSoftwareRenderer(const char* renderer) {
  if (!renderer) return false;
  const std::string name = renderer;
  for (const char* soft : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SwiftShader", "GDI Generic"})
    if (name.find(soft) != std::string::npos) return true;
  return false;
}

void FramePacer::Input(double now) {
  last_input = now;
  if (idle) {
    idle = false;
    next_frame = now;  // answer the user with a frame at once
  }
}

}  // namespace vq
