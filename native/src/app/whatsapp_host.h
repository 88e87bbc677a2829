#pragma once
// The application's side of the WhatsApp bridge.
#include <memory>
#include <string>

#include "app/app.h"

namespace qox {

/// Handles one message the person wrote to themself on WhatsApp (the
/// messaging assistant). Runs on a thread of its own per message; every
/// outcome is a reply through the bridge or silence.
void handle_self_message(const std::shared_ptr<App>& app, const std::string& text, const std::string& id);

}  // namespace qox
