#pragma once
// Where the update commands take the updater's settings from.
#include <functional>

#include "platform/result.h"
#include "update/updater.h"

namespace qox {

/// Replaces the compiled-in update address and key for this process (tests
/// serve releases from loopback with a key made at test time). An empty
/// function restores the compiled-in settings.
void set_updater_config_source(std::function<Result<update::UpdaterConfig>()> source);

}  // namespace qox
