// The start-up benchmark's reference: a bare WebKitGTK window of Pandrel's size loading one page,
// and nothing else. The page reports its first paint through the script message handler
// "firstPaint"; the text goes to standard output as it stands.
// bare_webview URI
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // WebKitJavascriptResult, as 4.1 has it
static void Print(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                  gpointer data) {
  (void)content;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  fflush(stdout);
  g_free(text);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_webview URI\n");
    return 2;
  }
  gtk_init(NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  // Memory-only storage and the smallest cache, as Pandrel's view has them.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::firstPaint", G_CALLBACK(Print), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
