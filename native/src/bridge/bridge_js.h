#pragma once
// The page side of the test bridge: window.__QOX__ over fetch and
// server-sent events (the contract of docs/bridge.md).
#include <string>

namespace qox::bridge {

/// The script served as /bridge.js; `light` is the stored theme.
std::string bridge_script(bool light);

}  // namespace qox::bridge
