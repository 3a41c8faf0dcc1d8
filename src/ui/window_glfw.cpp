// RunWindow: the GLFW window with an OpenGL 3.3 core context and the render
// loop. Linked only into the executable: the UI library proper stays free of
// GLFW and OpenGL so tests can draw frames without a window.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "ui/startup_probe.h"
#include "ui/window.h"

namespace vq {

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether the window shows anything: mapped, not minimised, with an area.
bool ShowsSomething(GLFWwindow* window) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  return glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED) && w > 0 &&
         h > 0;
}

// Set by the window's input callbacks (mouse, keys, scroll, focus, size);
// the interface library's own callbacks are chained behind them.
std::atomic<bool> g_input_seen{false};

void OnCursorPos(GLFWwindow*, double, double) { g_input_seen.store(true); }
void OnMouseButton(GLFWwindow*, int, int, int) { g_input_seen.store(true); }
void OnScroll(GLFWwindow*, double, double) { g_input_seen.store(true); }
void OnKey(GLFWwindow*, int, int, int, int) { g_input_seen.store(true); }
void OnChar(GLFWwindow*, unsigned int) { g_input_seen.store(true); }
void OnFocus(GLFWwindow*, int) { g_input_seen.store(true); }
void OnCursorEnter(GLFWwindow*, int) { g_input_seen.store(true); }
void OnFramebufferSize(GLFWwindow*, int, int) { g_input_seen.store(true); }

void WatchInput(GLFWwindow* window) {
  glfwSetCursorPosCallback(window, OnCursorPos);
  glfwSetMouseButtonCallback(window, OnMouseButton);
  glfwSetScrollCallback(window, OnScroll);
  glfwSetKeyCallback(window, OnKey);
  glfwSetCharCallback(window, OnChar);
  glfwSetWindowFocusCallback(window, OnFocus);
  glfwSetCursorEnterCallback(window, OnCursorEnter);
  glfwSetFramebufferSizeCallback(window, OnFramebufferSize);
}

// Waits for the pacer's next frame. While the window shows nothing, or shows
// it at the idle rate, it waits in the event wait, so restoring the window or
// the first input ends the wait at once; otherwise events alone do not start
// extra frames.
void WaitForFrame(GLFWwindow* window, FramePacer& pacer) {
  for (;;) {
    const double wait = pacer.next_frame - SteadySeconds();
    if (wait <= 0) break;
    const bool shows = ShowsSomething(window);
    if (shows && !pacer.idle) {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      break;
    }
    glfwWaitEventsTimeout(wait);
    if (glfwWindowShouldClose(window) || (!shows && ShowsSomething(window))) break;
    if (g_input_seen.exchange(false)) pacer.Input(SteadySeconds());
    if (!pacer.idle) break;
  }
  glfwPollEvents();
  if (g_input_seen.exchange(false)) pacer.Input(SteadySeconds());
}
}  // namespace

// Why the window could not be had, on standard error: the exit code alone
// does not say. (Without any display the caller says so itself.)
void SayWindowFailure(const char* what) {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  std::fprintf(stderr, "velquor: %s (GLFW error 0x%x: %s)\n", what, static_cast<unsigned>(code),
               description ? description : "no description");
}

int RunWindow(const std::string& title, int width, int height, FrameCallback frame,
              std::function<void()> ready) {
  if (!glfwInit()) {
    if (platform::DisplayAvailable()) SayWindowFailure("the display could not be opened");
    return 1;
  }
  StartupMark("display open");
  // The interface's context and its font atlas (glyphs drawn on the processor)
  // are made on another thread while the window and its OpenGL context are
  // created; nothing else uses the interface library until it is joined.
  std::thread ui_setup([] {
    SetUpUiContext();
    ImGui::GetIO().Fonts->Build();
  });
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (!window) {
    SayWindowFailure("the window could not be made");
    ui_setup.join();
    ImGui::DestroyContext();
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  StartupMark("window made");

  ui_setup.join();
  FramePacer pacer;
  pacer.last_input = SteadySeconds();  // a window just opened has the user's eye
  pacer.software = IsSoftwareRenderer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor()))
    if (mode->refreshRate > 0) pacer.refresh_hz = mode->refreshRate;
  WatchInput(window);  // before the interface library's, which chains to these
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  StartupMark("interface ready");

  while (!glfwWindowShouldClose(window) && !WindowCloseRequested()) {
#ifdef VELQUOR_UNPACED_LOOP
    glfwPollEvents();  // the loop as it was: vertical synchronisation alone (benchmark comparison)
#else
    WaitForFrame(window, pacer);
#endif
    if (WindowCloseRequested()) break;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    if (ready) {
      ready();  // the first frame shows what start-up has loaded
      ready = nullptr;
    }

    DrawRootPanel(frame);
    ImGui::Render();

    double swap_seconds = 0;
#ifdef VELQUOR_UNPACED_LOOP
    const bool visible = true;
#else
    const bool visible = ShowsSomething(window);
#endif
    if (visible) {
      int fb_w = 0, fb_h = 0;
      glfwGetFramebufferSize(window, &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      glClearColor(kThemeBg[0], kThemeBg[1], kThemeBg[2], 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      const double swap_start = SteadySeconds();
      glfwSwapBuffers(window);
      swap_seconds = SteadySeconds() - swap_start;
      static bool first_frame_shown = false;
      if (!first_frame_shown) {
        first_frame_shown = true;
        StartupMark("first frame");
      }
    }
    pacer.AfterFrame(SteadySeconds(), swap_seconds, visible);
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace vq
