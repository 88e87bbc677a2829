#pragma once
// Every host interface the application handle implements. Each lives in the
// module that calls it; the application includes them all from here.
#include "accounts/accounts_host.h"
#include "agents/agents_host.h"
#include "orchestra/assistants_host.h"
#include "platform/credentials.h"
#include "platform/host_base.h"
#include "remote/remote_host.h"
#include "server/server_host.h"
#include "session/session_host.h"
#include "whatsapp/bridge.h"
