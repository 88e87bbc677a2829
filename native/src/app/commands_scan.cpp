// The process scan and its history: "scan", "history_list", "history_clear".
#include "app/app_state.h"
#include "app/commands.h"
#include "json/record.h"
#include "records/results.h"
#include "scan/history.h"

namespace qox {

void register_scan_commands(CommandTable& t) {
  using Json = nlohmann::json;
  t.set("scan", [](AppState& s, const Json&) -> Result<Answer> {
    return json::to_ordered_value(scan::scan_and_record(s.store.mutex, s.store.value));
  });
  t.set("history_list", [](AppState& s, const Json&) -> Result<Answer> {
    return json::to_ordered_value(scan::history_list(s.store.mutex, s.store.value));
  });
  t.set("history_clear", [](AppState& s, const Json&) -> Result<Json> {
    if (auto st = scan::history_clear(s.store.mutex, s.store.value); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace qox
