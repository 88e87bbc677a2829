#pragma once
// The setup step: data folder, log, every stored file loaded into AppState,
// the state registered, the background threads, the tray and the window.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell.h"
#include "app/starts.h"
#include "platform/result.h"

namespace qox {

/// Runs the setup step once for `args` (the process's arguments, argv[0]
/// included) on the folders of the environment. Fails only when the data
/// folder cannot be resolved or created, the profile folder cannot be
/// resolved, or the tray cannot be built.
Result<std::shared_ptr<App>> app_setup(Shell& shell, std::vector<std::string> args);
/// The same with the given background jobs instead of every area's.
Result<std::shared_ptr<App>> app_setup(Shell& shell, std::vector<std::string> args, const BackgroundStarts& starts);

/// The folder of free chats (~/.qox-util/conversas), or none when the
/// profile folder cannot be resolved.
std::optional<std::filesystem::path> free_chats_dir();

/// Where the WhatsApp service (service.mjs) is looked for: the installed
/// resource folder's "whatsapp" when it holds service.mjs, else the source
/// tree's whatsapp/dist.
std::filesystem::path whatsapp_service_dir();
/// Makes whatsapp_service_dir() answer `dir` (the test bridge's stand-in
/// service). Set before the setup step.
void set_whatsapp_service_dir_override(std::filesystem::path dir);

}  // namespace qox
