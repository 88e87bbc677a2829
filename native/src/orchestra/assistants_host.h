#pragma once
// What remote access, the WhatsApp assistant and the orchestrations need of
// the running application to drive the assistants. The application handle
// implements it; tests use a fake.
#include <optional>
#include <string>
#include <vector>

#include "agents/agents_host.h"
#include "platform/host_base.h"
#include "records/args.h"
#include "records/enums.h"

namespace qox {

/// A model named in free text ("gpt 5.1 codex alta"), resolved against an
/// assistant's model list.
struct ModelMention {
  std::string model;   ///< the ModelOption id
  std::string effort;  ///< an effort id; may be empty
  std::string label;   ///< for showing: "GPT-5.1 Codex · força alta", or the model's label alone

  bool operator==(const ModelMention&) const = default;
};

/// Remote access, the WhatsApp assistant and the orchestrations driving the
/// assistants (held by the orchestration registry). Methods in their fixed
/// order; callers run on their own threads, never on the window's, and hold
/// none of the application's locks. The first four chat methods behave as
/// AgentsHost's.
class AssistantsHost : public HostBase {
 public:
  /// The assistants usable now, in kind order: found and, for Claude Code
  /// and Codex, signed in. The four status probes run side by side; a probe
  /// that fails counts as unusable. Never fails.
  virtual std::vector<AgentKind> probe_assistants() = 0;
  /// Percent left of the kind's first usage window (100 once that window
  /// renewed), after a fresh look at Codex's logs; none without a reading
  /// that has windows (Kilo never has one).
  virtual std::optional<double> limits_report(AgentKind kind) = 0;
  /// Runs a turn in the chat from outside the page, handing each line of it
  /// to `on_line`, and waits until it ends: nothing, or the error text.
  virtual std::optional<std::string> send_message(const std::string& key, const Message& msg,
                                                  const TurnLineFn& on_line) = 0;
  /// Interrupts the chat's running turn.
  virtual void interrupt_turn(const std::string& key) = 0;
  /// Ends the chat's agent process.
  virtual void halt_chat(const std::string& key) = 0;
  /// Forgets the chat: session, log and stored agent conversation id.
  virtual void forget_chat(const std::string& key) = 0;
  /// Relays a line as the chat relay does (page, paired phones, attention).
  virtual void forward_chat_line(const std::string& key, const std::string& line) = 0;
  /// Appends a line to the chat's log; when the log refuses it, the note
  /// that says so is relayed at once (before the line is forwarded).
  virtual void log_outside_message(const std::string& key, const std::string& line) = 0;
  /// Starts the chat's queued messages, if any.
  virtual void run_next_turn(const std::string& key) = 0;
  /// The model (and effort) that `text` names among the kind's models; the
  /// explicit `effort_word` wins over an effort in the text. None when the
  /// list is empty or no option has every word kept.
  virtual std::optional<ModelMention> resolve_model_mention(AgentKind kind, const std::string& text,
                                                            const std::string& effort_word) = 0;
  /// Keeps, while the chat's orchestra plays, the note (a chat line) the
  /// chat tells if the program dies before it ends; nullopt at its end.
  virtual void keep_cut_note(const std::string& key, const std::optional<std::string>& note) {
    (void)key;
    (void)note;
  }
};

}  // namespace qox
