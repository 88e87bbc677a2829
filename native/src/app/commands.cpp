#include "app/commands.h"

namespace qox {

// The one list of areas; each adds its handlers in app/commands_<area>.cpp.
void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
}

}  // namespace qox
