// Remote access: "remote_status", "remote_set", "remote_forget",
// "remote_pair", "remote_pair_cancel", the web push commands "push_devices"
// and "push_test", and the relay link's start once remote.json is loaded.
#include "app/app_state.h"
#include "app/commands.h"
#include "app/remote_ops.h"
#include "app/starts.h"
#include "json/record.h"
#include "platform/clock.h"
#include "remote/push.h"
#include "remote/pairing.h"
#include "remote/relay_link.h"
#include "remote/settings.h"

namespace qox {

namespace {
using Json = nlohmann::json;
}

// The functions stay thin: each reads its arguments, calls one remote or push operation, and turns
// a failure into the command's error or a value into ordered JSON. The argument keys must match
// those declared for the name in declared_commands.
void register_remote_commands(CommandTable& t) {
  t.set("remote_status", [](AppState& s, const Json&) -> Result<Answer> {
    return json::to_ordered_value(remote_status_snapshot(*s.remote_access));
  });
  t.set("remote_set", [](AppState& s, const Json& a) -> Result<Answer> {
    // Takes the shared pointer itself, where the status and pairing commands lend only the object
    // behind it.
    auto st = remote_set(s.remote_access, a["enabled"].get<bool>(), a["relay"].get<std::string>());
    if (!st) return fail(st.error());
    return json::to_ordered_value(*st);
  });
  t.set("remote_forget", [](AppState& s, const Json& a) -> Result<Answer> {
    auto forgotten = forget_remote_device(s, a["id"].get<std::string>());
    if (!forgotten) return fail(forgotten.error());
    return json::to_ordered_value(*forgotten);
  });
  t.set("remote_pair", [](AppState& s, const Json&) -> Result<Answer> {
    auto offer = remote_pair(*s.remote_access);
    if (!offer) return fail(offer.error());
    // Built by hand, so the keys go out in the order written: code, link, qr, expires.
    return Answer{{"code", offer->code}, {"link", offer->link}, {"qr", offer->qr}, {"expires", offer->expires}};
  });
  t.set("remote_pair_cancel", [](AppState& s, const Json&) -> Result<Answer> {
    remote_pair_cancel(*s.remote_access);
    // Cancelling has no failure to report: the answer is null whatever the call found.
    return Answer();
  });
  t.set("push_devices", [](AppState& s, const Json&) -> Result<Answer> {
    // Made an array before the loop: with no devices nothing is pushed, and the answer is []
    // rather than null.
    Answer names = Answer::array();
    for (auto& n : push_device_names(*s.push_state)) names.push_back(std::move(n));
    return names;
  });
  // Blocks on the push requests; commands run on the worker pool.
  t.set("push_test", [](AppState& s, const Json&) -> Result<Answer> {
    auto answer = push_test(*s.push_state, now_secs());
    if (!answer) return fail(answer.error());
    return Answer(*answer);
  });
}

void register_remote_starts(BackgroundStarts& starts) {
  starts.relay = [](const std::shared_ptr<RemoteAccess>& access) {
    // The starter is put in place before the restart, which is handed nothing but the access
    // object.
    access->relay_starter = make_relay_starter();
    restart_relay(access);
  };
}

}  // namespace qox
