#pragma once
// What an agent may do without asking: the chat's rules answer a
// "can_use_tool" request at once, or the request is held for the person,
// whose answer comes back through answer_request. Both kinds of answer are
// a control response for the agent and a "qox_perm" line for the page.
//
// Everything here runs under the session table's lock and only returns
// actions; writing to the agent and relaying happen after it is released.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "session/session.h"

namespace qox {

/// The deny message of every rule answer and of a person's "Negar".
extern const std::string_view kPermissionDenied;
/// The deny message of a refusal by the chat's rules, with the rule's
/// reason: told to the agent as the rule's, never as the person's.
std::string rule_refusal_message(std::string_view reason);
/// The answer by rule to a question when nobody will answer.
extern const std::string_view kNobodyAnswers;
/// The answer to a question the person skipped or answered with nothing.
extern const std::string_view kQuestionSkipped;
/// "chat_respond" for a request that is not held (or no longer).
extern const std::string_view kRequestNotWaiting;

/// A tool of the program's own tool server that only reads (conversation
/// search and reading, the skills list and a skill, the agents list). The
/// others change memory, skills, reminders or automations and ask like any
/// other tool.
bool is_own_read_tool(std::string_view tool_name);

/// The WhatsApp send tool, which neither "always" nor full access covers:
/// each send is approved on its own.
bool is_whatsapp_send_tool(std::string_view tool_name);

/// Claude Code's tools that reach another agent or chat (or start one), or
/// run git for a worktree: a turn without the shell is never offered them.
bool reaches_other_agents(std::string_view tool_name);

/// Whether the edited file `path` lies inside one of `folders` (none: no
/// limit). A relative path is taken from `cwd`; a path climbing with ".."
/// is never inside. Both sides are compared as resolved real paths, case
/// sensitively, so a link inside a folder that points out of it is outside.
bool inside_edit_folders(std::string_view path, const std::vector<std::string>& folders, const std::string& cwd);

/// The folders a turn started from the page may edit in with "allowEdits":
/// its own folder and its added folders.
void set_page_edit_folders(Message& msg);

/// The answer to a request: the control response for the agent, then the
/// "qox_perm" line. The deny message is carried even when allowed.
SessionActions answer_permission(const nlohmann::json& line, bool allow, std::string_view by,
                                 std::string_view deny_message);

/// Decides a "can_use_tool" request (`line` parsed, `text` as received) by
/// the chat's rules, or holds it in `pending` and relays it for the person.
/// A remembered command in a folder where a turn without a shell changed
/// files (`changes`, when given) that the person has not seen asks again,
/// its card naming them.
SessionActions decide_permission(Session& s, const nlohmann::json& line, const std::string& text,
                                 ShelllessChanges* changes = nullptr);

/// A tool call an agent program's own rules refused (Kilo's, drawn from the
/// chat's rules for the turn): `line` is its result, marked "qox_rule" by
/// the reader with the rule that matched, the tool and its input. Answers
/// the "qox_perm" line of a refusal by rule with the chat's reason, then the
/// result as that refusal (logged and shown): nobody said no.
SessionActions told_as_agent_rule(Session& s, const nlohmann::json& line, ShelllessChanges* changes);

/// The person's answer to a held request (the body of "chat_respond"). Each
/// request is answered once; a request not held fails with
/// kRequestNotWaiting and changes nothing.
Status answer_request(const std::shared_ptr<SessionTable>& table, const std::string& key,
                      const std::string& request_id, bool allow, bool always,
                      const std::optional<nlohmann::json>& answers);

/// Makes the table decide its chats' requests with decide_permission.
void install_permission_rules(SessionTable& table);

}  // namespace qox
