// RunWindow: the GLFW window with an OpenGL 3.3 core context and the render
// loop. Linked only into the executable: the UI library proper stays free of
// GLFW and OpenGL so tests can draw frames without a window.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <atomic>

#include "ui/window.h"

namespace vq {

namespace {
GLFWwindow* g_window = nullptr;
}  // namespace

// Set from a signal handler (SIGINT/SIGTERM): closes the window at the next
// frame so the program shuts down the normal way and saves its state.
std::atomic<bool> g_close_requested{false};

void RequestWindowClose() {
  if (g_window) glfwSetWindowShouldClose(g_window, GLFW_TRUE);
}

int RunWindow(const std::string& title, int width, int height, FrameCallback frame) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  g_window = window;
  glfwSwapInterval(1);

  SetUpUiContext();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");

  while (!glfwWindowShouldClose(window)) {
    glfwPollEvents();
    if (g_close_requested.load()) RequestWindowClose();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    DrawRootPanel(frame);
    ImGui::Render();

    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(kThemeBg[0], kThemeBg[1], kThemeBg[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  g_window = nullptr;
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace vq
