// RunWindow: the GLFW window with an OpenGL 3.3 core context and the render
// loop. Linked only into the executable: the UI library proper stays free of
// GLFW and OpenGL so tests can draw frames without a window.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// Waits until `deadline` (steady seconds). While the window shows nothing it
// sleeps in the event wait, so restoring it ends the wait at once; events
// alone do not start extra frames.
void WaitForFrame(GLFWwindow* window, double deadline) {
  for (;;) {
    const double wait = deadline - SteadySeconds();
    if (wait <= 0) break;
    if (ShowsSomething(window)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      break;
    }
    glfwWaitEventsTimeout(wait);
    if (glfwWindowShouldClose(window) || ShowsSomething(window)) break;
  }
  glfwPollEvents();
}
}  // namespace

int RunWindow(const std::string& title, int width, int height, FrameCallback frame,
              std::function<void()> ready) {
  if (!glfwInit()) return 1;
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
  if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor()))
    if (mode->refreshRate > 0) pacer.refresh_hz = mode->refreshRate;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  StartupMark("interface ready");

  while (!glfwWindowShouldClose(window) && !WindowCloseRequested()) {
#ifdef VELQUOR_UNPACED_LOOP
    glfwPollEvents();  // the loop as it was: vertical synchronisation alone (benchmark comparison)
#else
    WaitForFrame(window, pacer.next_frame);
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
