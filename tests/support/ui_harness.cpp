#include "support/ui_harness.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace vqtest {

void Box::Add(const ImVec2& p) {
  x0 = std::min(x0, p.x);
  y0 = std::min(y0, p.y);
  x1 = std::max(x1, p.x);
  y1 = std::max(y1, p.y);
}

ImU32 U32(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }
ImU32 U32(const ImVec4& c, float alpha) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x, c.y, c.z, alpha)); }

const DrawnText* FrameCapture::Find(const std::string& text) const {
  for (const DrawnText& t : texts)
    if (t.text == text) return &t;
  return nullptr;
}

const DrawnText* FrameCapture::FindContaining(const std::string& part) const {
  for (const DrawnText& t : texts)
    if (t.text.find(part) != std::string::npos) return &t;
  return nullptr;
}

std::vector<const DrawnText*> FrameCapture::AllContaining(const std::string& part) const {
  std::vector<const DrawnText*> out;
  for (const DrawnText& t : texts)
    if (t.text.find(part) != std::string::npos) out.push_back(&t);
  return out;
}

Box FrameCapture::BoxOf(const ImVec4& rgb, const Box& within) const {
  const ImU32 want = U32(rgb) & ~IM_COL32_A_MASK;
  Box b;
  for (const DrawnVertex& v : vertices) {
    if ((v.col & ~IM_COL32_A_MASK) != want || (v.col & IM_COL32_A_MASK) == 0) continue;
    if (v.pos.x < within.x0 || v.pos.x > within.x1 || v.pos.y < within.y0 || v.pos.y > within.y1) continue;
    b.Add(v.pos);
  }
  return b;
}

std::string FrameCapture::Dump() const {
  std::string out;
  char buf[160];
  for (const DrawnText& t : texts) {
    std::snprintf(buf, sizeof buf, "(%.1f,%.1f) %.1fpx %08x ", t.pos.x, t.pos.y, t.size, t.col);
    out += buf + t.text.substr(0, 100) + "\n";
  }
  return out;
}

bool FrameCapture::HasVertex(const ImVec2& pos, ImU32 col) const {
  for (const DrawnVertex& v : vertices)
    if (std::fabs(v.pos.x - pos.x) < 0.01f && std::fabs(v.pos.y - pos.y) < 0.01f && v.col == col) return true;
  return false;
}

namespace {

struct GlyphRef {
  const ImFont* font;
  const ImFontGlyph* glyph;
};

// Every glyph of every font, by the texture position of its top-left corner.
std::map<std::pair<float, float>, GlyphRef> GlyphsByUv() {
  std::map<std::pair<float, float>, GlyphRef> out;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* f : atlas->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) out.emplace(std::make_pair(g.U0, g.V0), GlyphRef{f, &g});
  return out;
}

void AppendUtf8(std::string* s, unsigned c) {
  char buf[5] = {};
  ImTextCharToUtf8(buf, c);
  *s += buf;
}

// Reads one draw list: glyph quads become text runs, the rest vertices.
void ReadList(const ImDrawList* list, const std::map<std::pair<float, float>, GlyphRef>& glyphs,
              FrameCapture* out) {
  struct Placed {
    GlyphRef ref;
    ImVec2 origin;
    float scale;
    ImU32 col;
  };
  std::vector<Placed> placed;
  // Only what the clip rectangle of its command lets through counts as drawn,
  // as on the screen: a glyph whose quad lies outside is dropped, and a shape's
  // triangle outside is dropped while one that crosses the edge counts with
  // its vertices moved onto the edge (so a box of them is the visible part).
  auto overlaps = [](const ImVec4& clip, float x0, float y0, float x1, float y1) {
    return x1 > clip.x && x0 < clip.z && y1 > clip.y && y0 < clip.w;
  };
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    if (cmd.UserCallback) continue;
    const ImVec4 clip = cmd.ClipRect;
    const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
    const unsigned base = cmd.VtxOffset;
    for (unsigned k = 0; k + 3 <= cmd.ElemCount;) {
      const unsigned a = idx[k];
      const bool quad = k + 6 <= cmd.ElemCount && idx[k + 1] == a + 1 && idx[k + 2] == a + 2 &&
                        idx[k + 3] == a && idx[k + 4] == a + 2 && idx[k + 5] == a + 3;
      if (quad) {
        const ImDrawVert& v0 = list->VtxBuffer[base + a];
        const ImDrawVert& v2 = list->VtxBuffer[base + a + 2];
        auto it = glyphs.find({v0.uv.x, v0.uv.y});
        if (it != glyphs.end() && v2.uv.x == it->second.glyph->U1 && v2.uv.y == it->second.glyph->V1) {
          const ImFontGlyph* g = it->second.glyph;
          const float w = g->X1 - g->X0;
          const float scale = w > 0 ? (v2.pos.x - v0.pos.x) / w : 1.0f;
          if (overlaps(clip, v0.pos.x, v0.pos.y, v2.pos.x, v2.pos.y))
            placed.push_back({it->second, ImVec2(v0.pos.x - g->X0 * scale, v0.pos.y - g->Y0 * scale), scale,
                              v0.col});
          k += 6;
          continue;
        }
      }
      const ImDrawVert* tri[3] = {&list->VtxBuffer[base + idx[k]], &list->VtxBuffer[base + idx[k + 1]],
                                  &list->VtxBuffer[base + idx[k + 2]]};
      float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
      for (const ImDrawVert* v : tri) {
        x0 = std::min(x0, v->pos.x);
        y0 = std::min(y0, v->pos.y);
        x1 = std::max(x1, v->pos.x);
        y1 = std::max(y1, v->pos.y);
      }
      // A degenerate (zero-area) triangle's box may be a line: widen it a hair.
      if (overlaps(clip, x0, y0, std::max(x1, x0 + 1e-3f), std::max(y1, y0 + 1e-3f))) {
        for (const ImDrawVert* v : tri) {
          const ImVec2 at(std::clamp(v->pos.x, clip.x, clip.z), std::clamp(v->pos.y, clip.y, clip.w));
          out->vertices.push_back({at, v->col});
        }
      }
      k += 3;
    }
  }

  // Join glyphs into runs: same font size, colour and line, each one starting
  // where the previous one's advance (plus whole blanks) ends.
  DrawnText run;
  float pen = 0, space = 0;
  bool open = false;
  for (const Placed& p : placed) {
    const float size = p.ref.font->FontSize * p.scale;
    bool joins = false;
    int blanks = 0;
    if (open && std::fabs(size - run.size) < 0.01f && p.col == run.col &&
        std::fabs(p.origin.y - run.pos.y) < 0.01f) {
      const float gap = p.origin.x - pen;
      if (std::fabs(gap) < 0.6f) {
        joins = true;
      } else if (space > 0 && gap > 0) {
        const float n = gap / space;
        if (std::fabs(n - std::round(n)) < 0.15f && n < 8) {
          joins = true;
          blanks = static_cast<int>(std::round(n));
        }
      }
    }
    if (!joins) {
      if (open) out->texts.push_back(run);
      run = DrawnText{};
      run.pos = p.origin;
      run.size = size;
      run.col = p.col;
      open = true;
      const ImFontGlyph* sp = p.ref.font->FindGlyphNoFallback(' ');
      space = sp ? sp->AdvanceX * p.scale : 0;
    }
    run.text.append(static_cast<size_t>(blanks), ' ');
    AppendUtf8(&run.text, p.ref.glyph->Codepoint);
    pen = p.origin.x + p.ref.glyph->AdvanceX * p.scale;
  }
  if (open) out->texts.push_back(run);
}

vq::FrameCallback g_inner = nullptr;
std::string g_log;

// The library ends its text log whenever a window that is not a child ends (a
// tooltip, a dialog) and hands the text to the clipboard: collect it there.
void CollectLog(void*, const char* text) { g_log += text; }

// Runs the frame with the library's text log on.
void LoggedFrame() {
  ImGui::LogToClipboard();
  if (g_inner) g_inner();
  if (GImGui->LogEnabled) ImGui::LogFinish();
}

}  // namespace

UiHarness::UiHarness(float width, float height) {
  vq::SetUpUiContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60;
  // The real renderer draws large lists with vertex offsets; so may we.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  io.MousePos = ImVec2(-1000, -1000);
  io.SetClipboardTextFn = CollectLog;
  io.KeyMap[ImGuiKey_Enter] = 1;
  io.KeyMap[ImGuiKey_Backspace] = 2;
  io.KeyMap[ImGuiKey_Tab] = 3;
}

UiHarness::~UiHarness() { ImGui::DestroyContext(); }

FrameCapture UiHarness::Frame(vq::FrameCallback frame) {
  g_log.clear();
  ImGui::NewFrame();
  g_inner = frame;
  vq::DrawRootPanel(LoggedFrame);
  g_inner = nullptr;
  ImGui::Render();
  FrameCapture cap;
  cap.log = g_log;
  const auto glyphs = GlyphsByUv();
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i) ReadList(dd->CmdLists[i], glyphs, &cap);
  return cap;
}

void UiHarness::Render(vq::FrameCallback frame) {
  ImGui::NewFrame();
  vq::DrawRootPanel(frame);
  ImGui::Render();
}

FrameCapture UiHarness::Type(const std::string& utf8, vq::FrameCallback frame) {
  ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
  return Frame(frame);
}

FrameCapture UiHarness::PressEnter(vq::FrameCallback frame) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[1] = true;
  Frame(frame);
  io.KeysDown[1] = false;
  return Frame(frame);
}

void UiHarness::MoveMouse(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
void UiHarness::SetMouseDown(bool down) { ImGui::GetIO().MouseDown[0] = down; }

FrameCapture UiHarness::Click(float x, float y, vq::FrameCallback frame) {
  MoveMouse(x, y);
  SetMouseDown(false);
  Frame(frame);
  SetMouseDown(true);
  Frame(frame);
  SetMouseDown(false);
  return Frame(frame);
}

}  // namespace vqtest
