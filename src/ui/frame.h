// The frame callback: draws the user interface once per frame.
#pragma once

namespace vq {
void DrawFrame();
}  // namespace vq
