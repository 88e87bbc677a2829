#pragma once
// The state of the feature subsystems as AppState holds it, each declared in
// its own module with its own mutex and the host interface it calls back
// through.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/agents_store.h"
#include "accounts/accounts_state.h"
#include "app/hosts.h"
#include "orchestra/orchestra.h"
#include "records/agents_records.h"
#include "records/remote_records.h"
#include "records/settings_records.h"
#include "server/server_panel.h"
#include "remote/push.h"
#include "remote/received.h"
#include "remote/remote_access.h"
#include "session/session.h"
#include "whatsapp/bridge.h"

