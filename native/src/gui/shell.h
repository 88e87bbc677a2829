#pragma once
// The main window and the operations around it (show, focus, attention, exit),
// the run-on-main queue, and the page bridge's native end. GTK is touched only
// on the main thread; the functions marked "any thread" queue to it or read
// state the main thread keeps current.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/host.h"

namespace qox::gui {

/// Queues `fn` to the GTK main thread (any thread; runs in order).
void run_on_main(std::function<void()> fn);

/// Sets the host the window and bridge talk to (main thread, before use).
void set_shell_host(ShellHost* host);

/// Brings the main window to the person, creating it with the stored theme
/// when it does not exist (main thread). Failures are ignored.
void show_main_window();

/// Gives the main window, when it exists, the frame theme and background of
/// the light or dark theme (main thread).
void apply_theme(bool light);

/// True only while the main window exists and has the keyboard focus (any thread).
bool main_window_focused();
bool main_window_exists();

/// True while the main window exists, is visible and is not minimized (any thread).
bool main_window_on_screen();

/// show_main_window, then asks for the person's attention: the urgency hint;
/// `critical` also presents the window (any thread; queued).
void show_main_window_task(bool critical);

/// When the main window exists and lacks the focus, sets its urgency hint
/// without showing or raising it (any thread; queued).
void request_window_attention();

/// Ends the program with `code` after the exit steps (any thread; queued).
void request_exit(int code);

/// Registers the page scheme (main thread, once, before the first window).
void init_shell();

/// Delivers a named event to the page of the main window, if one is open
/// (any thread; queued). The application's event sink.
void emit_to_page(const std::string& name, const nlohmann::ordered_json& payload);
/// The same with the payload already written as compact JSON text.
void emit_text_to_page(const std::string& name, const std::string& payload_text);
/// Text a chat's agent typed, sent as the "chat" event of a text delta;
/// consecutive texts of one chat and block waiting for the page are joined.
/// The text is valid UTF-8 without NUL.
void emit_typed_to_page(const std::string& key, std::int64_t index, std::string_view text);

/// Makes the main window's web view and starts loading the page, before the
/// window exists, so that the web process starts while the setup step runs
/// (main thread, after init_shell). The page's requests wait until
/// show_main_window puts the view in the window with the stored theme.
void prepare_main_view();

/// Marks the start of the program, from which the first "página pronta (N ms)"
/// log line counts (later windows count from their creation).
void mark_process_start();

}  // namespace qox::gui
