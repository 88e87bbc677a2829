/*
 * Turns Codex's JSON events into the stream lines a chat session reads. Each output line is
 * parsed, sorted by its event type, and becomes zero or more lines; text that is not JSON is
 * handed back as error output. One CodexTurnState must be passed through the whole turn: it links
 * a tool's start to its completion, holds back error messages until the outcome is known, and
 * limits the turn to one result line. After the last line the reader asks for the end line, which
 * covers output that stopped after an error without a result.
 */
#include "codex/translate.h"

#include <cstdint>
#include <limits>

#include "session/stream.h"
#include "session/text.h"

namespace qox {
using Json = nlohmann::json;

namespace {

// The pointer refers into obj and lives only as long as it does. A member holding JSON null gives
// a non-null pointer, unlike an absent one.
const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Every text read from an event: empty when missing or not a JSON text.
std::string text_of(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool status_failed(const Json& item) { return text_of(item, "status") == "failed"; }

// A command failed when its exit code is a whole number other than 0;
// otherwise (code 0, none, or none usable) its status decides.
bool command_failed(const Json& item) {
  const Json* code = member(item, "exit_code");
  if (code && code->is_number_integer()) {
    // The parser stores non-negative whole numbers as unsigned, so the range test matters only for
    // them. A value above 9223372036854775807 is not usable and leaves the decision to the status;
    // -1 is signed, fits, and counts as a failure.
    const bool fits = !code->is_number_unsigned() ||
                      code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (fits && (code->is_number_unsigned() ? code->get<std::uint64_t>() != 0 : code->get<std::int64_t>() != 0))
      return true;
  }
  return status_failed(item);
}

// The part after the first blank of a change text; nothing without a blank.
std::optional<std::string> after_blank(const std::string& change) {
  // Only the first blank splits, so "update my file.txt" gives "my file.txt".
  const auto b = change.find(' ');
  if (b == std::string::npos) return std::nullopt;
  return change.substr(b + 1);
}

void push(std::vector<std::string>& out, std::optional<std::string> line) {
  if (line) out.push_back(std::move(*line));
}

void tool_with_result(std::vector<std::string>& out, CodexTurnState& st, const std::string& id,
                      const std::string& name, const Json& input, const std::string& content, bool is_error) {
  // For an item announced at its start this adds nothing and only the result follows. Otherwise
  // both lines are written, the use before the result that refers to it.
  push(out, codex_tool_use_line(st, id, name, input));
  out.push_back(codex_tool_result_line(id, content, is_error));
}

// One shell word, unquoted: single quotes (with the '\'' idiom) and double
// quotes; nothing when `text` is more than one word or holds what only a
// shell could expand.
std::optional<std::string> one_shell_word(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  // Adjacent quoted and bare pieces join into one word, as in a shell. 'it'\''s' is read as the
  // quoted it, an escaped quote and the quoted s, giving it's.
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const auto end = text.find('\'', i + 1);
      // A quote that never closes is no complete word, so the caller keeps the original command.
      if (end == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        // Inside double quotes a backslash escapes only a quote, a backslash, a dollar sign or a
        // backtick. Before any other character it stays in the text, so "a\n" keeps both the
        // backslash and the n.
        if (d == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
          out += text[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      ++i;
    } else if (c == '\\' && i + 1 < text.size()) {
      // Outside quotes a backslash makes the next character literal, even a blank or an operator.
      out += text[i + 1];
      i += 2;
    } else if (std::string_view(" \t\n;&|<>()$`*?[#~").find(c) != std::string_view::npos) {
      // A bare blank or operator means more than one word, and a bare wildcard or dollar sign
      // needs a real shell; either way the text is not unwrapped.
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void item_completed(std::vector<std::string>& out, CodexTurnState& st, const Json& item, const std::string& type,
                    const std::string& id) {
  if (type == "agent_message") {
    Json line = {{"message", {{"content", Json::array({{{"text", text_of(item, "text")}, {"type", "text"}}})}}},
                 {"type", "assistant"}};
    out.push_back(write_sorted(line));
  } else if (type == "command_execution") {
    tool_with_result(out, st, id, "Bash", {{"command", codex_shown_command(text_of(item, "command"))}},
                     text_of(item, "aggregated_output"),
                     command_failed(item));
  } else if (type == "file_change") {
    std::vector<std::string> changes;
    if (const Json* ch = member(item, "changes"); ch && ch->is_array())
      for (const auto& c : *ch) changes.push_back(text_of(c, "kind") + " " + text_of(c, "path"));
    Json files = Json::array();
    for (const auto& c : changes)
      if (auto p = after_blank(c)) files.push_back(*p);
    std::string file_path;
    if (!changes.empty()) file_path = after_blank(changes.front()).value_or(std::string());
    std::string content;
    for (const auto& c : changes) {
      if (!content.empty()) content += '\n';
      content += c;
    }
    tool_with_result(out, st, id, "Edit", {{"file_path", file_path}, {"files", std::move(files)}}, content,
                     status_failed(item));
  } else if (type == "web_search") {
    tool_with_result(out, st, id, "WebSearch", {{"query", text_of(item, "query")}}, "", false);
  } else if (type == "mcp_tool_call") {
    const Json* args = member(item, "arguments");
    // Arguments are passed on in whatever JSON form they came; only an absent member is replaced
    // by an empty object.
    tool_with_result(out, st, id, text_of(item, "server") + "." + text_of(item, "tool"),
                     args ? *args : Json::object(), "", status_failed(item));
  } else if (type == "error") {
    out.push_back(qox_note_line(text_of(item, "message")));
  }
}

}  // namespace

std::string codex_shown_command(std::string_view command) {
  const std::string_view trimmed = trim_view(command);
  for (const std::string_view shell : {"/bin/bash", "/usr/bin/bash", "bash", "/bin/sh", "/usr/bin/sh", "sh",
                                       "/bin/zsh", "/usr/bin/zsh", "zsh"}) {
    for (const std::string_view flag : {" -lc ", " -c "}) {
      // The flag must follow the shell name directly. For "bash -lc 'ls -a'" the entry "bash"
      // leaves " -lc 'ls -a'", which starts with the flag, and the quoted rest unwraps to "ls -a".
      // "bash -c 'a' b" has two words after the flag, so nothing is unwrapped.
      if (!trimmed.starts_with(shell) || trimmed.substr(shell.size()).find(flag) != 0) continue;
      if (auto inner = one_shell_word(trimmed.substr(shell.size() + flag.size())); inner && !is_blank(*inner))
        return *inner;
    }
  }
  // The fallback is the command as received, with its outer blanks, not the trimmed view.
  return std::string(command);
}

std::string codex_turn_prefix() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Built from the wall clock in milliseconds, for example "t1700000000000_", so turns started at
  // different milliseconds get different prefixes.
  return "t" + std::to_string(ms) + "_";
}

std::optional<std::string> codex_tool_use_line(CodexTurnState& state, const std::string& id, const std::string& name,
                                               const Json& input) {
  // insert reports whether the id was new, so one step both tests and records the announcement.
  if (!state.announced_ids.insert(id).second) return std::nullopt;
  Json line = {
      {"message", {{"content", Json::array({{{"id", id}, {"input", input}, {"name", name}, {"type", "tool_use"}}})}}},
      {"type", "assistant"}};
  return write_sorted(line);
}

std::string codex_tool_result_line(const std::string& id, const std::string& content, bool is_error) {
  Json line = {{"message",
                {{"content", Json::array({{{"content", content},
                                           {"is_error", is_error},
                                           {"tool_use_id", id},
                                           {"type", "tool_result"}}})}}},
               {"type", "user"}};
  return write_sorted(line);
}

std::optional<std::string> codex_result_line(CodexTurnState& state, const std::optional<std::string>& error,
                                             std::chrono::steady_clock::time_point now) {
  // The first result wins: a turn.completed after a turn.failed writes nothing, and neither does a
  // second completion.
  if (state.result_sent) return std::nullopt;
  state.result_sent = true;
  if (error) return write_sorted({{"is_error", true}, {"result", *error}, {"type", "result"}});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count();
  // A now earlier than the start would give a negative duration; it is written as 0.
  return write_sorted({{"duration_ms", ms > 0 ? ms : 0}, {"is_error", false}, {"type", "result"}});
}

std::vector<std::string> translate_codex_event(CodexTurnState& state, const Json& event,
                                               std::chrono::steady_clock::time_point now) {
  std::vector<std::string> out;
  const std::string type = text_of(event, "type");
  const Json* item_ptr = member(event, "item");
  // Gives the reference below something to bind to when the event has no item; lookups on a null
  // value yield empty texts.
  static const Json null_item;
  const Json& item = item_ptr ? *item_ptr : null_item;
  const std::string item_type = text_of(item, "type");
  std::string id = text_of(item, "id");
  // Start and completion of an item get the same prefix, so "item_0" becomes
  // "t1700000000000_item_0" in both and the result finds its tool use. An empty id stays empty.
  if (!id.empty()) id.insert(0, state.id_prefix);

  if (type == "thread.started") {
    out.push_back(write_sorted({{"session_id", text_of(event, "thread_id")}, {"subtype", "init"}, {"type", "system"}}));
  } else if (type == "item.started") {
    // Only commands are shown while they run. Other tools get their use line at completion,
    // together with the result.
    if (item_type == "command_execution")
      push(out, codex_tool_use_line(state, id, "Bash", {{"command", codex_shown_command(text_of(item, "command"))}}));
  } else if (type == "item.completed") {
    item_completed(out, state, item, item_type, id);
  } else if (type == "turn.completed") {
    push(out, codex_result_line(state, std::nullopt, now));
  } else if (type == "turn.failed") {
    std::string text;
    if (const Json* err = member(event, "error")) text = text_of(*err, "message");
    // The failure text is the event's own message, else the last error seen, else the fixed
    // sentence. The kept error is cleared once used.
    if (text.empty() && state.last_error) {
      text = *state.last_error;
      state.last_error.reset();
    }
    if (text.empty()) text = "O Codex não conseguiu responder.";
    push(out, codex_result_line(state, text, now));
  } else if (type == "error") {
    // An error event writes no line by itself, because the turn may still complete. Its message
    // waits for turn.failed or the end of the output; an event without a message drops the one
    // kept before.
    std::string message = text_of(event, "message");
    if (message.empty())
      state.last_error.reset();
    else
      state.last_error = std::move(message);
  }
  return out;
}

CodexLines translate_codex_line(CodexTurnState& state, std::string_view line,
                                std::chrono::steady_clock::time_point now) {
  CodexLines r;
  // Parsing does not throw; bad text gives a discarded value. Valid JSON that is no event, such as
  // 42, passes on, has no type and produces no line.
  const Json event = Json::parse(line, nullptr, false);
  if (event.is_discarded()) {
    // Text that is not an event joins the agent's error lines, where the
    // session keeps it for its error texts.
    if (!is_blank(line)) r.err = std::string(line);
    return r;
  }
  r.out = translate_codex_event(state, event, now);
  return r;
}

std::optional<std::string> codex_end_line(CodexTurnState& state) {
  // A turn that completed after an error already has its result, so the kept message is not
  // reported as a failure.
  if (!state.last_error || state.result_sent) return std::nullopt;
  return codex_result_line(state, state.last_error);
}

}  // namespace qox
