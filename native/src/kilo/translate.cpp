/*
 * Turns Kilo's parsed events into lines of the agent stream and pulls permission requests out of
 * its progress text. What must outlive one event is kept in the KiloTranslation passed in:
 * translate_kilo_event writes it, and kilo_final_line reads it once the last event has gone
 * through. An error event therefore puts no line of its own in the stream; its text only shows in
 * the final line. Tool calls are renamed and their inputs reshaped on the way, so a call and its
 * result leave as two lines tied by one id.
 */
#include "kilo/translate.h"

#include "antigravity/translate.h"

#include "text/text.h"

namespace qox {
namespace {

using Json = nlohmann::json;


std::string_view trim(std::string_view s) { return trim_ascii(s); }

// A missing or non-string member becomes "", so the reshaped inputs below keep all their keys
// whatever Kilo sent.
std::string text_of(const Json& input, std::string_view key) { return std::string(json_str_or_empty(input, key)); }

// The name and input a tool call is shown with.
std::pair<std::string, Json> tool_call_of(const std::string& tool, const Json& input) {
  // The renamed tools carry over only the fields listed here; anything else in Kilo's input is
  // dropped. {"filePath": "a.txt", "limit": 5} becomes {"file_path": "a.txt"}.
  if (tool == "read") return {"Read", {{"file_path", text_of(input, "filePath")}}};
  if (tool == "edit")
    return {"Edit",
            {{"file_path", text_of(input, "filePath")},
             {"old_string", text_of(input, "oldString")},
             {"new_string", text_of(input, "newString")}}};
  if (tool == "write") return {"Write", {{"file_path", text_of(input, "filePath")}, {"content", text_of(input, "content")}}};
  if (tool == "bash" || tool == "shell" || tool == "background_process")
    return {"Bash", {{"command", text_of(input, "command")}}};
  if (tool == "glob") return {"Glob", {{"pattern", text_of(input, "pattern")}, {"path", text_of(input, "path")}}};
  if (tool == "grep") return {"Grep", {{"pattern", text_of(input, "pattern")}, {"path", text_of(input, "path")}}};
  if (tool == "task") return {"Task", {{"description", text_of(input, "description")}, {"prompt", text_of(input, "prompt")}}};
  if (tool == "webfetch") return {"WebFetch", {{"url", text_of(input, "url")}}};
  if (tool == "websearch") return {"WebSearch", {{"query", text_of(input, "query")}}};
  // The input goes through whole, with no field renamed or dropped.
  if (tool == "todowrite") return {"TodoWrite", input};
  // The WhatsApp server's prefix first: "qox-whatsapp_x" is not a tool of "qox".
  for (std::string_view server : {"qox-whatsapp", "qox"}) {
    // At least one character must follow the underscore: "qox_memoria" becomes "qox.memoria",
    // while a bare "qox_" falls through and keeps its name.
    if (tool.size() > server.size() + 1 && tool.compare(0, server.size(), server) == 0 && tool[server.size()] == '_')
      return {std::string(server) + "." + tool.substr(server.size() + 1), input};
  }
  return {tool, input};
}

// Kilo's words when the model called a tool this run does not offer (the
// mode took it away): said in ours, naming the tool. Nothing for any other text.
std::optional<std::string> unavailable_tool_text(std::string_view text) {
  // The mark may stand anywhere in the text, and the tool's name runs from it to the next single
  // quote. Without that closing quote the text is left as Kilo wrote it.
  constexpr std::string_view mark = "Model tried to call unavailable tool '";
  const auto at = text.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + mark.size();
  const auto end = text.find('\'', from);
  if (end == std::string_view::npos) return std::nullopt;
  return "O Kilo tentou usar \u201c" + first_chars(text.substr(from, end - from), 80) +
         "\u201d, que não está disponível para ele neste modo.";
}

// Takes the first of data.message, message and name that is a string, even an empty one, so the
// result can be "".
std::string error_text_of(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  for (const Json* candidate : {&json_member(json_member(error, "data"), "message"), &json_member(error, "message"), &json_member(error, "name")})
    if (candidate->is_string()) return candidate->get<std::string>();
  // The replace handler matters: with the default one, dump throws on text that is not valid
  // UTF-8.
  return error.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The view points into the JSON's own string and copies nothing, so it must not be used after the
// object is changed or destroyed.
std::string_view json_str_or_empty(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// One event gives from zero to three lines: the init line if it is still due, then a text line, or
// a tool call followed by its result. Events of other types add nothing beyond that init line.
std::vector<Json> translate_kilo_event(KiloTranslation& state, const Json& event) {
  std::vector<Json> out;
  const Json& session = json_member(event, "sessionID");
  // The init line goes before the event's own lines and only once. An event without a string
  // sessionID leaves start_sent false, so a later one can still open the stream.
  if (session.is_string() && !state.start_sent) {
    state.start_sent = true;
    out.push_back({{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
  }
  const std::string_view type = json_str_or_empty(event, "type");
  const Json& part = json_member(event, "part");
  if (type == "text") {
    const std::string_view text = json_str_or_empty(part, "text");
    // Blank text is neither written nor counted as an answer; a run that yields nothing else gets
    // no final line.
    if (!is_blank_ascii(text)) {
      state.answered = true;
      out.push_back({{"type", "assistant"},
                     {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
    }
  } else if (type == "tool_use") {
    state.answered = true;
    const Json& call_id = json_member(part, "callID");
    // The call's line and its result's line both use this id, which is how they are paired. The
    // part's own id stands in when callID is not a string.
    const std::string id = call_id.is_string() ? call_id.get<std::string>() : std::string(json_str_or_empty(part, "id"));
    const Json& st = json_member(part, "state");
    std::string tool(json_str_or_empty(part, "tool"));
    const Json* tool_input = &json_member(st, "input");
    // A call of a tool the run does not offer may come back as Kilo's
    // "invalid" tool, which names the one asked for.
    const bool invalid = tool == "invalid" && json_member(*tool_input, "tool").is_string();
    // Static, because tool_input may point at it after the block below has ended.
    static const Json no_input = Json::object();
    if (invalid) {
      // The name has to be copied out before tool_input is pointed at the empty object. An
      // "invalid" call with input {"tool": "bash"} is then shown as a failed Bash call whose
      // command is "".
      tool = json_member(*tool_input, "tool").get<std::string>();
      tool_input = &no_input;
    }
    auto [name, input] = tool_call_of(tool, *tool_input);
    out.push_back({{"type", "assistant"},
                   {"message",
                    {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}});
    bool failed = invalid || json_str_or_empty(st, "status") == "error";
    // A failed call keeps its text under "error", any other under "output"; either is cut to 8000
    // characters.
    std::string content = first_chars(json_str_or_empty(st, json_str_or_empty(st, "status") == "error" ? "error" : "output"), 8000);
    // Kilo's wording marks the call as failed even when its status is not "error".
    if (auto said = unavailable_tool_text(content)) {
      content = std::move(*said);
      failed = true;
    }
    Json result = {{"type", "user"},
                   {"message",
                    {{"content", Json::array({{{"type", "tool_result"},
                                               {"tool_use_id", id},
                                               {"content", content},
                                               {"is_error", failed}}})}}}};
    // A call Kilo's own rules refused (those this program wrote into its
    // configuration for the turn), which Kilo words as the person's: marked
    // with the rule that matched, for the chat to tell as its rule's, with
    // the reason.
    const Json& rule = json_member(json_member(json_member(st, "metadata"), "approval"), "rule");
    // Both conditions are needed: other failures stay without the mark. The name and input stored
    // are the translated ones, equal to those in the call's line above.
    if (json_str_or_empty(st, "status") == "error" && json_str_or_empty(rule, "action") == "deny")
      result["qox_rule"] = {{"permission", json_str_or_empty(rule, "permission")},
                            {"pattern", json_str_or_empty(rule, "pattern")},
                            {"tool_name", name},
                            {"input", input}};
    out.push_back(std::move(result));
  } else if (type == "error") {
    const Json& error = json_member(event, "error");
    std::string text = error_text_of(error);
    // The HTTP status the model's server answered, as Kilo passes it on.
    const Json& status = json_member(json_member(error, "data"), "statusCode");
    // Cleared at each error so that the status belongs to the last one: a 401 followed by an error
    // without a status leaves none.
    state.refused_status.reset();
    // The type is checked first because get<int> throws on a string; a status sent as text is
    // ignored.
    if (status.is_number_integer() && (status.get<int>() == 401 || status.get<int>() == 403))
      state.refused_status = status.get<int>();
    if (text.find("returned no output") != std::string::npos)
      text = "O modelo não devolveu nenhuma resposta. Tente de novo, ou escolha outro modelo no menu.";
    // An error with empty text also wipes an earlier one, so the run can still end as answered.
    if (text.empty())
      state.error.reset();
    else
      state.error = std::move(text);
  }
  return out;
}

std::optional<Json> kilo_final_line(const KiloTranslation& state, const std::string& permission,
                                    std::uint64_t elapsed_ms) {
  // An error wins over an answer: a run that wrote text and then failed ends with is_error true.
  if (state.error) {
    if (state.error->find("auto-rejected permission") != std::string::npos) {
      // A permission of "edit" gives "aprovação (edit), e neste modo"; an empty one leaves out the
      // parentheses.
      const std::string what = permission.empty() ? std::string() : " (" + permission + ")";
      return Json{{"type", "result"},
                  {"is_error", true},
                  {"result", "O Kilo parou no meio: ele quis fazer algo que precisaria da sua aprovação" + what +
                                 ", e neste modo não há quem aprove. O que ele fez até ali está feito. Em "
                                 "\u201cAcesso total\u201d ele seguiria sem perguntar."}};
    }
    Json line = {{"type", "result"}, {"is_error", true}, {"result", *state.error}};
    // Read as Claude Code's refusals are: the chat asks the person to sign in.
    if (state.refused_status) line["api_error_status"] = *state.refused_status;
    return line;
  }
  if (state.answered) return Json{{"type", "result"}, {"is_error", false}, {"duration_ms", elapsed_ms}};
  return std::nullopt;
}

// For ESC"[31mred"ESC"[0m" the result is "red": each escape is skipped through its "m".
std::string strip_terminal_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    // Stops with i on the closing letter, which the outer loop's own increment then steps over. If
    // no letter comes, i reaches the end and both loops finish.
    while (++i < line.size()) {
      const char c = line[i];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
    }
  }
  return out;
}

std::optional<std::string> permission_request_in(std::string_view line) {
  // Escapes are removed before the search, since a colour code inside the marker would hide it.
  // The views below point into this string, so it has to live until the return.
  const std::string plain = strip_terminal_escapes(line);
  constexpr std::string_view marker = "permission requested:";
  const size_t at = plain.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(plain).substr(at + marker.size());
  // "permission requested: edit (a.txt); rejecting" gives "edit (a.txt)". Without a ";" find
  // returns npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find(';'));
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return first_chars(rest, 200);
}

}  // namespace qox
