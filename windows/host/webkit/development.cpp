/*
 * Connects the terminal and the page during development: lines from standard input become
 * callbacks, and strings posted by the page become output lines. Input is read asynchronously on
 * the main loop, one line at a time, with OnLine asking for the next after handling the last. The
 * shared cancellable ends that chain when the object goes.
 */
#include "host/webkit/development.h"

#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/webkit/page_view.h"
#include "support/debug_log.h"

namespace pandrel::host::webkit {
namespace {

// The detail in the "script-message-received::" signal name below must stay the same as this name,
// or messages arrive without a handler.
constexpr char kHandler[] = "pandrelDev";
// A console line longer than this is cut; the terminal is for reading.
constexpr size_t kLineLimit = 16000;

// Only strings are printed, as one line each.
void PrintLine(WebKitJavascriptResult* result) {
  const std::optional<std::string> text = PostedString(result);
  if (!text) return;
  const std::string line = support::Printable(*text, kLineLimit);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is buffered in blocks, so without the flush a reader would see lines late.
  std::fflush(stdout);
}

}  // namespace

Development::Development(WebKitWebView* view, Callbacks callbacks)
    : callbacks_(std::move(callbacks)),
      content_(WEBKIT_USER_CONTENT_MANAGER(
          g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      cancellable_(g_cancellable_new()),
      input_(g_data_input_stream_new(g_unix_input_stream_new(STDIN_FILENO, FALSE))) {
  // The data stream holds its own reference to the base stream; dropping the creating one leaves
  // input_ as sole owner. The FALSE above keeps standard input open when the stream is freed.
  g_object_unref(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(input_)));
  g_signal_connect(content_, "script-message-received::pandrelDev",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  Development*) { PrintLine(result); }),
                   this);
  // Registered after the connect, so no message can arrive before there is a handler for it.
  webkit_user_content_manager_register_script_message_handler(content_, kHandler);
  ReadLine();
}

Development::~Development() {
  // A read still under way finishes later with G_IO_ERROR_CANCELLED, and its callback then returns
  // without using `self`.
  g_cancellable_cancel(cancellable_);
  webkit_user_content_manager_unregister_script_message_handler(content_, kHandler);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(input_);
  g_object_unref(cancellable_);
  g_object_unref(content_);
}

void Development::ReadLine() {
  g_data_input_stream_read_line_async(
      input_, G_PRIORITY_DEFAULT, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                          nullptr, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // self is gone
          g_error_free(error);
          return;
        }
        if (error) g_error_free(error);  // unreadable: as good as ended
        static_cast<Development*>(self)->OnLine(line);
        g_free(line);
      },
      this);
}

// Null stands for a read error as well as the end of input; no further read is started then. Lines
// other than "reload" are ignored.
void Development::OnLine(const char* line) {
  if (!line) {
    callbacks_.end();
    return;
  }
  if (std::strcmp(line, "reload") == 0) {
    PANDREL_DEBUG(support::kLogHost, "reload asked for on standard input");
    callbacks_.reload();
  }
  // Uses the object after callbacks_.reload(), so that callback must not destroy it.
  ReadLine();
}

}  // namespace pandrel::host::webkit
