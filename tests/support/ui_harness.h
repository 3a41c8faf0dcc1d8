// Real frames of the UI library without a window: a context with the
// program's fonts and theme on a display of a given size, and what a frame
// drew, read back from the frame itself (the library's text log, and the
// texts, vertices and colours of its draw data).
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

#include "ui/window.h"

namespace vqtest {

// A run of text as drawn: glyphs of one font size and colour on one line.
struct DrawnText {
  std::string text;  // the characters, blanks restored from the glyph spacing
  ImVec2 pos;        // where the text was drawn (the origin handed to the font)
  float size = 0;    // pixel size of the font
  ImU32 col = 0;     // colour, as the draw data holds it
};

// A vertex of anything that is not a glyph (rectangles, lines, circles).
struct DrawnVertex {
  ImVec2 pos;
  ImU32 col = 0;
};

// An axis-aligned box.
struct Box {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  bool empty() const { return x1 < x0; }
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
  void Add(const ImVec2& p);
};

struct FrameCapture {
  std::string log;                    // the library's own text log of the frame (up to the
                                      // end of the first tooltip or dialog, where the library stops it)
  std::vector<DrawnText> texts;       // in draw order
  std::vector<DrawnVertex> vertices;  // non-glyph vertices, in draw order

  // The first text run equal to `text`, or null.
  const DrawnText* Find(const std::string& text) const;
  // The first text run containing `part`, or null.
  const DrawnText* FindContaining(const std::string& part) const;
  bool Has(const std::string& text) const { return Find(text) != nullptr; }
  // Every run that contains `part`.
  std::vector<const DrawnText*> AllContaining(const std::string& part) const;
  // Bounding box of the visible vertices whose colour has the RGB of `rgb`
  // (alpha ignored, fully transparent ones skipped) inside `within`.
  Box BoxOf(const ImVec4& rgb, const Box& within = Box{-1e30f, -1e30f, 1e30f, 1e30f}) const;
  // Every text run with its position, size and colour (for failure messages).
  std::string Dump() const;
  // Whether a vertex at `pos` (within 0.01) has exactly the colour `col`.
  bool HasVertex(const ImVec2& pos, ImU32 col) const;
};

// Exact colour of a palette entry (with alpha) as the draw data holds it.
ImU32 U32(const ImVec4& c);
ImU32 U32(const ImVec4& c, float alpha);

// Owns a UI context set up like the window's. One at a time.
class UiHarness {
 public:
  explicit UiHarness(float width = 1500, float height = 940);
  ~UiHarness();
  UiHarness(const UiHarness&) = delete;
  UiHarness& operator=(const UiHarness&) = delete;

  // Runs one frame of `frame` inside the root panel and returns what it drew.
  // (The text log is on for the frame, so the library skips no clipped item.)
  FrameCapture Frame(vq::FrameCallback frame);
  // One frame as the window runs it: no log, nothing read back.
  void Render(vq::FrameCallback frame);
  // Mouse for the next frames.
  void MoveMouse(float x, float y);
  void SetMouseDown(bool down);
  // Hover, press, release over (x, y): three frames; returns the last.
  FrameCapture Click(float x, float y, vq::FrameCallback frame);
  // Types text into the focused field (one frame) / presses Enter (two frames).
  FrameCapture Type(const std::string& utf8, vq::FrameCallback frame);
  FrameCapture PressEnter(vq::FrameCallback frame);
};

}  // namespace vqtest
