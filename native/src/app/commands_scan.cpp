// The process scan and its history: "scan", "processes_view",
// "history_list", "history_clear".
#include <mutex>

#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "json/record.h"
#include "platform/kept_aside.h"
#include "records/args.h"
#include "records/results.h"
#include "scan/history.h"

namespace qox {

namespace {

Answer scan_answer(AppState& s) {
  Answer out = json::to_ordered_value(scan::scan_and_record(s.store.mutex, s.store.value));
  // Stored files found unreadable and kept aside: the window's answer
  // names them once, so an empty list is not taken for lost data.
  if (auto kept = kept_aside_untold(); !kept.empty()) {
    kept_aside_told(kept);
    out["kept"] = std::move(kept);
  }
  return out;
}

}  // namespace

void register_scan_commands(CommandTable& t) {
  using Json = nlohmann::json;
  t.set("scan", [](AppState& s, const Json&) -> Result<Answer> { return scan_answer(s); });
  // The page tells what it shows; the snapshots it is sent follow from then
  // on, the next one at once (the view is part of what the tray's loop
  // compares).
  t.set("processes_view", [](AppState& s, const Json& a) -> Result<Json> {
    std::lock_guard lock(s.process_view.mutex);
    s.process_view.value = arg<ProcessView>(a, "view");
    return Json(nullptr);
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
