// The "qox_orq" lines an orchestra shows, the participant chat keys and the
// participant turns.
#include <algorithm>
#include <utility>

#include "orchestra/orchestra.h"
#include "platform/clock.h"
#include "session/chat_key.h"
#include "session/stream.h"
#include "text/text.h"

namespace qox {
namespace {

using OJson = nlohmann::ordered_json;

// With the orchestra's lock held: keeps a line, letting the oldest go once
// the budget is exceeded (the newest line always stays). A stored line that
// goes stays in the chat log, so it no longer counts among the lines a
// replay leaves out of the log.
void keep_line(Orchestra& orq, std::string text, bool stored) {
  orq.lines_bytes += text.size();
  orq.lines.push_back({std::move(text), stored});
  while (orq.lines.size() > 1 && orq.lines_bytes > orq.lines_budget) {
    const auto& old = orq.lines.front();
    orq.lines_bytes -= old.text.size();
    if (old.stored && orq.logged_lines > 0) --orq.logged_lines;
    orq.lines.pop_front();
  }
}

std::string stream_type(const nlohmann::json& parsed) {
  if (!parsed.is_object()) return {};
  const auto it = parsed.find("type");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The assistant's own text blocks of an "assistant" line (sub-agents' lines,
// with a parent_tool_use_id, give none).
void collect_texts(const nlohmann::json& parsed, std::vector<std::string>& texts) {
  if (stream_type(parsed) != "assistant") return;
  if (const auto p = parsed.find("parent_tool_use_id"); p != parsed.end() && !p->is_null()) return;
  const auto msg = parsed.find("message");
  if (msg == parsed.end() || !msg->is_object()) return;
  const auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (const auto& block : *content) {
    if (!block.is_object() || stream_type(block) != "text") continue;
    const auto t = block.find("text");
    if (t == block.end() || !t->is_string()) continue;
    const auto& text = t->get_ref<const std::string&>();
    if (!trim_text(text).empty()) texts.push_back(text);
  }
}

std::string without_line_end(const std::string& line) {
  std::size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  return line.substr(0, n);
}

}  // namespace

OJson orchestra_line(std::string_view kind, const OJson& fields) {
  OJson line = OJson::object();
  line["type"] = "qox_orq";
  line["kind"] = kind;
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) line[k] = v;
  return line;
}

void push_orchestra_line(Orchestra& orq, AssistantsHost& host, OJson line) {
  line["at"] = now_secs();
  const std::string text = line.dump();
  {
    // The log is written under the lock so that the kept lines, the count
    // and the log keep one order.
    std::lock_guard lock(orq.mutex);
    keep_line(orq, text, true);
    ++orq.logged_lines;
    host.log_outside_message(orq.key, text);
  }
  host.forward_chat_line(orq.key, text);
}

void relay_orchestra_line(Orchestra& orq, AssistantsHost& host, const std::string& line, bool keep) {
  if (keep) {
    std::lock_guard lock(orq.mutex);
    keep_line(orq, line, false);
  }
  host.forward_chat_line(orq.key, line);
}

void orchestra_note(Orchestra& orq, AssistantsHost& host, const std::string& text) {
  push_orchestra_line(orq, host, orchestra_line(orq_kind::note, OJson{{"text", text}}));
}

std::string orchestra_note_line(std::string_view text) {
  OJson line = orchestra_line(orq_kind::note, OJson{{"text", text}});
  line["at"] = now_secs();
  return line.dump();
}

void orchestra_note_now(Orchestra& orq, AssistantsHost& host, const std::string& text) {
  relay_orchestra_line(orq, host, orchestra_line(orq_kind::note, OJson{{"text", text}}).dump(), true);
}

std::uint64_t begin_orchestra_step(Orchestra& orq, AssistantsHost& host, const Request& req, AgentKind who,
                                   const std::string& role, std::optional<StepColumn> column) {
  std::uint64_t step = 0;
  {
    std::lock_guard lock(orq.mutex);
    step = ++orq.steps_begun;
  }
  OJson fields = OJson::object();
  fields["step"] = step;
  fields["provider"] = agent_kind_name(who);
  fields["role"] = role;
  fields["key"] = prefixed_chat_key("orq:", req, who);
  if (column) {
    fields["col"] = column->col;
    fields["cols"] = column->cols;
  }
  relay_orchestra_line(orq, host, orchestra_line(orq_kind::begin, fields).dump(), true);
  return step;
}

void end_orchestra_step(Orchestra& orq, AssistantsHost& host, std::uint64_t step, AgentKind who,
                        const std::string& role, const std::string& text, bool ok) {
  std::string shown = text;
  if (shown.empty()) {
    // A participant that never started says why in its column.
    std::lock_guard lock(orq.mutex);
    if (const auto it = orq.refused_steps.find(step); it != orq.refused_steps.end()) shown = it->second;
  }
  OJson fields = OJson::object();
  fields["step"] = step;
  fields["provider"] = agent_kind_name(who);
  fields["role"] = role;
  fields["text"] = shown;
  fields["ok"] = ok;
  push_orchestra_line(orq, host, orchestra_line(orq_kind::step, fields));
}

std::string prefixed_chat_key(std::string_view prefix, const Request& req, AgentKind who) {
  // Built from the working folder itself: a folder named by the client
  // could point a participant's conversation at another project's chat.
  return std::string(prefix) + chat_key_for(who, normalize_path(std::string_view(req.cwd)));
}

TurnLineFn participant_line_handler(Orchestra& orq, AssistantsHost& host, std::vector<std::string>& texts,
                                    std::optional<std::uint64_t> step) {
  return [&orq, &host, &texts, step](const std::string& line, const nlohmann::json& parsed) {
    collect_texts(parsed, texts);
    if (!step) return;
    const std::string wrapped = "{\"type\":\"qox_orq\",\"kind\":\"line\",\"step\":" + std::to_string(*step) +
                                ",\"line\":" + without_line_end(line) + "}";
    relay_orchestra_line(orq, host, wrapped, stream_type(parsed) != "stream_event");
  };
}

TurnLineFn orchestra_line_handler(Orchestra& orq, AssistantsHost& host, std::vector<std::string>& texts) {
  return [&orq, &host, &texts](const std::string& line, const nlohmann::json& parsed) {
    collect_texts(parsed, texts);
    const std::string type = stream_type(parsed);
    if (type == "qox_turn") return;  // the orchestra's "end" line closes the turn in the window
    const std::string text = without_line_end(line);
    if (chat_log_keeps(type)) {
      // The chat's own turn writes these to its log itself: counting the
      // same types keeps a chat opened meanwhile from showing them twice.
      {
        std::lock_guard lock(orq.mutex);
        keep_line(orq, text, true);
        ++orq.logged_lines;
      }
      host.forward_chat_line(orq.key, text);
      return;
    }
    relay_orchestra_line(orq, host, text, type != "stream_event");
  };
}

ParticipantResult run_participant_turn(Orchestra& orq, AssistantsHost& host, const Request& req, AgentKind who,
                                       std::string_view prefix, bool read_only, const std::string& prompt,
                                       std::optional<std::uint64_t> step) {
  const std::string key = prefixed_chat_key(prefix, req, who);
  {
    std::lock_guard lock(orq.mutex);
    orq.live_keys.push_back(key);
  }
  ParticipantResult result;
  std::vector<std::string> texts;
  if (!orq.stopped.load()) {
    const Message msg = map_orchestra_permissions(req, who, read_only, prompt);
    auto collect = participant_line_handler(orq, host, texts, step);
    // A stop that came while the turn was being started found nothing to
    // interrupt yet; the turn's first line makes up for it.
    bool interrupted = false;
    // Every turn that starts gives at least its end line; a refused one
    // gives none and stays another's.
    bool started = false;
    TurnLineFn on_line = [&](const std::string& line, const nlohmann::json& parsed) {
      if (!started) {
        started = true;
        std::lock_guard lock(orq.mutex);
        if (std::find(orq.used_keys.begin(), orq.used_keys.end(), key) == orq.used_keys.end())
          orq.used_keys.push_back(key);
      }
      if (!interrupted && orq.stopped.load()) {
        interrupted = true;
        host.interrupt_turn(key);
      }
      collect(line, parsed);
    };
    result.error = host.send_message(key, msg, on_line);
    result.refused = result.error && !started;
    if (result.refused && step) {
      const std::string name(agent_short_name(who));
      const std::string& error = *result.error;
      const std::string why = error.ends_with("ainda está respondendo")
                                  ? "O " + name + " não entrou: ele já está respondendo a outro pedido nesta pasta."
                                  : "O " + name + " não entrou: " + error + ".";
      {
        std::lock_guard lock(orq.mutex);
        orq.refused_steps[*step] = why;
      }
      // Shown in its column as it happens.
      const std::string note = "{\"type\":\"qox_orq\",\"kind\":\"line\",\"step\":" + std::to_string(*step) +
                               ",\"line\":" + nlohmann::json{{"text", why}, {"type", "qox_note"}}.dump() + "}";
      relay_orchestra_line(orq, host, note, true);
    }
  }
  {
    std::lock_guard lock(orq.mutex);
    std::erase(orq.live_keys, key);
  }
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "\n\n") + t;
  result.text = trim_text(joined);
  return result;
}

Message map_orchestra_permissions(const Request& req, AgentKind who, bool read_only, const std::string& prompt) {
  Pref pref;
  if (const auto it = req.prefs.find(who); it != req.prefs.end()) pref = it->second;
  const bool claude = who == AgentKind::claude;

  std::string mode;
  bool deny_all = false;
  if (read_only) {
    mode = claude ? "manual" : "read";
    deny_all = claude;
  } else if (req.no_ask) {
    mode = claude ? "auto" : "write";
  } else if (claude) {
    mode = pref.mode.empty() || pref.mode == "plan" ? "manual" : pref.mode;
  } else {
    mode = pref.mode.empty() ? "read" : pref.mode;
  }

  Message msg;
  msg.provider = who;
  msg.cwd = req.cwd;
  msg.add_dirs = req.add_dirs;
  msg.mode = claude ? "manual" : mode;
  msg.model = pref.model;
  msg.effort = pref.effort;
  msg.policy.allow_all = mode == "auto";
  msg.policy.allow_edits = mode == "acceptEdits";
  msg.policy.deny_all = deny_all;
  msg.policy.hold = true;
  msg.policy.unattended = req.unattended;
  msg.policy.from_device = req.from_device;
  msg.policy.no_shell = req.no_shell;
  msg.policy.allowed_tools = req.allowed_tools;
  msg.text = prompt;

  std::string context;
  auto add = [&context](const std::string& part) {
    if (trim_text(part).empty()) return;
    context += (context.empty() ? "" : " ") + part;
  };
  add(req.context);
  if (!claude) add(req.turn_hint);
  if (mode == "auto" || (req.no_ask && !read_only)) add(req.no_ask_hint);
  msg.context = std::move(context);
  return msg;
}

}  // namespace qox
