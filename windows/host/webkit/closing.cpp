#include "host/webkit/closing.h"

#include <gtk/gtk.h>

#include "host/webkit/close_question.h"

namespace pandrel::host::webkit {

Closing::Closing(GtkWidget* window, WebKitWebView* view, std::function<void()> stop)
    : window_(window),
      view_(view),
      stop_(std::move(stop)),
      loop_(g_main_loop_new(nullptr, FALSE)),
      cancellable_(g_cancellable_new()),
      signals_([this] { End(); }) {
  g_signal_connect(view_, "close",
                   G_CALLBACK(+[](WebKitWebView*, Closing* self) { self->OnPageClose(); }), this);
  g_signal_connect(
      view_, "script-dialog",
      G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, Closing* self) -> gboolean {
        return self->OnScriptDialog(dialog);
      }),
      this);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, Closing* self) -> gboolean {
                     if (self->closeQuestion_.empty())
                       self->AskPageToClose();
                     else
                       self->AskCloseQuestion();
                     return TRUE;  // the page or the person decides
                   }),
                   this);
  // Destroyed by someone else: everything ends as on a close.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, Closing* self) { self->End(); }),
                   this);
}

Closing::~Closing() {
  if (closeTimer_) g_source_remove(closeTimer_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_main_loop_unref(loop_);
}

void Closing::Run() { g_main_loop_run(loop_); }

bool Closing::OnScriptDialog(WebKitScriptDialog* dialog) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return false;  // WebKit shows it
  // The page answers the close by asking the user: the close waits for the user, however long.
  pageAskedAboutClose_ = true;
  AskBeforeClosing(GTK_WINDOW(window_), dialog, [this](bool quit) {
    quitAnswered_ = quit;
    if (quit) return;
    ++unheardKeepRunning_;
    AfterThePage([](Closing* self) { --self->unheardKeepRunning_; });
  });
  return true;
}

void Closing::OnPageClose() {
  // WebKit gives the page 50 ms to answer a close and closes when it is slower (a busy page, a
  // loaded machine): such a close is not the page's once the person said keep running, nor when
  // the page, late, asks after all; then the person's answer decides.
  if (unheardKeepRunning_ > 0) return;
  if (closeTimer_ && !pageAskedAboutClose_) {
    AfterThePage([](Closing* self) {
      if (!self->pageAskedAboutClose_ || self->quitAnswered_) self->End();
    });
    return;
  }
  End();
}

void Closing::AfterThePage(void (*then)(Closing*)) {
  // The page finishes what it is doing (a before-unload question too) before it runs a script
  // sent later.
  struct Call {
    Closing* self;
    void (*then)(Closing*);
  };
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, cancellable_,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        auto* call = static_cast<Call*>(data);
        if (!cancelled) call->then(call->self);
        delete call;
      },
      new Call{this, then});
}

void Closing::AskPageToClose() {
  if (ending_) return;
  pageAskedAboutClose_ = false;
  quitAnswered_ = false;
  webkit_web_view_try_close(view_);
  // A page that neither lets the window close nor asks the user is not answering; asking again
  // does not give it more time.
  if (closeTimer_) return;
  closeTimer_ = g_timeout_add(
      static_cast<guint>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kCloseAnswer).count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Closing*>(data);
        self->closeTimer_ = 0;
        if (!self->pageAskedAboutClose_) self->End();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Closing::AskCloseQuestion() {
  if (ending_ || askingCloseQuestion_) return;
  askingCloseQuestion_ = true;
  AskBeforeClosing(GTK_WINDOW(window_), closeQuestion_, [this](bool quit) {
    askingCloseQuestion_ = false;
    if (quit) End();
  });
}

void Closing::End() {
  if (ending_) return;
  ending_ = true;
  // A piece of work that never ends must not keep the program from ending.
  signals_.StartGrace();
  stop_();
  gtk_widget_hide(window_);
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node; node = node->next)
    if (GTK_IS_DIALOG(node->data) && GTK_WIDGET(node->data) != window_)
      gtk_dialog_response(GTK_DIALOG(node->data), GTK_RESPONSE_DELETE_EVENT);
  g_list_free(windows);
  g_main_loop_quit(loop_);
}

}  // namespace pandrel::host::webkit
