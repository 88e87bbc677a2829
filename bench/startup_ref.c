/* The reference of ./bench.sh startup: a minimal WebKitGTK program that
 * loads one static page from a file (written next to the ready file), whose
 * script reports ready through a script message handler once its first frame
 * is painted, as qox-util's page does; the handler appends
 * "ready" to the file given as argv[1]. With QOX_TRACE_STARTUP set, as for
 * qox-util, it writes the same kind of timeline marks to stderr. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double trace_start = -1;

static void mark(const char* label) {
  if (trace_start < 0) return;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  fprintf(stderr, "%9.1f %s\n", t.tv_sec * 1e3 + t.tv_nsec / 1e6 - trace_start, label);
}

static void on_launch(WebKitWebContext* c, gpointer d) { mark("web process launching"); }

static void on_load(WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
  static const char* const names[] = {"page load started", "page load redirected", "page load committed",
                                      "page load finished"};
  mark(names[e]);
}

static const char* ready_path;

static void on_ready(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer d) {
  mark("ready message received");
  FILE* f = fopen(ready_path, "a");
  if (f) {
    fputs("ready\n", f);
    fclose(f);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ready_path = argv[1];
  const char* t = getenv("QOX_TRACE_STARTUP");
  if (t && *t) trace_start = atof(t) / 1e3;
  mark("main entered");
  gtk_init(&argc, &argv);
  mark("gtk_init done");
  g_signal_connect(webkit_web_context_get_default(), "initialize-web-extensions", G_CALLBACK(on_launch), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ref");
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
  mark("window: GTK window made");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  mark("window: web view made");
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* dir = g_path_get_dirname(ready_path);
  gchar* page = g_build_filename(dir, "page.html", NULL);
  const char* html =
      "<!doctype html><html><head><meta charset=utf-8><title>ref</title></head>"
      "<body><h1>Página estática</h1><p>Referência.</p>"
      "<script>requestAnimationFrame(() => setTimeout(() => "
      "window.webkit.messageHandlers.ready.postMessage('ready'), 0));</script>"
      "</body></html>";
  if (!g_file_set_contents(page, html, -1, NULL)) return 1;
  gchar* uri = g_filename_to_uri(page, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  mark("window: page load asked");
  g_free(uri);
  g_free(page);
  g_free(dir);
  gtk_widget_show_all(window);
  mark("window: shown");
  gtk_main();
  return 0;
}
