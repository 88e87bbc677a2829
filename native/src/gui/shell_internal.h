#pragma once
// The main window's widgets, for the window's own tests (main thread).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qox::gui {

/// The main window and its web view, or null when the window does not exist.
GtkWidget* main_window_widget();
WebKitWebView* main_web_view();

/// Page requests of the view made by prepare_main_view that wait for the window.
size_t held_page_requests();

}  // namespace qox::gui
