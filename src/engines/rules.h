// Trading rules: download, authentication and install of the rules document.
#pragma once

namespace vq {
struct Bot;

// Downloads and installs the rules document when one is due. Sports loop, step 1.
void RefreshRules(Bot& bot);
}  // namespace vq
