#pragma once
// The chat relay: every chat line shown to the person passes here on its way
// to the page, the paired phones and the person's attention.
#include <string>

#include "app/app.h"

namespace qox {

/// Emits "chat" {key, line} with the line unparsed; a turn's end stamps the
/// chat's "answered" and emits "chats"; a permission request, a turn that
/// ended by itself and an orchestration's end ask for the window's attention.
/// Only lines holding one of those quoted type names are parsed. The end of
/// an Antigravity chat's turn starts a reading of its usage.
void relay_chat_line(App& app, const std::string& key, const std::string& line);

/// Starts one thread that asks agy for its usage once and emits "limits"
/// when the store took the reading (after each Antigravity turn).
void start_antigravity_limits_reading(App& app);

/// Marks the main window for the person's attention without taking the
/// focus; nothing when it has the focus or does not exist.
void request_window_attention(App& app);

}  // namespace qox
