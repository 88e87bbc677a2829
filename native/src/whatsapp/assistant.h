#pragma once
// The messaging assistant's own rules, apart from the application so they
// can be checked alone: the words of a message, where "Qox" is in it and
// what it asks for, the replies' texts, and how a request for a coding
// assistant picks the assistant, the folder and the message of its turn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agents_records.h"
#include "records/args.h"
#include "records/enums.h"

namespace qox::wa {

// ---- Words -----------------------------------------------------------------

/// The next word of `text` from byte `pos` on: a maximal run of ASCII letters
/// and digits or Unicode letters and numbers; everything else separates.
/// Moves `pos` past the word; false when no word is left.
bool next_word(std::string_view text, std::size_t& pos, std::string_view& word);

/// The words of the folded text, in order.
std::vector<std::string> message_words(std::string_view text);

/// The text without white space and the marks ! , - . : ; @ — at its ends
/// (a blank between two marks stops the stripping), trimmed again.
std::string trim_punctuation(std::string_view text);

/// Whether the words of `phrase` occur one after another in `haystack`. A
/// phrase without words never matches.
bool contains_phrase(const std::vector<std::string>& haystack, std::string_view phrase);

/// Some word has at least 5 characters and begins with "deleg", or is
/// "orquestra".
bool asks_to_delegate(std::string_view text);

/// Some word names an assistant other than `kind` (claude | codex, gpt,
/// chatgpt | antigravity, gemini | kilo, kilocode).
bool mentions_other_agent(AgentKind kind, std::string_view text);

// ---- The message -------------------------------------------------------------

/// What the person asked of Qox: the request (possibly empty), or nothing
/// when the message is none of the assistant's business (one of the
/// bridge's own replies or notices, or no whole word "qox" in it).
std::optional<std::string> find_request(std::string_view text);

/// What a request asks for.
struct AssistantIntent {
  enum class Kind { help, status, prepare_transcription, answer, run_agent, ask };
  Kind kind = Kind::help;
  bool yes = false;       ///< answer
  std::string agent_id;   ///< run_agent
  std::string agent_name; ///< run_agent
  bool operator==(const AssistantIntent&) const = default;
};

/// Reads a request against the automation agents (in their stored order).
AssistantIntent classify_request(std::string_view request, const std::vector<Agent>& agents);

// ---- Replies -------------------------------------------------------------------

/// The help text.
extern const std::string_view kAssistantHelp;

/// "> ⚡ Qox:\n\n" and the trimmed text, cut to 3500 characters with
/// "\n\n(continua na conversa, no Qox Util)" when it was longer.
std::string clip_reply_text(std::string_view text);

/// The status lines: chats answering and waiting, agents with a live run,
/// runs waiting in a gate (names in the agents' and the runs' order).
std::string status_reply(std::uint64_t answering, std::uint64_t waiting, const std::vector<std::string>& live_agents,
                         const std::vector<std::string>& asking_agents);

// ---- Requests for a coding assistant ----------------------------------------

/// The assistant and its prompt: the first word names one ("claude",
/// "codex", "antigravity"/"gemini", "kilo"/"kilocode") and the prompt is
/// the rest, or `who` answers the whole request.
struct AskTarget {
  AgentKind kind = AgentKind::claude;
  std::string prompt;
};
AskTarget choose_assistant(std::string_view request, AgentKind who);

/// A folder the person has chats in, with its title.
struct ProjectCandidate {
  std::string folder;
  std::string title;
  bool operator==(const ProjectCandidate&) const = default;
};

/// The candidate whose title's words (more than 2 letters in all) occur
/// together in the request; the longest title among several, the first of
/// equally long ones.
std::optional<ProjectCandidate> find_project_folder(const std::vector<ProjectCandidate>& candidates,
                                                    const std::vector<std::string>& request_words);

/// The context of the turn: how to answer, the delegation rule, and the
/// extra folders it reaches (with edits when `write`).
std::string ask_context(bool write, const std::vector<std::string>& extra_folders);

/// The prompt with the delegation hint when it asks to delegate or names
/// another assistant.
std::string ask_prompt(AgentKind kind, const std::string& prompt);

/// The message of the turn: Claude asks nothing of anybody (unattended),
/// edits only in the folder and the extra folders and only with `write`;
/// the others run in their "read" or "write" mode.
Message ask_message(AgentKind kind, const std::string& folder, const std::vector<std::string>& extra_folders,
                    const std::string& prompt, bool write);

/// What a read request's reply adds for an assistant that may still run
/// commands (Antigravity, with the commands allowed in its own settings);
/// empty for Claude, Codex and Kilo, which start here without their shell.
std::string read_only_caveat(AgentKind kind);

/// A file a request's turn was refused, with the rule's reason.
struct UnwrittenFile {
  std::string file;
  std::string reason;
};
/// What a reply adds when writes were refused (named, relative to `folder`
/// when inside it) or the turn could only read although the person allows
/// edits (`read_only`); empty otherwise.
std::string unwritten_note(AgentKind kind, const std::string& folder, const std::vector<UnwrittenFile>& refused,
                           bool read_only);

/// The reply to a finished request: the kept answer, or the note that the
/// assistant said nothing, or what failed (its first line).
std::string ask_reply(AgentKind kind, const std::string& answer, const std::optional<std::string>& error);


}  // namespace qox::wa
