/* The reference of ./bench.sh startup: a minimal WebKitGTK program that
 * loads one static page from a file (written next to the ready file), whose
 * script reports ready through a script message handler; the handler appends
 * "ready" to the file given as argv[1]. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* ready_path;

static void on_ready(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer d) {
  FILE* f = fopen(ready_path, "a");
  if (f) {
    fputs("ready\n", f);
    fclose(f);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ready_path = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* dir = g_path_get_dirname(ready_path);
  gchar* page = g_build_filename(dir, "page.html", NULL);
  const char* html =
      "<!doctype html><html><head><meta charset=utf-8><title>ref</title></head>"
      "<body><h1>Página estática</h1><p>Referência.</p>"
      "<script>window.webkit.messageHandlers.ready.postMessage('ready');</script>"
      "</body></html>";
  if (!g_file_set_contents(page, html, -1, NULL)) return 1;
  gchar* uri = g_filename_to_uri(page, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_free(page);
  g_free(dir);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
