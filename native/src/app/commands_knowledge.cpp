// The knowledge commands: the person's profile, the skills and the project
// memory ("knowledge_get", "knowledge_set_user", "skill_read",
// "skill_delete", "memory_get", "memory_set"), and the clean-up of WhatsApp's
// loose media in Downloads ("wa_scan", "wa_clean").
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "app/events.h"
#include "json/record.h"
#include "knowledge/person.h"
#include "knowledge/project_memory.h"
#include "knowledge/skills.h"
#include "knowledge/wa_media.h"

namespace qox {

namespace {
using Json = nlohmann::json;
}

void register_knowledge_commands(CommandTable& t) {
  t.set("knowledge_get", [](AppState& s, const Json&) -> Result<Answer> {
    // Starts as an array so that having no skills answers []. The objects are built key by key,
    // and Answer keeps that order.
    Answer skills = Answer::array();
    for (const auto& sk : knowledge::list_skills(s.data_dir)) {
      Answer one = Answer::object();
      one["name"] = sk.name;
      one["about"] = sk.about;
      one["size"] = sk.size;
      one["at"] = sk.at;
      skills.push_back(std::move(one));
    }
    Answer out = Answer::object();
    out["user"] = knowledge::read_person_memory(s.data_dir);
    // Sent with the text so that the page gets the limit from the same constant as the code here
    // and needs no copy of its own.
    out["user_max"] = knowledge::kProfileMax;
    out["skills"] = std::move(skills);
    return out;
  });
  t.set("knowledge_set_user", [](AppState& s, const Json& a) -> Result<Answer> {
    auto stored = knowledge::set_person_memory(s.data_dir, arg<std::string>(a, "text"));
    if (!stored) return fail(stored.error());
    // Answers what set_person_memory returned, not the text the page sent, so the page should show
    // this value.
    return Answer(*stored);
  });
  t.set("skill_read", [](AppState& s, const Json& a) -> Result<Answer> {
    auto found = knowledge::find_skill(s.data_dir, arg<std::string>(a, "name"));
    // A skill may be deleted between the listing and this call; that is answered as an error so it
    // cannot be mistaken for a skill with empty text.
    if (!found) return fail("essa habilidade não existe mais");
    return Answer(found->text);
  });
  t.set("skill_delete", [](AppState& s, const Json& a) -> Result<Answer> {
    auto removed = knowledge::delete_skill(s.data_dir, arg<std::string>(a, "name"));
    if (!removed) return fail(removed.error());
    return Answer(*removed);
  });
  t.set("memory_get", [](AppState& s, const Json& a) -> Result<Answer> {
    // The view is looked up by project key, not by the raw folder. "memory_set" below passes the
    // folder itself and gets the key back through its callback.
    const auto key = knowledge::project_key(arg<std::string>(a, "cwd"));
    return json::to_ordered_value(knowledge::project_memory_view(s.memory_store, key));
  });
  t.set("memory_set", [](AppState& s, const Json& a) -> Result<Answer> {
    // Each optional argument stays empty when it is not given, so {"cwd", "off": true} passes no
    // notes and no clear instead of an empty text and false. The callback turns a change that
    // set_project_memory reports into a "memory" event carrying the project's key.
    auto view = knowledge::set_project_memory(s.memory_store, arg<std::string>(a, "cwd"),
                                              opt_arg<std::string>(a, "notes"), opt_arg<bool>(a, "off"),
                                              opt_arg<bool>(a, "clear"),
                                              [](const std::string& key) { emit_event("memory", key); });
    if (!view) return fail(view.error());
    return json::to_ordered_value(*view);
  });
  t.set("wa_scan", [](AppState&, const Json&) -> Result<Answer> {
    auto scan = knowledge::scan_wa_media();
    if (!scan) return fail(scan.error());
    return json::to_ordered_value(*scan);
  });
  t.set("wa_clean", [](AppState&, const Json&) -> Result<Answer> {
    // Takes nothing from an earlier "wa_scan", so what is cleaned is settled at this call and may
    // differ from what the page last showed. The answer describes this call's own result.
    auto moved = knowledge::clean_wa_media();
    if (!moved) return fail(moved.error());
    return json::to_ordered_value(*moved);
  });
}

}  // namespace qox
