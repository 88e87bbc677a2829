#pragma once
// The deploy runner: the person's publish command run in bash on this
// computer, its output streamed to the page and the last 600 lines kept,
// one run at a time, stoppable as a whole process group.
#include <memory>
#include <string>
#include <string_view>

#include "server/server_panel.h"
#include "json/record.h"
#include "platform/result.h"

namespace qox {
/// The `deploy` member of "server_get".
const json::RecordDesc<DeployState>& json_record(json::Tag<DeployState>);
}  // namespace qox

namespace qox::server {

/// How many output lines a run keeps.
inline constexpr size_t kDeployLines = 600;

/// One output line as it is kept and sent: invalid UTF-8 replaced, trailing
/// CR/LF removed, only the text after the last remaining CR (a progress
/// display's final state), escape sequences removed (terminal commands such
/// as a window title among them).
std::string clean_deploy_line(std::string_view raw);

/// Starts the publish command of the settings with `bash -lc` in the deploy
/// folder, in its own process group; the run goes on in the background.
Status server_deploy(const std::shared_ptr<ServerPanel>& panel);

/// Ends the running deploy and all it started (its keeper is told to end);
/// nothing when none runs.
void server_deploy_stop(ServerPanel& panel);

/// The line a run that was going when the program closed shows at the next
/// start.
inline constexpr const char* kStoppedWithProgram = "A publicação parou quando o Qox Util foi fechado.";

/// At start: a run that was going when the program last closed (it ended
/// with it) is shown as stopped, with kStoppedWithProgram, once.
void recall_stopped_deploy(ServerPanel& panel);

}  // namespace qox::server
