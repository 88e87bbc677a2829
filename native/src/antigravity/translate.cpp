/*
 * Translates agy's JSON events into the lines of the agent event stream.
 * translate_antigravity_event picks the handler by event kind, and each handler appends zero or
 * more lines in the order they are to be shown. The caller passes the same AntigravityTranslation
 * for a whole run: it gathers the text of open steps, remembers which tool calls were announced
 * and whether any answer text went out. Fields are read through lenient helpers, so a missing or
 * wrongly typed one becomes null, empty or zero instead of an exception.
 */
#include "antigravity/translate.h"

#include <cmath>
#include <limits>

namespace qox {

// The result refers into `v` or to the static null, so `v` must outlive it. Because null is
// accepted as input too, lookups can be chained without checks.
const nlohmann::json& json_member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

bool is_blank_ascii(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

namespace {

using Json = nlohmann::json;



// A missing index, -3, 2.0 or "4" all give 0, so such steps share one index.
std::uint64_t step_index_of(const Json& step) {
  const Json& v = json_member(step, "step_index");
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// Fractions of a millisecond are cut: 1.2345 s gives 1234.
std::uint64_t duration_ms_of(const Json& seconds) {
  if (!seconds.is_number()) return 0;
  const double ms = seconds.get<double>() * 1000.0;
  // Written as a negation so that NaN gives 0 as well.
  if (!(ms > 0)) return 0;
  // As a double this literal is 2^64, the first value that no longer fits; casting it or anything
  // larger would be undefined.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

Json tool_call_line(const std::string& id, const std::string& name, Json input) {
  return {{"type", "assistant"},
          {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}})}}}};
}

Json tool_result_line(const std::string& id, const std::string& content, bool is_error) {
  return {{"type", "user"},
          {"message",
           {{"content", Json::array({{{"type", "tool_result"},
                                      {"tool_use_id", id},
                                      {"content", content},
                                      {"is_error", is_error}}})}}}};
}

void translate_step(AntigravityTranslation& state, const Json& step, std::vector<Json>& out) {
  // Any state but "ACTIVE" ends the step, a missing one included.
  const bool finished = json_string_field(step, "state") != "ACTIVE";
  const std::uint64_t index = step_index_of(step);
  const std::string type = json_string_field(step, "step_type");

  if (type == "agent_response") {
    const std::string delta = json_string_field(step, "text_delta");
    // The entry is created even for an empty delta, so the extract below always finds one.
    state.step_texts[index] += delta;
    if (!finished) {
      if (!delta.empty())
        out.push_back({{"type", "stream_event"},
                       {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", delta}}}}}});
      return;
    }
    // Deltas "Ol" and "á" while active and "!" on the finishing event give two stream events and
    // then one full line "Olá!". Extracting also clears the index, so a later step reusing it
    // starts empty.
    auto node = state.step_texts.extract(index);
    if (!is_blank_ascii(node.mapped())) {
      out.push_back(assistant_text_line(node.mapped()));
      state.text_sent = true;
    }
    return;
  }

  if (type == "tool") {
    const Json tool = json_member(step, "tool_info");
    std::string name = json_string_field(step, "tool_name");
    if (name.empty()) name = json_string_field(tool, "name");
    // The call and its result must carry the same id, and it has to stay equal across all updates
    // of a step: conversation "c1" at step 3 gives "c1-3".
    const std::string id = json_string_field(step, "conversation_id") + "-" + std::to_string(index);

    // Only the first event of a step announces the call. A step whose first event is already
    // finished still gets its call line before the result.
    if (state.announced.insert(id).second) {
      if (name == "run_command") {
        out.push_back(tool_call_line(id, "Bash", {{"command", json_pointer_get(tool, "CommandLine")}}));
      } else if (name == "view_file") {
        out.push_back(tool_call_line(id, "Read", {{"file_path", json_pointer_get(tool, "AbsolutePath")}}));
      } else if (name == "write_to_file") {
        out.push_back(tool_call_line(id, "Write", {{"file_path", json_pointer_get(tool, "TargetFile")}}));
      } else {
        // Tools without a mapping keep their own name and full parameters; anything but an object
        // becomes {}.
        const Json& params = json_member(tool, "parameters");
        out.push_back(tool_call_line(id, name, params.is_object() ? params : Json::object()));
      }
    }

    if (finished) {
      // An error message takes the place of the output. Without one, the output is sent and state
      // "ERROR" alone marks it as failed.
      const std::string message = json_string_field(json_member(tool, "error"), "message");
      if (!message.empty())
        out.push_back(tool_result_line(id, message, true));
      else
        out.push_back(tool_result_line(id, json_string_field(tool, "output"), json_string_field(step, "state") == "ERROR"));
    }
  }
}

void translate_result(AntigravityTranslation& state, const Json& result, std::vector<Json>& out) {
  const std::string status = json_string_field(result, "status");
  // A failed run ends here with a single result line, so neither its denied actions nor its
  // response are passed on.
  if (status != "SUCCESS") {
    std::string error = json_string_field(result, "error");
    if (error.empty()) error = "O Antigravity não conseguiu responder (" + status + ").";
    out.push_back({{"type", "result"}, {"is_error", true}, {"result", error}});
    return;
  }
  const Json& denied = json_member(result, "denied_actions");
  if (denied.is_array())
    for (const auto& item : denied) out.push_back(antigravity_denied_note(item));
  const std::string response = json_string_field(result, "response");
  // The response is used only when no step delivered text; otherwise the same answer would appear
  // twice.
  if (!state.text_sent && !is_blank_ascii(response)) {
    out.push_back(assistant_text_line(response));
    state.text_sent = true;
  }
  out.push_back({{"type", "result"}, {"is_error", false}, {"duration_ms", duration_ms_of(json_member(result, "duration_seconds"))}});
}

// One reference token of a JSON Pointer, unescaped; false for a "~" that is
// not "~0" or "~1".
bool unescape_token(std::string_view raw, std::string& token) {
  // The character after "~" is consumed with it, so "a~1b" gives "a/b" and "~01" gives "~1", not
  // "/".
  token.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token += raw[i];
      continue;
    }
    if (i + 1 >= raw.size()) return false;
    const char next = raw[++i];
    if (next == '0')
      token += '~';
    else if (next == '1')
      token += '/';
    else
      return false;
  }
  return true;
}

bool array_index(std::string_view token, size_t& index) {
  // "0" is accepted but "01" is not. Eighteen digits at most keep the sum below from overflowing a
  // 64-bit size_t.
  if (token.empty() || (token.size() > 1 && token[0] == '0') || token.size() > 18) return false;
  index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

}  // namespace

std::string json_string_field(const Json& value, std::string_view key) {
  const Json& v = json_member(value, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Walks one token at a time from `value`: "CommandLine" visits "parameters", then "CommandLine",
// and a "/" inside `name` goes one level deeper. A missing key, a bad index, a malformed escape or
// a final value that is no string gives an empty string.
std::string json_pointer_get(const Json& value, std::string_view name) {
  const std::string pointer = "/parameters/" + std::string(name);
  const Json* at = &value;
  std::string token;
  size_t start = 1;  // after the leading "/"
  while (true) {
    const size_t slash = pointer.find('/', start);
    const std::string_view raw =
        std::string_view(pointer).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!unescape_token(raw, token)) return {};
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return {};
      at = &*it;
    } else if (at->is_array()) {
      size_t index = 0;
      if (!array_index(token, index) || index >= at->size()) return {};
      at = &(*at)[index];
    } else {
      return {};
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

Json assistant_text_line(const std::string& text) {
  return {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// Two actions have fixed sentences; any other, or none, names the tool by its display_name.
Json antigravity_denied_note(const Json& item) {
  const std::string action = json_string_field(item, "action");
  std::string reason;
  if (action == "write_file")
    reason = "não pode editar arquivos neste modo. Escolha \u201cEditar na pasta\u201d e peça de novo.";
  else if (action == "command")
    reason =
        "quis rodar um comando, e só roda os que estão liberados nas configurações do agy (permissions.allow em "
        "~/.gemini/antigravity-cli/settings.json).";
  else
    reason = "quis usar \u201c" + json_string_field(item, "display_name") +
             "\u201d, que não está liberado nas configurações do agy.";
  return {{"type", "qox_note"}, {"text", "O Antigravity parou: " + reason}};
}

// An event of another kind gives an empty list and leaves the state alone.
std::vector<Json> translate_antigravity_event(AntigravityTranslation& state, const Json& event) {
  std::vector<Json> out;
  const std::string kind = json_string_field(event, "event");
  if (kind == "init")
    out.push_back({{"type", "system"}, {"subtype", "init"}, {"session_id", json_string_field(event, "conversation_id")}});
  else if (kind == "step_update")
    translate_step(state, json_member(event, "step_update"), out);
  else if (kind == "result")
    translate_result(state, json_member(event, "result"), out);
  return out;
}

// Indent -1 keeps the event on one line, and accented text stays unescaped. Invalid UTF-8 is
// replaced, where the default handler would throw.
std::string compact_line(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qox
