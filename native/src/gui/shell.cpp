#include "app/dispatcher.h"
#include "gui/shell.h"
#include "gui/shell_internal.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/bridge_script.h"
#include "gui/icons.h"
#include "gui/long_texts.h"
#include "gui/tray.h"
#include "json/writer.h"
#include "pagefiles/pagefiles.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/private_dirs.h"
#include "platform/trace.h"

namespace qox::gui {
namespace {

using nlohmann::json;

constexpr const char* kScheme = "qox";
constexpr const char* kPageOrigin = "qox://app/";
constexpr const char* kPageUri = "qox://app/index.html";

ShellHost* g_host = nullptr;

// The one main window; touched on the main thread only.
struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::chrono::steady_clock::time_point created;
  bool ready_seen = false;
  // The page has a dialog or a menu open: no tooltip shows.
  bool tooltips_off = false;
};
MainWindow g_main;

// Kept current by the main thread for readers on other threads.
std::atomic<bool> g_exists{false};
std::atomic<bool> g_focused{false};
std::atomic<bool> g_visible{false};
std::atomic<bool> g_minimized{false};

std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();
bool g_first_page_ready = true;
bool g_exiting = false;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Page scheme: files from the embedded table, with the CSP header on HTML.

// The main window's view made before the setup step (prepare_main_view), its
// web process starting while the setup step runs; the window adopts it. Until
// then its page requests wait, so that the stored theme is in before the
// page's first script.
struct EarlyView {
  WebKitWebView* view = nullptr;  // our reference, until the window takes it
  std::vector<WebKitURISchemeRequest*> held;
};
EarlyView g_early;

void answer_page_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = pagefiles::serve(path ? path : "/");
  // The stream reads the answer's own text, which lives until WebKit is done.
  auto* body = new std::string(std::move(answer.body));
  auto* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                           +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  if (trace_on()) trace_mark(std::string("page file served: ") + (path ? path : "/"));
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  if (trace_on()) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    trace_mark(std::string("page file asked: ") + (path ? path : "/"));
  }
  if (g_early.view && webkit_uri_scheme_request_get_web_view(request) == g_early.view) {
    g_early.held.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }
  answer_page_request(request);
}

// ---------------------------------------------------------------------------
// Bridge: messages from the page with a reply.

// One pending answer to the page; answered once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const json& envelope) { answer_text(dump(envelope)); }
  void answer_text(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// WebKit's reply and the JavaScript context it came in belong to the main
// thread. A command answered on its own thread may let go of its copy after
// the main thread answered, and the last hold must not end there: when WebKit
// has meanwhile dropped its shared context, ours is the last, and ending it
// beside the window's own JavaScript brings the program down.
std::shared_ptr<PendingReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context), [](PendingReply* p) {
    if (g_main_context_is_owner(g_main_context_default()))
      delete p;
    else
      run_on_main([p] { delete p; });
  });
}

// A command's answer keeps the key order its command built it with.
void answer_on_main(std::shared_ptr<PendingReply> pending, Result<nlohmann::ordered_json> result) {
  std::string text = reply_json_text(result);
  run_on_main([pending = std::move(pending), text = std::move(text)] { pending->answer_text(text); });
}

void run_open_dialog(const json& options, std::shared_ptr<PendingReply> pending) {
  const bool multiple = options.is_object() && options.value("multiple", false) == true;
  const bool directory = options.is_object() && options.value("directory", false) == true;
  std::string title;
  if (options.is_object() && options.contains("title") && options["title"].is_string())
    title = options["title"].get<std::string>();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), g_main.window ? GTK_WINDOW(g_main.window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir", "_Cancelar");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* held = new std::shared_ptr<PendingReply>(std::move(pending));
  g_object_set_data(G_OBJECT(chooser), "qox-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> held(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "qox-multiple")) != 0;
                     json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       json paths = json::array();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n; n = n->next) {
                         paths.push_back(static_cast<const char*>(n->data));
                       }
                       g_slist_free_full(names, g_free);
                       if (many)
                         result = std::move(paths);
                       else if (!paths.empty())
                         result = paths[0];
                     }
                     (*held)->answer(json{{"ok", result}});
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// WebKit asks GTK to show the tooltip of the element under the pointer, and
// asks again whenever that element changes, as it does when a dialog opens
// under a resting pointer. While the page says a dialog or a menu is open the
// question is answered before WebKit's own handler: nothing to show.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (!g_main.tooltips_off || widget != GTK_WIDGET(g_main.view)) return FALSE;
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

void set_page_tooltips(WebKitWebView* view, bool on) {
  g_main.tooltips_off = !on;
  if (on) return;
  // A tooltip on screen goes at once: asked again, nothing is answered.
  gtk_widget_set_has_tooltip(GTK_WIDGET(view), FALSE);
  gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
}

void page_ready() {
  const auto now = std::chrono::steady_clock::now();
  const auto since = g_first_page_ready ? g_process_start : g_main.created;
  g_first_page_ready = false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  write_log("página pronta (" + std::to_string(ms) + " ms)");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto pending = hold_reply(reply, jsc_value_get_context(value));
  // Only the program's own page may reach the commands.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::string(uri).rfind(kPageOrigin, 0) != 0) {
    pending->answer(json{{"err", "origem não permitida"}});
    return TRUE;
  }
  json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    pending->answer(json{{"err", "mensagem inválida da página"}});
    return TRUE;
  }
  const std::string kind = message["kind"];
  json args = message.contains("args") ? message["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (kind == "invoke") {
    if (!message.contains("name") || !message["name"].is_string()) {
      pending->answer(json{{"err", "mensagem inválida da página"}});
      return TRUE;
    }
    if (!g_host) {
      pending->answer(json{{"err", "ainda não disponível nesta versão"}});
      return TRUE;
    }
    std::string name = message["name"].get<std::string>();
    if (trace_on()) trace_mark("command asked: " + name);
    g_host->invoke(name, args, [pending, name](Result<nlohmann::ordered_json> result) {
      if (trace_on()) trace_mark("command answered (off the main thread): " + name);
      answer_on_main(pending, std::move(result));
    });
  } else if (kind == "dialog") {
    run_open_dialog(args, pending);
  } else if (kind == "tooltips") {
    if (view == g_main.view) set_page_tooltips(view, !args.contains("on") || args["on"] != false);
    pending->answer(json{{"ok", nullptr}});
  } else if (kind == "ready") {
    if (!g_main.ready_seen && view == g_main.view) {
      g_main.ready_seen = true;
      trace_mark("ready message received");
      page_ready();
    }
    pending->answer(json{{"ok", nullptr}});
  } else {
    pending->answer(json{{"err", "mensagem inválida da página"}});
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Events to the page.

std::string js_string(const std::string& text) { return dump(json(text)); }

void deliver_event(WebKitWebView* view, const std::string& name, const std::string& payload_text) {
  if (!view) return;
  std::string script =
      "window.__QOX__ && window.__QOX__._emit(" + js_string(name) + ", " + js_string(payload_text) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Events from every thread wait here and reach the page together: one script
// call per frame carries what came since the last, and the next waits until
// the page has run the previous one. A long answer streaming thousands of
// lines a second then costs the page a few calls a second, not one per line,
// and a busy page slows the feed instead of piling up calls. One call carries
// at most kBatchBytes (at least one event): what is left goes in the next
// frame, so that no single call holds the page for long. Typed text of one
// chat and block is joined while it waits, up to kTypedRun bytes a line:
// the page then types a frame's worth at once, and no more than a frame
// can draw in time on a slow machine (the page reads what it types for its
// cuts and links, so a frame costs what it brings). A larger event goes alone as
// an argument; when its bulk is long texts (a long finished answer), each
// goes first as plain text in pieces of kPieceBytes, one call each and
// without waiting for a frame, so that the page takes it a little at a time
// and reads no long text out of JSON; the event then says where they go.
enum class FeedKind : std::uint8_t { scripts, typed, large, piece, with_pieces };

struct FeedItem {
  FeedKind kind = FeedKind::scripts;
  std::string script;  // scripts: "[name, payload text]"
  std::string key;     // typed
  std::int64_t index = 0;
  std::string text;    // typed text, a large event's payload, a piece, or the rest of a payload
  std::string name;    // large, with_pieces
  std::string where;   // with_pieces

  std::size_t size() const { return kind == FeedKind::scripts ? script.size() : text.size() + key.size() + 160; }
};

struct EventFeed {
  std::mutex mutex;
  std::deque<FeedItem> items;
  bool flush_queued = false;
  // Main thread only:
  bool in_flight = false;
  std::chrono::steady_clock::time_point last_sent;
};
EventFeed g_feed;

constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kTypedRun = 1024 * 1024;
constexpr std::size_t kLongText = 64 * 1024;
constexpr std::size_t kPieceBytes = 1024 * 1024;

void flush_events();

void queue_flush() {
  // Called with the lock held or on the main thread; one flush at a time.
  run_on_main([] {
    const auto since = std::chrono::steady_clock::now() - g_feed.last_sent;
    if (since >= kFrame) return flush_events();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFrame - since).count();
    g_timeout_add(static_cast<guint>(wait) + 1, +[](gpointer) -> gboolean {
      flush_events();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
}

void feed_sent(GObject*, GAsyncResult*, gpointer) {
  g_feed.in_flight = false;
  std::lock_guard lock(g_feed.mutex);
  if (g_feed.items.empty() || g_feed.flush_queued) return;
  g_feed.flush_queued = true;
  const FeedKind next = g_feed.items.front().kind;
  if (next == FeedKind::piece || next == FeedKind::with_pieces) {
    // The rest of an event already begun: once the window is idle, with no
    // frame to wait for (input and drawing come first).
    g_idle_add(+[](gpointer) -> gboolean {
      flush_events();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return;
  }
  queue_flush();
}

// A string argument without a copy: GLib's strings are valid UTF-8 without
// NUL, which every caller made sure of.
GVariant* text_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                 +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void flush_events() {
  std::string script = "window.__QOX__ && window.__QOX__._emitAll([";
  std::optional<FeedItem> alone;
  {
    std::lock_guard lock(g_feed.mutex);
    g_feed.flush_queued = false;
    if (g_feed.in_flight || g_feed.items.empty()) return;
    if (!g_main.view) {
      g_feed.items.clear();  // no page: the events reach nobody
      return;
    }
    if (g_feed.items.front().kind != FeedKind::scripts) {
      alone = std::move(g_feed.items.front());
      g_feed.items.pop_front();
    } else {
      const std::size_t head = script.size();
      while (!g_feed.items.empty() && g_feed.items.front().kind == FeedKind::scripts &&
             (script.size() == head || script.size() + g_feed.items.front().size() < kBatchBytes)) {
        if (script.size() > head) script += ',';
        script += g_feed.items.front().script;
        g_feed.items.pop_front();
      }
    }
  }
  g_feed.in_flight = true;
  g_feed.last_sent = std::chrono::steady_clock::now();
  if (alone) {
    // Texts go as arguments, not as script text: the page gets each string
    // without parsing it out of a program first, which is most of its cost.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    const char* body = nullptr;
    switch (alone->kind) {
      case FeedKind::typed:
        g_variant_builder_add(&args, "{sv}", "key", g_variant_new_string(alone->key.c_str()));
        g_variant_builder_add(&args, "{sv}", "index", g_variant_new_int64(alone->index));
        g_variant_builder_add(&args, "{sv}", "text", text_variant(std::move(alone->text)));
        body = "if (window.__QOX__) window.__QOX__._typed(key, index, text);";
        break;
      case FeedKind::large:
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(alone->name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", text_variant(std::move(alone->text)));
        body = "if (window.__QOX__) window.__QOX__._emit(name, payload);";
        break;
      case FeedKind::piece:
        g_variant_builder_add(&args, "{sv}", "text", text_variant(std::move(alone->text)));
        body = "if (window.__QOX__) window.__QOX__._piece(text);";
        break;
      case FeedKind::with_pieces:
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(alone->name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", text_variant(std::move(alone->text)));
        g_variant_builder_add(&args, "{sv}", "where", g_variant_new_string(alone->where.c_str()));
        body = "if (window.__QOX__) window.__QOX__._emitPieces(name, payload, where);";
        break;
      case FeedKind::scripts:
        break;
    }
    webkit_web_view_call_async_javascript_function(g_main.view, body, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, feed_sent, nullptr);
    return;
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(g_main.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, feed_sent, nullptr);
}

// Called with the lock held.
void feed_locked(FeedItem item) {
  g_feed.items.push_back(std::move(item));
  if (!g_feed.flush_queued) {
    g_feed.flush_queued = true;
    queue_flush();
  }
}

FeedItem script_item(const std::string& name, const std::string& payload_text) {
  return FeedItem{FeedKind::scripts, "[" + js_string(name) + "," + js_string(payload_text) + "]"};
}

void feed_event(const std::string& name, std::string payload_text) {
  if (payload_text.size() < kBatchBytes) {
    FeedItem item = script_item(name, payload_text);  // written before the lock
    std::lock_guard lock(g_feed.mutex);
    feed_locked(std::move(item));
    return;
  }
  // Taken apart before the lock: a long answer's pieces follow each other
  // with nothing between them.
  if (auto taken = take_long_texts(payload_text, kLongText, kPieceBytes)) {
    std::lock_guard lock(g_feed.mutex);
    for (auto& piece : taken->pieces) {
      FeedItem item{FeedKind::piece};
      item.text = std::move(piece);
      g_feed.items.push_back(std::move(item));
    }
    FeedItem item{FeedKind::with_pieces};
    item.name = name;
    item.text = std::move(taken->rest);
    item.where = std::move(taken->where);
    feed_locked(std::move(item));
    return;
  }
  // Otherwise alone as an argument, when it can be one: JSON text never
  // holds a NUL, and GLib's strings are valid UTF-8.
  FeedItem item{FeedKind::large};
  if (g_utf8_validate(payload_text.data(), static_cast<gssize>(payload_text.size()), nullptr)) {
    item.name = name;
    item.text = std::move(payload_text);
  } else {
    item = script_item(name, payload_text);
  }
  std::lock_guard lock(g_feed.mutex);
  feed_locked(std::move(item));
}

void feed_typed(const std::string& key, std::int64_t index, std::string_view text) {
  std::lock_guard lock(g_feed.mutex);
  if (!g_feed.items.empty()) {
    FeedItem& last = g_feed.items.back();
    if (last.kind == FeedKind::typed && last.key == key && last.index == index &&
        last.text.size() + text.size() <= kTypedRun) {
      last.text += text;
      return;
    }
  }
  FeedItem item{FeedKind::typed};
  item.key = key;
  item.index = index;
  item.text = std::string(text);
  feed_locked(std::move(item));
}

// ---------------------------------------------------------------------------
// Files dragged from the desktop, turned into the bridge's four drag events.

struct DragState {
  GdkDragContext* context = nullptr;  // the drag in progress (not owned)
  json paths = json::array();
  bool have_paths = false;
  bool requested = false;  // the paths were asked for and not received yet
  bool entered = false;
  bool drop_pending = false;
  int x = 0, y = 0;
  guint leave_source = 0;
};
DragState g_drag;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

json drag_payload(bool with_paths) {
  return json{{"paths", with_paths ? g_drag.paths : json::array()}, {"position", {{"x", g_drag.x}, {"y", g_drag.y}}}};
}

void emit_drag(const char* name, bool with_paths) {
  deliver_event(g_main.view, name, dump(drag_payload(with_paths)));
}

void reset_drag() {
  if (g_drag.leave_source) g_source_remove(g_drag.leave_source);
  g_drag = DragState{};
}

// A drag from another program: WebKit would hand the page File objects without
// paths, so such drags are handled here instead of by the web view.
bool external_drag(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

// A drag goes on over the window: a pending "leave" is cancelled (GTK sends
// one before every drop) and a new drag starts afresh.
void track_drag(GdkDragContext* context, gint x, gint y) {
  if (g_drag.leave_source) {
    g_source_remove(g_drag.leave_source);
    g_drag.leave_source = 0;
  }
  if (g_drag.context != context) {
    reset_drag();
    g_drag.context = context;
  }
  g_drag.x = x;
  g_drag.y = y;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!external_drag(context)) return FALSE;
  track_drag(context, x, y);
  if (!g_drag.have_paths) {
    if (!g_drag.requested) {
      g_drag.requested = true;
      gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
  } else if (g_drag.entered) {
    emit_drag("qox://drag-over", true);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer) {
  if (context != g_drag.context) return;
  // GTK sends a leave right before a drop; wait a moment to tell them apart.
  if (g_drag.leave_source) g_source_remove(g_drag.leave_source);
  g_drag.leave_source = g_timeout_add(
      50,
      +[](gpointer) -> gboolean {
        g_drag.leave_source = 0;
        if (g_drag.entered) emit_drag("qox://drag-leave", false);
        reset_drag();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!external_drag(context)) return FALSE;
  track_drag(context, x, y);
  g_drag.drop_pending = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                  guint time, gpointer) {
  if (context != g_drag.context || gtk_selection_data_get_target(data) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  g_drag.paths = std::move(paths);
  g_drag.have_paths = true;
  g_drag.requested = false;
  if (!g_drag.entered) {
    g_drag.entered = true;
    emit_drag("qox://drag-enter", true);
  }
  if (g_drag.drop_pending) {
    emit_drag("qox://drag-drop", true);
    gtk_drag_finish(context, TRUE, FALSE, time);
    reset_drag();
  }
}

// ---------------------------------------------------------------------------
// The main window.

void update_window_flags() {
  if (!g_main.window) {
    g_exists = false;
    g_focused = false;
    g_visible = false;
    g_minimized = false;
    return;
  }
  g_exists = true;
  g_visible = gtk_widget_get_visible(g_main.window);
  g_focused = gtk_window_is_active(GTK_WINDOW(g_main.window));
  GdkWindow* gdk = gtk_widget_get_window(g_main.window);
  g_minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  reset_drag();
  g_feed.in_flight = false;  // a later window's page starts a fresh feed
  g_main = MainWindow{};
  update_window_flags();
  if (g_host && !g_exiting) g_host->window_destroyed();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows only the program's own page: it holds the bridge.
    if (!uri || std::string(uri).rfind(kPageOrigin, 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The web view keeps its storage and cache in the program's private data
// folder, not in desktop-wide folders made with the umask's modes.
WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    const auto named = data_dir();
    const auto data = named ? resolve_data_dir(*named) : Result<std::filesystem::path>(fail("sem pasta de dados"));
    if (data) {
      const auto base = *data / "webview";
      if (ensure_private_dir(base / "dados") && ensure_private_dir(base / "cache")) {
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", (base / "dados").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
        WebKitWebContext* own = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        return own;
      }
    }
    return webkit_web_context_get_default();
  }();
  return context;
}

const gchar* const kPageOnly[] = {"qox://app/*", nullptr};

void add_page_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPageOnly, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// With the start-up timeline on, the page's own moments: each script run,
// each file fetched, the first frame.
constexpr const char* kTraceScript = R"JS((function () {
  const h = window.webkit.messageHandlers.qoxtrace;
  const at = () => performance.timeOrigin + performance.now();
  const mark = (label, t) => h.postMessage((t === undefined ? at() : t) + '\t' + label);
  mark('page: navigation start', performance.timeOrigin);
  mark('page: document start');
  document.addEventListener('load', (e) => {
    const t = e.target;
    if (t.tagName === 'SCRIPT') mark('page: script ran ' + t.getAttribute('src'));
    if (t.tagName === 'LINK') mark('page: style loaded ' + t.getAttribute('href'));
  }, true);
  document.addEventListener('DOMContentLoaded', () => mark('page: DOMContentLoaded'));
  window.addEventListener('load', () => {
    mark('page: load event');
    for (const e of performance.getEntriesByType('resource'))
      mark('page: fetched ' + e.name.replace(/^.*\//, '') + ' (request ' + (e.startTime).toFixed(1) + '→' + e.responseEnd.toFixed(1) + ' ms after navigation)', performance.timeOrigin + e.responseEnd);
  });
  requestAnimationFrame(() => mark('page: first animation frame'));
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) mark('page: ' + e.name, performance.timeOrigin + e.startTime);
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {}
})();)JS";

void add_trace_script(WebKitUserContentManager* content) {
  add_page_script(content, kTraceScript);
  webkit_user_content_manager_register_script_message_handler(content, "qoxtrace");
  g_signal_connect(content, "script-message-received::qoxtrace",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::string line = text ? text : "";
                     g_free(text);
                     const auto tab = line.find('\t');
                     if (tab == std::string::npos) return;
                     trace_mark_at_epoch_ms(std::strtod(line.c_str(), nullptr), line.substr(tab + 1));
                   }),
                   nullptr);
}

#ifdef QOX_BENCH_HOOKS
// Benchmark builds only: QOX_BENCH_PAGE_SCRIPT names a script run in the page
// once its own scripts ran, which drives the real window; what it posts to
// "qoxbench" is appended, one line each, to the file QOX_BENCH_OUT.
void add_bench_script(WebKitUserContentManager* content) {
  const char* script_path = std::getenv("QOX_BENCH_PAGE_SCRIPT");
  const char* out_path = std::getenv("QOX_BENCH_OUT");
  if (!script_path || !*script_path || !out_path || !*out_path) return;
  gchar* source = nullptr;
  if (!g_file_get_contents(script_path, &source, nullptr, nullptr)) return;
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kPageOnly, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(source);
  webkit_user_content_manager_register_script_message_handler(content, "qoxbench");
  g_signal_connect(content, "script-message-received::qoxbench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     if (FILE* f = std::fopen(std::getenv("QOX_BENCH_OUT"), "ae")) {
                       std::fprintf(f, "%s\n", text ? text : "");
                       std::fclose(f);
                     }
                     g_free(text);
                   }),
                   nullptr);
}
#endif

void trace_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static const char* const names[] = {"started", "redirected", "committed", "finished"};
  trace_mark(std::string("page load ") + names[event]);
}

GdkRGBA background_of(bool light) {
  return light ? GdkRGBA{246 / 255.0, 246 / 255.0, 246 / 255.0, 1.0} : GdkRGBA{0, 0, 0, 1.0};
}

// A view with the bridge, its settings and handlers; the theme comes apart.
WebKitWebView* new_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_page_script(content, kBridgeScript);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qox", nullptr);
  if (trace_on()) add_trace_script(content);
#ifdef QOX_BENCH_HOOKS
  add_bench_script(content);
#endif

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                            settings, "web-context", page_context(), nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it
  g_signal_connect(content, "script-message-with-reply-received::qox", G_CALLBACK(on_script_message), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A click or key may open a dialog under a resting pointer; the hovered
  // element's tooltip would stay over it until the pointer moved. WebKit
  // turns tooltips on again when the text under the pointer changes.
  auto drop_tooltip = G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
    gtk_widget_set_has_tooltip(w, FALSE);
    return FALSE;
  });
  g_signal_connect(view, "button-press-event", drop_tooltip, nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  g_signal_connect(view, "key-press-event", drop_tooltip, nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  if (trace_on()) g_signal_connect(view, "load-changed", G_CALLBACK(trace_load_changed), nullptr);
  return view;
}

// The theme script, run before the page's own, and the background colour.
void give_theme(WebKitWebView* view, bool light) {
  const std::string theme = std::string("window.__QOX_THEME__ = '") + (light ? "light" : "dark") + "';";
  add_page_script(webkit_web_view_get_user_content_manager(view), theme.c_str());
  GdkRGBA background = background_of(light);
  webkit_web_view_set_background_color(view, &background);
}

void apply_window_theme(GtkWidget* window, bool light) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", light ? FALSE : TRUE, nullptr);
  auto* css = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window), "qox-background"));
  if (!css) {
    css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), "qox-background", css, g_object_unref);
  }
  gtk_css_provider_load_from_data(
      css, light ? "window { background-color: #F6F6F6; }" : "window { background-color: #000000; }", -1,
      nullptr);
}

void create_main_window() {
  trace_mark("window: creating");
  bool light = false;
  if (g_host) light = g_host->stored_theme_light();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Qox Util");
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  GdkGeometry hints{};
  hints.min_width = 780;
  hints.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GList* icons = icon_list()) {
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  apply_window_theme(window, light);

  trace_mark("window: GTK window made");
  // The view made early is already loading; its theme goes in before any of
  // its held page requests is answered.
  const bool early = g_early.view != nullptr;
  WebKitWebView* view = early ? g_early.view : new_view();
  g_early.view = nullptr;
  give_theme(view, light);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (early) g_object_unref(view);  // the window holds it now
  trace_mark(early ? "window: early web view adopted" : "window: web view made");

  g_main.window = window;
  g_main.view = view;
  g_main.created = std::chrono::steady_clock::now();
  g_main.ready_seen = false;
  g_main.tooltips_off = false;

  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  // Without a tray host a closed window could not be found again: minimize.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     if (tray_host_present()) return FALSE;
                     gtk_window_iconify(GTK_WINDOW(w));
                     return TRUE;
                   }),
                   nullptr);
  auto refresh = G_CALLBACK(+[](GtkWidget*, gpointer) { update_window_flags(); });
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                     if (gtk_window_is_active(GTK_WINDOW(w))) gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     update_window_flags();
                   }),
                   nullptr);
  g_signal_connect(window, "map", refresh, nullptr);
  g_signal_connect(window, "unmap", refresh, nullptr);
  g_signal_connect(window, "show", refresh, nullptr);
  g_signal_connect(window, "hide", refresh, nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer) -> gboolean {
                     update_window_flags();
                     return FALSE;
                   }),
                   nullptr);

  if (!early) {
    webkit_web_view_load_uri(view, kPageUri);
    trace_mark("window: page load asked");
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  update_window_flags();
  trace_mark("window: shown");
  // Answered once the view has its size, so that the page lays out once.
  auto held = std::move(g_early.held);
  g_early.held.clear();
  for (WebKitURISchemeRequest* request : held) {
    answer_page_request(request);
    g_object_unref(request);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void run_on_main(std::function<void()> fn) {
  // Always queued, also from the main thread, so that steps run in the order
  // they were asked for and never inside the caller's own handler.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void set_shell_host(ShellHost* host) { g_host = host; }

GtkWidget* main_window_widget() { return g_main.window; }
WebKitWebView* main_web_view() { return g_main.view; }
size_t held_page_requests() { return g_early.held.size(); }

void show_main_window() {
  if (g_main.window) {
    gtk_widget_show(g_main.window);
    gtk_window_deiconify(GTK_WINDOW(g_main.window));
    gtk_window_present(GTK_WINDOW(g_main.window));
    update_window_flags();
    return;
  }
  create_main_window();
}

void apply_theme(bool light) {
  if (!g_main.window) return;
  apply_window_theme(g_main.window, light);
  GdkRGBA background = background_of(light);
  webkit_web_view_set_background_color(g_main.view, &background);
}

bool main_window_focused() { return g_exists && g_focused; }
bool main_window_exists() { return g_exists; }

bool main_window_on_screen() { return g_exists && g_visible && !g_minimized; }

void show_main_window_task(bool critical) {
  run_on_main([critical] {
    show_main_window();
    if (!g_main.window) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(g_main.window), TRUE);
    if (critical) gtk_window_present(GTK_WINDOW(g_main.window));
  });
}

void request_window_attention() {
  run_on_main([] {
    // Informational only: mark the window without raising or showing it.
    if (!g_main.window || g_focused) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(g_main.window), TRUE);
  });
}

void request_exit(int code) {
  run_on_main([code] {
    if (g_exiting) return;
    g_exiting = true;
    if (g_host) g_host->before_exit();
    flush_tray();
    std::fflush(nullptr);
    // Background threads are never joined: the process ends here, from
    // within the loop, without running static destructors under them.
    _exit(code);
  });
}

void mark_process_start() { g_process_start = std::chrono::steady_clock::now(); }

void prepare_main_view() {
  if (g_main.window || g_early.view) return;
  trace_mark("early web view: making");
  g_early.view = new_view();
  g_object_ref_sink(g_early.view);
  webkit_web_view_load_uri(g_early.view, kPageUri);
  trace_mark("early web view: page load asked");
}

void init_shell() {
  WebKitWebContext* context = page_context();
  webkit_web_context_register_uri_scheme(context, kScheme, on_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (trace_on()) {
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace_mark("web process launching"); }), nullptr);
  }
}

void emit_to_page(const std::string& name, const nlohmann::ordered_json& payload) {
  feed_event(name, compact_json(payload));
}

void emit_text_to_page(const std::string& name, const std::string& payload_text) {
  feed_event(name, payload_text);
}

void emit_typed_to_page(const std::string& key, std::int64_t index, std::string_view text) {
  feed_typed(key, index, text);
}

}  // namespace qox::gui
