#pragma once
// The interfaces through which the feature subsystems call back into the
// running application. The application handle implements every one of them;
// a subsystem holds only its own interface (never AppState), so that it can be
// built and tested alone with a fake. Each subsystem adds the operations it
// calls to its own interface.
#include <nlohmann/json.hpp>
#include <string>

namespace qox {

/// What every host offers: emitting a named event to the open pages.
class HostBase {
 public:
  virtual ~HostBase() = default;
  /// Delivers the event to every open page; dropped when none is open.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

/// Chat sessions reaching the application (held by the session table).
class SessionHost : public HostBase {
 public:
  /// True only while the main window exists and has the keyboard focus;
  /// phone notices are sent only when this is false.
  virtual bool main_window_focused() = 0;
};

/// Remote access and the WhatsApp assistant driving the assistants (held by
/// the orchestration registry).
class AssistantsHost : public HostBase {};

/// Automations reaching the application (held by the agents store).
class AgentsHost : public HostBase {
 public:
  /// Shows the main window and asks for the person's attention; `critical`
  /// also raises the window (notices and reminders) rather than only marking
  /// it urgent (runs waiting for an answer).
  virtual void show_window_for_attention(bool critical) = 0;
};

/// Remote access reaching the application (held by RemoteAccess).
class RemoteHost : public HostBase {};

/// The server panel reaching the application (held by ServerPanel).
class ServerHost : public HostBase {
 public:
  /// One output line of the running deploy ("server-line", a JSON string).
  virtual void emit_server_line(const std::string& line) { emit("server-line", line); }
  /// The deploy started or ended ("server", null): the page asks again.
  virtual void emit_server() { emit("server", nullptr); }
};

/// The WhatsApp bridge reaching the application (held by WhatsappBridge).
class WhatsappHost : public HostBase {
 public:
  /// Shows the main window and marks it urgent, from any thread.
  virtual void run_on_main_show() = 0;
};

/// Tokens kept by the system's secret store (stateless).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
};

/// Fetching a deploy account's identity and projects (stateless).
class AccountsFetcher {
 public:
  virtual ~AccountsFetcher() = default;
};

}  // namespace qox
