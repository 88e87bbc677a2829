// The page bridge in the real WebKitGTK window (run under Xvfb): commands with
// their answers, events, the injected theme, the page scheme with its policy,
// the open dialog, and the window's life.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "gui/host.h"
#include "gui/shell.h"
#include "gui/shell_internal.h"
#include "gui/tray.h"
#include "support/test_support.h"

// The X server's test extension, last: its headers define short macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef Success
#undef True
#undef False
#undef Always

using namespace qox;
using namespace qox::gui;
using nlohmann::json;

namespace {

// Answers "echo" with its arguments, "falha" with an error, "lento" after a
// delay on another thread; everything else is unknown to this build.
class FakeHost : public ShellHost {
 public:
  bool light = false;
  std::atomic<int> destroyed{0};

  Status setup() override { return {}; }
  void invoke(const std::string& name, const json& args, CommandReply reply) override {
    if (name == "echo") return reply(nlohmann::ordered_json(args));
    if (name == "falha") return reply(fail("deu errado: \"aspas\" e ç"));
    if (name == "lento") {
      std::thread([reply, args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reply(nlohmann::ordered_json(args));
      }).detach();
      return;
    }
    reply(fail("ainda não disponível nesta versão"));
  }
  bool stored_theme_light() override { return light; }
  void window_destroyed() override { ++destroyed; }
  void before_exit() override {}
};

FakeHost* g_host_ptr = nullptr;

// Runs the main loop until `done` or the time limit.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs an async function body in the page and returns its result as JSON.
json run_js(const std::string& body) {
  struct Out {
    bool done = false;
    json value;
    std::string error;
  } out;
  webkit_web_view_call_async_javascript_function(
      main_web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (v) {
          if (jsc_value_is_undefined(v)) {
            o->value = nullptr;
          } else if (char* text = jsc_value_to_json(v, 0)) {
            o->value = json::parse(text);
            g_free(text);
          }
          g_object_unref(v);
        } else {
          o->error = error ? error->message : "?";
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(spin_until([&] { return out.done; }));
  EXPECT_EQ(out.error, "") << body;
  return out.value;
}

bool page_loaded() {
  if (!main_web_view() || webkit_web_view_is_loading(main_web_view())) return false;
  return run_js("return document.readyState === 'complete' && !!window.__QOX__;") == json(true);
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static FakeHost host;
    g_host_ptr = &host;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "sem tela (rode sob xvfb-run)";
    init_shell();
    set_shell_host(&host);
  }

  void SetUp() override {
    if (!main_window_widget()) show_main_window();
    ASSERT_TRUE(spin_until(page_loaded)) << "a página não carregou";
  }
};

}  // namespace

TEST_F(Bridge, InvokeResolvesWithTheResultAndRejectsWithTheErrorText) {
  json r = run_js(R"JS(
    const ok = await window.__QOX__.invoke('echo', {a: 1, s: 'ç "x" \\ </script>', l: [true, null]});
    let err;
    try { await window.__QOX__.invoke('falha', {}); } catch (e) { err = [typeof e, e]; }
    let unknown;
    try { await window.__QOX__.invoke('nao_existe'); } catch (e) { unknown = e; }
    const noArgs = await window.__QOX__.invoke('echo');
    return {ok, err, unknown, noArgs};
  )JS");
  EXPECT_EQ(r["ok"], (json{{"a", 1}, {"s", "ç \"x\" \\ </script>"}, {"l", {true, nullptr}}}));
  EXPECT_EQ(r["err"], (json{"string", "deu errado: \"aspas\" e ç"}));
  EXPECT_EQ(r["unknown"], "ainda não disponível nesta versão");
  EXPECT_EQ(r["noArgs"], json::object());
}

TEST_F(Bridge, CallsInFlightAreAnsweredInAnyOrder) {
  json r = run_js(R"JS(
    const order = [];
    const slow = window.__QOX__.invoke('lento', {n: 1}).then((v) => order.push(v.n));
    const fast = window.__QOX__.invoke('echo', {n: 2}).then((v) => order.push(v.n));
    await Promise.all([slow, fast]);
    return order;
  )JS");
  EXPECT_EQ(r, (json{2, 1}));
}

TEST_F(Bridge, EventsReachListenersUntilTheyUnlisten) {
  run_js(R"JS(
    window.__got = [];
    window.__stop = await window.__QOX__.listen('processes', (e) => window.__got.push(e));
    await window.__QOX__.listen('outro', (e) => window.__got.push(e));
  )JS");
  const json payload = {{"entries", json::array({{{"name", "nó \"x\"\u2028</script>'"}}})}, {"rev", 7}};
  emit_to_page("processes", payload);
  emit_to_page("outro", nullptr);
  ASSERT_TRUE(spin_until([] { return run_js("return window.__got.length;") == json(2); }));
  json got = run_js("return window.__got;");
  EXPECT_EQ(got[0], (json{{"event", "processes"}, {"payload", payload}}));
  EXPECT_EQ(got[1], (json{{"event", "outro"}, {"payload", nullptr}}));

  run_js("window.__stop();");
  emit_to_page("processes", 1);
  emit_to_page("outro", 2);
  ASSERT_TRUE(spin_until([] { return run_js("return window.__got.length;") == json(3); }));
  EXPECT_EQ(run_js("return window.__got[2];"), (json{{"event", "outro"}, {"payload", 2}}));
}

TEST_F(Bridge, AFloodOfEventsReachesThePageInOrderInFewBoundedScriptCalls) {
  run_js(R"JS(
    window.__n = [];
    window.__calls = 0;
    window.__biggest = 0;
    let open = false;
    let bytes = 0;
    await window.__QOX__.listen('chat', (e) => {
      window.__n.push(e.payload.n);
      // Events of one script call run in one task; its microtasks follow it.
      if (!open) {
        open = true;
        window.__calls++;
        bytes = 0;
        queueMicrotask(() => { open = false; });
      }
      bytes += JSON.stringify(e.payload).length;
      window.__biggest = Math.max(window.__biggest, bytes);
    });
  )JS");
  // Chat lines come as text written once, other events as values: one feed, in order.
  static constexpr int kEvents = 20000;
  const std::string pad(100, 'x');
  std::thread producer([&pad] {
    for (int i = 0; i < kEvents; ++i) {
      if (i % 2) emit_to_page("chat", json{{"n", i}, {"pad", pad}});
      else emit_text_to_page("chat", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
    }
  });
  producer.join();
  ASSERT_TRUE(spin_until([] { return run_js("return window.__n.length;") == json(kEvents); }));
  EXPECT_EQ(run_js("return window.__n.every((v, i) => v === i);"), json(true));
  EXPECT_LT(run_js("return window.__calls;").get<int>(), kEvents / 20);
  // 2.4 MB in all, yet no one call holds the page with much more than a quarter megabyte.
  EXPECT_LT(run_js("return window.__biggest;").get<int>(), 300 * 1024);
}

// An event larger than one call's share (a long finished answer) reaches the
// page whole, in order with the events around it, its texts as written and
// where they were, whether they go apart as plain text or not.
TEST_F(Bridge, ALargeEventArrivesWholeAndInOrder) {
  run_js(R"JS(
    window.__got = [];
    await window.__QOX__.listen('chat', (e) => {
      const t = e.payload.text;
      if (e.payload.n === 3) window.__whole = JSON.stringify(e.payload);
      window.__got.push([e.payload.n, t ? t.length : 0, t ? t.slice(0, 6) + '|' + t.slice(-3) : '']);
    });
  )JS");
  const std::string big = "ação \"x\"\n" + std::string(1200000, 'y') + "🙂";
  // Long texts deep inside, under a key the page must not take for its own,
  // beside short ones and numbers; and one that cannot go as plain text.
  const json nested = {
      {"n", 3},
      {"line", {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "curto"}}, {{"type", "text"}, {"text", big}}})}}}}},
      {"__proto__", big},
      {"rest", {1, -2, 3.5, nullptr, true, json::array({big})}},
  };
  const json with_nul = {{"n", 5}, {"text", big + std::string(1, '\0')}};
  for (int i = 0; i < 7; ++i) {
    if (i == 2) emit_text_to_page("chat", "{\"n\":2,\"text\":" + json(big).dump() + "}");
    else if (i == 3) emit_to_page("chat", nested);
    else if (i == 4) emit_to_page("chat", json{{"n", 4}, {"text", big}});
    else if (i == 5) emit_to_page("chat", with_nul);
    else emit_to_page("chat", json{{"n", i}});
  }
  ASSERT_TRUE(spin_until([] { return run_js("return window.__got.length;") == json(7); }));
  EXPECT_EQ(json::parse(run_js("return window.__whole;").get<std::string>()), nested);
  const json got = run_js("return window.__got;");
  // JavaScript counts "ç" and "ã" as one unit each (two bytes), the emoji as two (four bytes).
  const int length = static_cast<int>(big.size()) - 2 - 2;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(got[i][0], i);
    if (i == 2 || i == 4) {
      EXPECT_EQ(got[i][1], length) << i;
      EXPECT_EQ(got[i][2], "ação \"|y🙂") << i;
    }
  }
  EXPECT_EQ(got[5][1], length + 1);
}

// Typed text reaches the page as read text-delta lines, joined per chat and
// block while it waits, in order with every other event; text holding a NUL
// and an answer sent as its length arrive as written.
TEST_F(Bridge, TypedTextIsJoinedPerChatAndBlockInOrderWithTheOtherEvents) {
  run_js(R"JS(
    window.__seen = [];
    await window.__QOX__.listen('chat', (e) => {
      const p = e.payload;
      if (typeof p.line === 'string') { window.__seen.push('text ' + p.line); return; }
      const ev = p.line.event;
      window.__seen.push('typed ' + p.key + ' ' + ev.index + ' ' + JSON.stringify(ev.delta.text) + ' ' + p.line.type + ' ' + (p.line.parent_tool_use_id === null));
    });
  )JS");
  // Many small pieces while the page is busy: they join; a piece of another
  // chat or block, or any other event, starts a new line.
  std::string want_a;
  run_js("const t = performance.now() + 300; while (performance.now() < t) {}");  // the page busy for a while
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = "ação " + std::to_string(i) + " 😀\n";
    want_a += piece;
    emit_typed_to_page("claude:a", 0, piece);
  }
  emit_typed_to_page("claude:a", 1, "outro bloco");
  emit_typed_to_page("claude:b", 1, "outro chat");
  emit_text_to_page("chat", R"({"key":"claude:a","line":"{\"type\":\"x\"}"})");
  emit_typed_to_page("claude:a", 0, "fim");
  emit_text_to_page("chat", R"({"key":"claude:a","line":"{\"type\":\"end\"}"})");
  ASSERT_TRUE(spin_until([] { return run_js("return window.__seen.includes('text {\"type\":\"end\"}');") == json(true); }));
  const json seen = run_js("return window.__seen;");
  // The first pieces may have gone before the page was busy: join them all.
  std::string joined;
  std::size_t i = 0;
  for (; i < seen.size() && seen[i].get<std::string>().rfind("typed claude:a 0 ", 0) == 0; ++i) {
    const std::string s = seen[i].get<std::string>();
    const std::string tail = s.substr(std::string("typed claude:a 0 ").size());
    const std::string end = " stream_event true";
    ASSERT_TRUE(tail.size() > end.size() && tail.substr(tail.size() - end.size()) == end) << i;
    joined += json::parse(tail.substr(0, tail.size() - end.size())).get<std::string>();
  }
  EXPECT_TRUE(joined == want_a) << joined.size() << " of " << want_a.size() << " bytes";
  EXPECT_LT(i, 50u) << "3000 pieces joined into a few lines";
  const std::vector<std::string> rest = {
      R"(typed claude:a 1 "outro bloco" stream_event true)",
      R"(typed claude:b 1 "outro chat" stream_event true)",
      R"(text {"type":"x"})",
      R"(typed claude:a 0 "fim" stream_event true)",
      R"(text {"type":"end"})",
  };
  ASSERT_EQ(seen.size(), i + rest.size());
  for (std::size_t k = 0; k < rest.size(); ++k) EXPECT_EQ(seen[i + k], rest[k]) << k;
}

TEST_F(Bridge, PageIsServedWithItsPolicy) {
  json r = run_js(R"JS(
    const page = await fetch('/index.html');
    const missing = await fetch('/nada.js');
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1;';
    document.body.appendChild(s);
    let evalBlocked = false;
    try { eval('1'); } catch (e) { evalBlocked = true; }
    return {csp: page.headers.get('content-security-policy'), type: document.contentType,
            missing: missing.status, inline: window.__inline === undefined, evalBlocked,
            origin: location.origin, bridgeFrozen: Object.isFrozen(window.__QOX__)};
  )JS");
  ASSERT_TRUE(r["csp"].is_string()) << r.dump();
  EXPECT_EQ(r["csp"].get<std::string>().rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-", 0), 0u);
  EXPECT_EQ(r["type"], "text/html");
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["inline"], true);
  EXPECT_EQ(r["evalBlocked"], true);
  EXPECT_EQ(r["bridgeFrozen"], true);
}

namespace {

// The decisions the page asks about example.invalid: every one asked (seen
// by an emission hook, before any handler), and those the window's own
// handler let through (a handler connected after it runs only then).
struct Elsewhere {
  int asked = 0;
  int let_through = 0;
};

bool about_elsewhere(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri && std::string(uri).find("example.invalid") != std::string::npos;
}

}  // namespace

TEST_F(Bridge, NavigationAwayFromThePageIsRefused) {
  Elsewhere seen;
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer data) -> gboolean {
        if (n >= 3 && about_elsewhere(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1])),
                                      static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]))))
          ++static_cast<Elsewhere*>(data)->asked;
        return TRUE;
      },
      &seen, nullptr);
  const gulong after = g_signal_connect(
      main_web_view(), "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        if (about_elsewhere(decision, type)) ++static_cast<Elsewhere*>(data)->let_through;
        return FALSE;
      }),
      &seen);
  run_js("location.href = 'https://example.invalid/'; window.open('https://example.invalid/');");
  EXPECT_TRUE(spin_until([&] { return seen.asked >= 1; }));
  g_signal_handler_disconnect(main_web_view(), after);
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_EQ(seen.let_through, 0);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main_web_view())).rfind("qox://app/", 0), 0u);
}

namespace {

GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (GTK_IS_FILE_CHOOSER(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_FILE_CHOOSER(t->data);
  g_list_free(tops);
  return found;
}

}  // namespace

TEST_F(Bridge, OpenDialogAnswersTheChosenPathsOrNull) {
  auto dir = test::make_temp_dir();

  run_js("window.__pick = 'pendente'; window.__QOX__.dialog.open({title: 'Escolher'}).then((v) => { window.__pick = v; });");
  ASSERT_TRUE(spin_until([] { return open_chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([] { return run_js("return window.__pick;") != json("pendente"); }));
  EXPECT_EQ(run_js("return window.__pick;"), nullptr);

  // A folder chooser accepts the folder it shows.
  run_js("window.__pick = 'pendente'; window.__QOX__.dialog.open({directory: true, multiple: true})"
         ".then((v) => { window.__pick = v; });");
  ASSERT_TRUE(spin_until([] { return open_chooser() != nullptr; }));
  GtkFileChooser* chooser = open_chooser();
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  ASSERT_TRUE(spin_until([&] {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    const bool shown = names && dir == static_cast<const char*>(names->data);
    g_slist_free_full(names, g_free);
    return shown;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([] { return run_js("return window.__pick;") != json("pendente"); }));
  EXPECT_EQ(run_js("return window.__pick;"), json::array({dir.string()}));
  std::filesystem::remove_all(dir);
}

TEST_F(Bridge, ClosedWindowComesBackWithTheStoredTheme) {
  EXPECT_EQ(run_js("return window.__QOX_THEME__;"), "dark");
  const int before = g_host_ptr->destroyed;
  gtk_widget_destroy(main_window_widget());
  EXPECT_EQ(main_window_widget(), nullptr);
  EXPECT_EQ(g_host_ptr->destroyed, before + 1);
  EXPECT_FALSE(main_window_focused());
  EXPECT_FALSE(main_window_on_screen());

  g_host_ptr->light = true;
  show_main_window();
  ASSERT_TRUE(spin_until(page_loaded));
  EXPECT_EQ(run_js("return window.__QOX_THEME__;"), "light");
  EXPECT_EQ(run_js("return document.documentElement.getAttribute('data-theme');"), "light");
  EXPECT_TRUE(main_window_on_screen());
  g_host_ptr->light = false;
}

namespace {

// A stand-in tray host inside the test: owns the watcher's name and accepts
// every item.
void own_tray_host() {
  static const char* xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)XML";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
      nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
}

}  // namespace

// Without a tray host, closing only minimizes (the window is the only way
// back in); once a host takes the item, closing ends the window as usual.
TEST_F(Bridge, CloseMinimizesUntilATrayHostAppears) {
  std::atomic<int> missing{0};
  TrayActions actions;
  actions.host_missing = [&missing] { ++missing; };
  ASSERT_TRUE(build_tray(std::move(actions)));
  ASSERT_TRUE(spin_until([&] { return missing > 0; })) << "a falta do host não foi notada";
  EXPECT_FALSE(tray_host_present());

  const int before = g_host_ptr->destroyed;
  gtk_window_close(GTK_WINDOW(main_window_widget()));
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_NE(main_window_widget(), nullptr);
  EXPECT_EQ(g_host_ptr->destroyed, before);

  own_tray_host();
  ASSERT_TRUE(spin_until(tray_host_present)) << "o item não se registrou no host";
  gtk_window_close(GTK_WINDOW(main_window_widget()));
  ASSERT_TRUE(spin_until([] { return main_window_widget() == nullptr; }));
  EXPECT_EQ(g_host_ptr->destroyed, before + 1);
}

// A click (which may open a dialog) takes the hovered element's tooltip away.
TEST_F(Bridge, ClickDropsTheTooltip) {
  GtkWidget* view = GTK_WIDGET(main_web_view());
  gtk_widget_set_tooltip_text(view, "Abrir no navegador");
  ASSERT_TRUE(gtk_widget_get_has_tooltip(view));
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  press->button.button = 1;
  press->button.x = 10;
  press->button.y = 10;
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(view, press);
  gdk_event_free(press);
  EXPECT_FALSE(gtk_widget_get_has_tooltip(view));
}

TEST_F(Bridge, ViewMadeBeforeTheWindowWaitsForItAndGetsTheStoredTheme) {
  gtk_widget_destroy(main_window_widget());
  ASSERT_EQ(main_window_widget(), nullptr);

  // The page is asked for before the window exists; the request waits.
  prepare_main_view();
  ASSERT_TRUE(spin_until([] { return held_page_requests() > 0; }));
  EXPECT_EQ(main_web_view(), nullptr);

  // The theme stored by then is the one the page finds.
  g_host_ptr->light = true;
  show_main_window();
  EXPECT_EQ(held_page_requests(), 0u);
  ASSERT_TRUE(spin_until(page_loaded));
  EXPECT_EQ(run_js("return window.__QOX_THEME__;"), "light");
  EXPECT_EQ(run_js("return document.documentElement.getAttribute('data-theme');"), "light");
  EXPECT_EQ(run_js("return await window.__QOX__.invoke('echo', {a: 1});"), json({{"a", 1}}));
  EXPECT_TRUE(main_window_on_screen());
  g_host_ptr->light = false;
}

namespace {

// The tooltip GTK shows for the view, when one is on screen: its text.
std::optional<std::string> shown_tooltip() {
  std::optional<std::string> text;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    if (std::string(G_OBJECT_TYPE_NAME(w)) != "GtkTooltipWindow" || !gtk_widget_get_mapped(w)) continue;
    std::string found;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* x) {
      if (GTK_IS_LABEL(x) && gtk_widget_get_visible(x)) found += gtk_label_get_text(GTK_LABEL(x));
      if (GTK_IS_CONTAINER(x)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(x));
        for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    };
    walk(w);
    text = found;
  }
  g_list_free(tops);
  return text;
}

// Real input through the X server's test extension, as a person's pointer gives it.
Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Moves the pointer to the middle of the page element `selector`.
void point_at(const std::string& selector, int nudge = 0) {
  const json r = run_js("const b = document.querySelector(" + json(selector).dump() +
                        ").getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_web_view())), &ox, &oy);
  XTestFakeMotionEvent(x_display(), -1, ox + static_cast<int>(r[0].get<double>()) + nudge,
                       oy + static_cast<int>(r[1].get<double>()), 0);
  XFlush(x_display());
}

void click() {
  XTestFakeButtonEvent(x_display(), 1, 1, 0);
  XTestFakeButtonEvent(x_display(), 1, 0, 0);
  XFlush(x_display());
}

// Spins the main loop for a while; true when a tooltip showed meanwhile.
std::optional<std::string> tooltip_within(std::chrono::milliseconds span) {
  std::optional<std::string> seen;
  spin_until([&] {
    if (auto t = shown_tooltip()) seen = t;
    return seen.has_value();
  }, span);
  return seen;
}

}  // namespace

// A dialog opened under a hovered button (by a click, or by a menu and the
// keyboard) shows no tooltip while it is open, however the pointer rests or
// moves over it; once it closes, tooltips come back.
TEST_F(Bridge, NoTooltipShowsWhileADialogIsOpen) {
  ASSERT_TRUE(spin_until([] { return run_js("return typeof viewsReady !== 'undefined' && viewsReady;") == json(true); }));
  gtk_window_present(GTK_WINDOW(main_window_widget()));
  run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close();");

  // Resting on the button, its tooltip shows.
  point_at("#newChat");
  auto first = tooltip_within(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value()) << "the hovered button's tooltip never showed";
  EXPECT_EQ(*first, "Conversas: começar um chat e encontrar os que já existem");

  // The click opens the conversations dialog under the resting pointer.
  click();
  ASSERT_TRUE(spin_until([] { return run_js("return !!document.querySelector('dialog.convo[open]');") == json(true); }));
  EXPECT_EQ(tooltip_within(std::chrono::milliseconds(1500)), std::nullopt);
  // The pointer moves a little over the dialog, and rests there.
  point_at("#newChat", 3);
  EXPECT_EQ(tooltip_within(std::chrono::milliseconds(1500)), std::nullopt);
  // Over an element of the dialog that has a tooltip of its own: still none.
  point_at("dialog.convo[open] .set-close");
  EXPECT_EQ(tooltip_within(std::chrono::milliseconds(1500)), std::nullopt);

  // Closed, the page's tooltips work again.
  run_js("document.querySelector('dialog.convo[open]').close();");
  ASSERT_TRUE(spin_until([] { return run_js("return !!document.querySelector('dialog[open]');") == json(false); }));
  // A person's pointer moves on: the window learns the new element's tooltip, then shows it.
  point_at("#openLimits");
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  point_at("#openLimits", 1);
  auto again = tooltip_within(std::chrono::seconds(10));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "Limites dos assistentes");

  // A dialog opened from the keyboard under the hovered button: none either.
  run_js("document.getElementById('openSettings').focus();");
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), XK_Return), 1, 0);
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), XK_Return), 0, 0);
  XFlush(x_display());
  ASSERT_TRUE(spin_until([] { return run_js("return document.getElementById('settings').open;") == json(true); }));
  point_at("#openLimits", 2);
  EXPECT_EQ(tooltip_within(std::chrono::milliseconds(1500)), std::nullopt);
  run_js("document.getElementById('settings').close();");
}

// A process row's line in the real window, as in the browser: the first port
// and the program stay in view at every width, and the script from 980 px
// on; the start of the command gives way first (its ellipsis seen), then the
// other ports, the end of the arguments shows, and the whole line is on hover.
TEST_F(Bridge, ProcessRowsKeepTheScriptAndTheArgumentsEndAtEveryWidth) {
  ASSERT_TRUE(spin_until([] { return run_js("return typeof state !== 'undefined' && !!state;") == json(true); }));
  run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close();");
  const std::string deep = "/home/ana/projetos/clientes-antigos/loja-node-admin/";
  struct Row {
    std::string command, program, script;
    int ports;
  };
  // [command, the program and the script the row must show, how many ports]
  const std::vector<Row> table = {
      {deep + "node_modules/.bin/vite --porta 3001", "", "vite", 1},
      {deep + "node_modules/.bin/tsx-watch-servidor --porta 3002", "", "tsx-watch-servidor", 1},
      {"python3 -m http.server --bind 127.0.0.1 8000", "python3", "http.server", 1},
      {"python3 -m http.server --bind 127.0.0.1 8001", "python3", "http.server", 1},
      {"python3 " + deep + "scripts/listeners.py 19000 45", "python3", "listeners.py", 1},
      {"python3 " + deep + "scripts/listeners.py 19001 46", "python3", "listeners.py", 1},
      {"node " + deep + "server.js 18416", "node", "server.js", 1},
      {"node " + deep + "server.js 18417", "node", "server.js", 5},
  };
  json entries = json::array();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const int port = 3001 + static_cast<int>(i);
    json ports = json::array();
    for (int k = 0; k < table[i].ports; ++k) ports.push_back(port + 100 * k);
    entries.push_back({{"root", i + 1},       {"pid", i + 1},         {"name", "bin"},      {"category", "dev"},
                       {"ports", ports},      {"project", "bin"},     {"cmd", ""},          {"tag", nullptr},
                       {"service", nullptr},  {"command", table[i].command},                {"cwd", "/home/ana/projetos/bin"},
                       {"started", 1000},     {"mem_mb", 100},        {"uptime", 90},       {"procs", 1},
                       {"protected", false}});
  }
  for (const int width : {800, 980, 1366}) {
    SCOPED_TRACE(width);
    gtk_window_resize(GTK_WINDOW(main_window_widget()), width, 700);
    ASSERT_TRUE(spin_until([&] { return run_js("return window.innerWidth;") == json(width); }));
    emit_to_page("processes", {{"entries", entries}, {"rev", run_js("return state.rev;")}});
    ASSERT_TRUE(spin_until([&] {
      return run_js("return document.querySelectorAll('#items .item .it-sub').length;") == json(table.size());
    }));
    // Let the line's layout settle after the rows were drawn.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    const json rows = run_js(R"JS(
      return [...document.querySelectorAll('#items .item .it-sub')].map((sub) => {
        const box = sub.getBoundingClientRect();
        const whole = (el) => {
          if (!el) return false;
          const r = el.getBoundingClientRect();
          return el.scrollWidth <= el.clientWidth + 0.5 && r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        };
        const args = sub.querySelector('.sub-args');
        // The last character before the closing direction mark.
        const text = args && args.firstChild;
        const range = document.createRange();
        if (text) { range.setStart(text, text.length - 2); range.setEnd(text, text.length - 1); }
        const last = text ? range.getBoundingClientRect() : null;
        const room = args ? args.getBoundingClientRect() : null;
        const head = sub.querySelector('.sub-head');
        const prog = sub.querySelector('.sub-prog');
        return {
          title: sub.title, text: sub.textContent.replace(/\u200e/g, ''),
          portShown: whole(sub.querySelector('.sub-port')),
          program: prog ? prog.textContent : '',
          programShown: !prog || whole(prog),
          script: sub.querySelector('.sub-script') ? sub.querySelector('.sub-script').textContent : null,
          scriptShown: whole(sub.querySelector('.sub-script')),
          args: args ? args.textContent.replace(/\u200e/g, '') : null,
          endShown: !!last && last.left >= room.left - 0.5 && last.right <= room.right + 0.5 && room.right <= box.right + 0.5,
          headCut: !!head && head.scrollWidth > head.clientWidth,
          headSeen: !head || head.getBoundingClientRect().width >= 4,
        };
      });
    )JS");
    ASSERT_EQ(rows.size(), table.size()) << rows.dump();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const json& r = rows[i];
      std::string ports;
      for (int k = 0; k < table[i].ports; ++k) ports += ":" + std::to_string(3001 + static_cast<int>(i) + 100 * k) + " ";
      const std::string full = ports + "· " + table[i].command;
      SCOPED_TRACE(full);
      EXPECT_EQ(r["text"], full);
      EXPECT_EQ(r["title"], full);
      EXPECT_EQ(r["portShown"], true) << r.dump();
      EXPECT_EQ(r["program"], table[i].program);
      EXPECT_EQ(r["programShown"], true) << r.dump();
      EXPECT_EQ(r["script"], table[i].script);
      // At the narrowest window the first port, the program and the head's
      // ellipsis are what is sure to hold; the other ports give way before
      // the script and the arguments' end.
      if (width > 800) {
        EXPECT_EQ(r["scriptShown"], true) << r.dump();
        EXPECT_EQ(r["endShown"], true) << r.dump();
      }
      EXPECT_TRUE(r["args"].is_string() && full.ends_with(r["args"].get<std::string>())) << r.dump();
      if (width <= 980) EXPECT_EQ(r["headCut"], true) << r.dump();
      // A head that gives way keeps room for its ellipsis.
      EXPECT_EQ(r["headSeen"], true) << r.dump();
    }
  }
  gtk_window_resize(GTK_WINDOW(main_window_widget()), 980, 680);
}

// Three dev servers drawn in the live view of a 980x680 window, once the
// page is quiet (the new rows' light, the live dot's ping and the start's
// toast over); `snapshot(mb)` is the same machine with the first server at mb.
static void draw_three_servers(std::function<json(double)>* snapshot) {
  ASSERT_TRUE(spin_until([] { return run_js("return typeof state !== 'undefined' && !!state;") == json(true); }));
  run_js("for (const d of document.querySelectorAll('dialog[open]')) d.close();");
  gtk_window_resize(GTK_WINDOW(main_window_widget()), 980, 680);
  ASSERT_TRUE(spin_until([] { return run_js("return window.innerWidth;") == json(980); }));
  run_js("document.activeElement && document.activeElement.blur();");
  *snapshot = [](double grown) {
    json entries = json::array();
    for (int i = 0; i < 3; ++i) {
      entries.push_back({{"root", 500 + i},   {"pid", 500 + i},    {"name", "node"},     {"category", "dev"},
                         {"ports", {4100 + i}}, {"project", "app"}, {"cmd", "node server.js"}, {"tag", nullptr},
                         {"service", nullptr},  {"command", "node server.js"},             {"cwd", "/home/ana/app"},
                         {"started", 1000},     {"mem_mb", i == 0 ? grown : 100.0},        {"uptime", 90},
                         {"procs", 1},          {"protected", false}});
    }
    return json{{"entries", entries}, {"rev", run_js("return state.rev;")}, {"on_change", true}};
  };
  emit_to_page("processes", (*snapshot)(100));
  ASSERT_TRUE(spin_until([] {
    return run_js("return state.mode === 'live' && document.querySelectorAll('#items .item').length === 3 && "
                  "document.getElementById('sideFoot').textContent.includes('300 MB') && "
                  "!!document.querySelector('#pane [data-live=\"mem\"]') && "
                  "document.querySelector('#pane [data-live=\"mem\"]').textContent === '300 MB';") == json(true);
  }));
  // The new rows' light and the live dot's ping end first, and so does the
  // note of a command this host does not know (the start's own scan).
  spin_until([] { return false; }, std::chrono::milliseconds(2500));
  ASSERT_TRUE(spin_until([] { return run_js("return !document.getElementById('toast').classList.contains('show');") == json(true); }));
  spin_until([] { return false; }, std::chrono::milliseconds(600));
}

// Whether the sum under the list and the pane's "Memória deles" both read
// `mb` MB.
static bool both_figures_read(int mb) {
  const std::string text = std::to_string(mb) + " MB";
  return run_js("return document.getElementById('sideFoot').textContent.includes('" + text + "') && "
                "document.querySelector('#pane [data-live=\"mem\"]').textContent === '" + text + "';") == json(true);
}

// `snap` with a short web server of its own (its pid and port by `n`) as
// one more row, a new one for each `n`.
static json with_short_server(json snap, int n) {
  json extra = snap["entries"][2];
  extra["root"] = extra["pid"] = 900 + n;
  extra["ports"] = {8123 + n};
  extra["cmd"] = extra["command"] = "python3 -m http.server " + std::to_string(8123 + n);
  snap["entries"].push_back(extra);
  return snap;
}

// The boxes the display redraws, as XDamage reports them for the whole
// screen; closed with the test, however it ends.
class Redraws {
 public:
  Redraws() : dpy_(XOpenDisplay(nullptr)) {
    int error = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &event_, &error)) return;
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
    XSync(dpy_, 0);
  }
  Redraws(const Redraws&) = delete;
  Redraws& operator=(const Redraws&) = delete;
  ~Redraws() {
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool watching() const { return damage_ != 0; }
  // Hands each box reported since the last call to `each`.
  template <class F>
  void drain(F&& each) {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == event_ + XDamageNotify) each(reinterpret_cast<XDamageNotifyEvent*>(&e)->area);
    }
  }

 private:
  Display* dpy_;
  int event_ = 0;
  Damage damage_ = 0;
};

// How many times WebKit's frame clock (its "VBlankMonitor" thread, in this
// process as in the program's window) went to sleep: once per tick while it
// runs, once when it stops.
static long frame_clock_ticks() {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "VBlankMonitor") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// A busy machine's servers grow a little every second: the sum under the list
// and the figure at the top of the pane change, and nothing else. The window
// repaints those two figures, not the whole of both columns between them.
TEST_F(Bridge, AChangeOfTwoFiguresRepaintsTheFiguresNotTheColumnsBetweenThem) {
  std::function<json(double)> snapshot;
  ASSERT_NO_FATAL_FAILURE(draw_three_servers(&snapshot));

  Redraws redraws;
  ASSERT_TRUE(redraws.watching());
  const auto drain = [&](std::vector<XRectangle>* into) {
    redraws.drain([&](const XRectangle& r) {
      if (into) into->push_back(r);
    });
  };
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  drain(nullptr);

  // On a loaded machine WebKit may hold a frame back and draw the pane's
  // figure with the list's, as one box spanning both: a repaint that stays
  // whole every time fails, one merged by the load is measured again.
  const long window_area = 980L * 680L;
  long biggest = 0;
  std::string seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int mb = 301 + attempt;
    std::vector<XRectangle> rects;
    emit_to_page("processes", snapshot(mb + 0.2 - 200));
    ASSERT_TRUE(spin_until([mb] { return both_figures_read(mb); }));
    spin_until([&] { drain(&rects); return false; }, std::chrono::milliseconds(800));
    drain(&rects);
    EXPECT_FALSE(rects.empty()) << "nothing was drawn";
    biggest = 0;
    seen += "| ";
    for (const auto& r : rects) {
      biggest = std::max(biggest, long(r.width) * long(r.height));
      seen += std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
              std::to_string(r.y) + " ";
    }
    // Each figure and the box it sits in; a whole column is a third of the
    // window or more.
    if (biggest < window_area / 16) break;
  }
  EXPECT_LT(biggest, window_area / 16) << seen;
}

// A figure that changes once a second (a server's memory, under the list and
// in the pane) is drawn and nothing more: the frame clock stays at rest, not
// ticking for some 400 ms after each change as it does for an animation
// frame or for words changed inside their text node.
TEST_F(Bridge, AChangedFigureLeavesTheFrameClockAtRest) {
  std::function<json(double)> snapshot;
  ASSERT_NO_FATAL_FAILURE(draw_three_servers(&snapshot));
  std::string counts;
  long most = 0;
  for (int mb = 301; mb <= 303; ++mb) {
    const long before = frame_clock_ticks();
    emit_to_page("processes", snapshot(mb + 0.2 - 200));
    ASSERT_TRUE(spin_until([mb] { return both_figures_read(mb); }));
    spin_until([] { return false; }, std::chrono::milliseconds(800));
    const long ticks = frame_clock_ticks() - before;
    most = std::max(most, ticks);
    counts += std::to_string(ticks) + " ";
  }
  // Running, the clock ticks 60 times a second.
  EXPECT_LT(most, 6) << "ticks of the frame clock after each change: " << counts;
}

// A busy machine's short servers: one comes, is drawn, and goes a second or
// two later, again and again. Its row is drawn and lit, the live dot pings
// and the figures change, and that is all: the frame clock stays at rest as
// for a changed figure, not ticking through the light and the ping, nor for
// the row's icons.
TEST_F(Bridge, AServerThatComesAndGoesLeavesTheFrameClockAtRest) {
  std::function<json(double)> snapshot;
  ASSERT_NO_FATAL_FAILURE(draw_three_servers(&snapshot));
  const json three = snapshot(100);
  std::string counts;
  long most = 0;
  for (int round = 0; round < 2; ++round) {
    for (const bool comes : {true, false}) {
      const long before = frame_clock_ticks();
      // Each round's server is a new one, lit as new.
      emit_to_page("processes", comes ? with_short_server(three, round) : three);
      const json rows = comes ? 4 : 3;
      ASSERT_TRUE(spin_until([&] { return run_js("return document.querySelectorAll('#items .item').length;") == rows; }));
      ASSERT_TRUE(spin_until([&] { return run_js("return !!document.querySelector('#items .item.new');") == json(comes); }));
      // Past the row's light and the dot's ping.
      spin_until([] { return false; }, std::chrono::milliseconds(2500));
      const long ticks = frame_clock_ticks() - before;
      most = std::max(most, ticks);
      counts += std::to_string(ticks) + " ";
    }
  }
  EXPECT_LT(most, 6) << "ticks of the frame clock after each change: " << counts;
}

// A busy machine a second apart: each snapshot brings a short server's row
// or takes it away, and a server's memory grows. The window draws the list
// with the snapshot, the pane's figures just after, and the live dot's ping
// in one more step before the next snapshot; every other repaint is a wake
// of the page, the window and the display server each second.
TEST_F(Bridge, ASnapshotEverySecondCostsTheWindowThreeRepaints) {
  std::function<json(double)> snapshot;
  ASSERT_NO_FATAL_FAILURE(draw_three_servers(&snapshot));
  const auto at = [&](int round) {
    json snap = snapshot(101 + round);
    if (round % 2 == 0) {
      snap = with_short_server(std::move(snap), round);
      snap["entries"].back()["mem_mb"] = 20;
    }
    return snap;
  };

  Redraws redraws;
  ASSERT_TRUE(redraws.watching());
  // When each drawing reached the display: its boxes come together, the
  // next drawing at least a frame later.
  std::vector<std::chrono::steady_clock::time_point> drawn;
  const auto drain = [&](bool keep) {
    redraws.drain([&](const XRectangle&) {
      if (!keep) return;
      const auto now = std::chrono::steady_clock::now();
      if (drawn.empty() || now - drawn.back() > std::chrono::milliseconds(20)) drawn.push_back(now);
    });
  };
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  drain(false);

  const int rounds = 6;
  std::string seen;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t before = drawn.size();
    emit_to_page("processes", at(round));
    const json rows = round % 2 == 0 ? 4 : 3;
    ASSERT_TRUE(spin_until([&] { return run_js("return document.querySelectorAll('#items .item').length;") == rows; }));
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    spin_until([&] { drain(true); return std::chrono::steady_clock::now() >= next; }, std::chrono::milliseconds(1500));
    drain(true);
    seen += std::to_string(drawn.size() - before) + " ";
  }
  EXPECT_LE(drawn.size(), std::size_t(3 * rounds)) << "repaints after each snapshot: " << seen;
}
