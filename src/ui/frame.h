// The frame callback and the UI state every page shares: the shown snapshot,
// the selected page, and the entry points of the pages.
#pragma once

#include "ui/snapshot.h"

namespace vq {

// The snapshot the pages draw from (UI thread only); replaced every 0.5 s.
extern ViewSnapshot shown_snapshot;
// 0 = dashboard, 1 = account page. Changed only by the header's tabs.
extern int current_page;

// Called by the render loop once per frame, inside the root panel.
void DrawFrame();
// Band, logo, title, mode badge, page tabs, update banner.
void DrawHeader();

// The pages and overlays DrawFrame draws.
void DrawDashboard();
void account();
void DrawWelcome();       // while the terms are not accepted
void DrawUpdateBanner();  // below the tabs while an update is ready

// Forgets the snapshot and equity timers, the shown snapshot and the page
// (tests start every case from a fresh window's state).
void ResetUiState();

}  // namespace vq
