#pragma once
// The program's one log file and the record of fatal failures in threads.
#include <filesystem>
#include <string>

namespace qox {

/// Records the log file's path. Only the first call has an effect; before it
/// (and in the command-line modes, which never call it) write_log does nothing.
void set_log_path(const std::filesystem::path& path);

/// The recorded log path, empty when none was recorded.
std::filesystem::path log_path();

/// Appends "<UTC stamp> <text>\n" to the log. Never reports a failure.
void write_log(const std::string& text);

/// Moves "qox-util.log" in `data_dir` to "qox-util.log.old" when it holds
/// 262,145 bytes or more. Failures are ignored.
void rotate_log(const std::filesystem::path& data_dir);

/// The first line of a run: "Qox Util <version> iniciado (<exe path>)".
std::string first_log_line();

/// Names the calling thread for fatal-failure lines. Threads that never call
/// it are "sem nome" (or "main" for the process's main thread).
void set_thread_name(const std::string& name);
std::string current_thread_label();

/// Marks the calling thread as the process's main thread.
void mark_main_thread();

/// Writes "ERRO FATAL na thread \"<name>\": <description>" for the calling thread.
void log_fatal(const std::string& description);

/// Installs the terminate handler that logs an uncaught exception as a fatal
/// line before the default behaviour runs.
void install_fatal_hook();

}  // namespace qox
