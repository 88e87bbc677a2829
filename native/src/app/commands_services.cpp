// Ending process groups and the program's own footprint: "kill_roots",
// "kill_category", "self_stats".
#include <mutex>

#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "json/record.h"
#include "records/results.h"
#include "services/ending.h"
#include "services/self_stats.h"

namespace qox {

namespace {
using Json = nlohmann::json;

// Remembers what was ended for the history (store lock after the stop, which
// has released the process table), and answers the page's report with its
// keys in their declared order.
Answer answer(AppState& s, const services::KillReport& r) {
  {
    std::lock_guard lock(s.store.mutex);
    services::add_roots(s.store.value.killed_roots, r.stopped);
  }
  return json::to_ordered_value(KillReport{r.killed, r.failed, r.ended});
}
}  // namespace

void register_services_commands(CommandTable& t) {
  t.set("kill_roots", [](AppState& s, const Json& a) -> Result<Answer> {
    return answer(s, services::kill_groups(arg<std::vector<std::uint32_t>>(a, "roots")));
  });
  t.set("kill_category", [](AppState& s, const Json& a) -> Result<Answer> {
    return answer(s, services::kill_category_groups(arg<std::string>(a, "category")));
  });
  t.set("self_stats", [](AppState&, const Json&) -> Result<Json> {
    return services::self_stats_to_json(services::self_stats());
  });
}

}  // namespace qox
