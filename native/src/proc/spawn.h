#pragma once
// Starting child processes: the one set-up of every program this program
// starts. A child gets an argument vector (a shell only where the caller
// names one), every signal at its default and none blocked (this program
// ignores SIGPIPE, and an ignored signal is inherited across exec), and no
// descriptor of ours but the three standard streams it is given.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace qox::proc {

/// A standard stream of the child that reads from or writes to /dev/null.
inline constexpr int kDevNull = -1;

/// Where the child stands among process groups and sessions.
enum class Grouping {
  Same,        ///< our process group and session
  OwnGroup,    ///< a process group of its own, whose id is the child's pid
  OwnSession,  ///< a session (and group) of its own, with no controlling terminal
};

/// How to start one child.
struct SpawnOptions {
  /// argv[0] names the program: a path, or with `search_path` a name
  /// without "/" looked up on $PATH as a shell would.
  std::vector<std::string> argv{};
  bool search_path = false;
  /// Added to this program's environment in order; a later pair replaces an
  /// earlier one (or an inherited variable) of the same name. A name that is
  /// empty or holds "=" is skipped.
  std::vector<std::pair<std::string, std::string>> env{};
  /// The working folder; none keeps ours. One that cannot be entered fails
  /// the start with its errno.
  std::optional<std::filesystem::path> cwd{};
  /// Descriptors of ours that become its standard input, output and error.
  int in = kDevNull;
  int out = kDevNull;
  int err = kDevNull;
  Grouping grouping = Grouping::Same;
  /// A person's command (a step, a restart): the folder where Node.js was
  /// found goes ahead on its PATH when PATH has none. A program started by
  /// its full path from outside PATH (an agent found under nvm, volta, npm's
  /// prefix) gets its own folder and that one ahead, whatever this says.
  bool runtime_on_path = false;
  /// The child adopts whatever it starts and orphans (a double fork, a new
  /// session), so all of it stays below the child while the child runs.
  /// posix_spawn cannot ask for that: such a child is forked.
  bool subreaper = false;
  /// The child and all it starts end with this program, whatever ends it (a
  /// crash, SIGKILL): the child runs below a keeper process of ours (in a
  /// group of its own), which is what `Spawned::pid` names and what is
  /// reaped; `Spawned::program` names the child, which takes the group or
  /// session `grouping` asks for. The keeper adopts what the child orphans;
  /// once the child ends, or this program is gone (the child is then
  /// killed), it ends what runs below it, whatever that carries, but a
  /// server (a process listening on a TCP port, or that starts to within a
  /// few seconds) and what runs below that, which it writes down as left
  /// running on purpose (proc::left_running_folder) and lets go; then it
  /// ends with the child's exit status (or its signal). Told to end itself
  /// (SIGTERM, SIGINT, SIGHUP, SIGQUIT) it ends all of it. The child dies
  /// with the keeper, and carries this program's identity in
  /// kProgramVariable.
  bool ends_with_program = false;
  /// With `ends_with_program`: all the program leaves running when it ends
  /// by itself (a deploy's server started in the background) is left
  /// running on purpose, server or not.
  bool lets_go_what_it_leaves = false;
};

/// A started child (ours to reap), or why it could not start.
struct Spawned {
  pid_t pid = -1;
  int error = 0;  ///< errno of a failed start: ENOENT when the program is not found
  /// With `ends_with_program`: the program itself (pid names its keeper).
  pid_t program = -1;
  explicit operator bool() const { return error == 0; }
};

/// Starts a child as `options` say; the start fails (with the errno) when the
/// program cannot be run, the working folder entered or a stream set up.
Spawned spawn(const SpawnOptions& options);

/// This program's environment with `extra` applied as SpawnOptions::env says,
/// as "NAME=value" entries in their first order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra);

/// Lifts this program's soft limit on open descriptors to its hard limit:
/// the process panel follows each process through descriptors of its own,
/// and a desktop session's usual 1,024 leaves room for a few hundred. What
/// this program starts, whichever way, gets the limit it started with back
/// before it runs (programs written for select() or that close every
/// descriptor up to the limit count on it). At start, before threads start.
void raise_descriptor_limit();

/// Before this program replaces itself with exec: the limit it started with
/// back, so that the new image starts as this one did (it raises its own).
/// After a failed exec, raise_descriptor_limit() lifts it again.
void give_back_descriptor_limit();

/// Starts `argv` (argv[0] looked up on $PATH unless it holds a "/") in a
/// session of its own with the standard streams on /dev/null, as a child of
/// nobody here (it is never left as our zombie). Fails with the system's text
/// when it cannot be started. With a `watch`, also fails when the program ends
/// within it with a non-zero status or a signal ("o xdg-open terminou com o
/// código 4"); still running then counts as started.
Status spawn_detached(const std::vector<std::string>& argv,
                      std::chrono::milliseconds watch = std::chrono::milliseconds{0});

}  // namespace qox::proc
