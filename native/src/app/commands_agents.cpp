// The automations' background thread: the reminder thread that fires
// schedules. (Their commands come with the runs.)
#include "agents/schedule.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/starts.h"
#include "platform/log.h"

namespace qox {

void register_agents_starts(BackgroundStarts& starts) {
  starts.reminders = [](const std::shared_ptr<AgentsStore>& store) {
    if (store && !reminder_ticker_thread(store)) write_log("não consegui começar a thread dos lembretes");
  };
}

}  // namespace qox
