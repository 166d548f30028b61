// How the session ends, once, whichever way comes first: the close button asks the page
// (beforeunload) and the window closes when the page agrees, or when it neither agrees nor asks
// the user within kCloseAnswer (a hung page); the page closing itself, the window destroyed by
// someone else, and SIGTERM, SIGINT or SIGHUP end it without asking. Runs on: the UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "host/webkit/shutdown_signals.h"

namespace pandrel::host::webkit {

class Closing {
 public:
  static constexpr std::chrono::seconds kCloseAnswer{3};

  // `stop`, the first thing done on every way out: nothing more reaches the page and the
  // application's modules are released.
  Closing(GtkWidget* window, WebKitWebView* view, std::function<void()> stop);
  ~Closing();
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

  // What the page wants asked before its window closes ("": nothing): the close button then asks
  // in the host's dialog without the page, which goes on running while the question is up (a
  // before-unload question stops it). A new page starts with none.
  void SetCloseQuestion(std::string question) { closeQuestion_ = std::move(question); }

  // Runs the main loop until the session has ended.
  void Run();
  bool Ending() const { return ending_; }
  // The way out all others take: `stop`, the window hidden, open dialogs answered "cancel", and
  // the main loop ends, all within ShutdownSignals::kGrace. Later calls do nothing.
  void End();

 private:
  void AskPageToClose();
  void AskCloseQuestion();
  // Every dialog the page opens comes here, the before-unload question among them; true: the host
  // shows it, false: WebKit does.
  bool OnScriptDialog(WebKitScriptDialog* dialog);
  void OnPageClose();
  // `then` once the page has caught up with what was sent to it before; never after ~Closing.
  void AfterThePage(void (*then)(Closing*));

  GtkWidget* const window_;
  WebKitWebView* const view_;
  const std::function<void()> stop_;
  GMainLoop* const loop_;
  bool ending_ = false;
  bool pageAskedAboutClose_ = false;
  bool quitAnswered_ = false;
  guint closeTimer_ = 0;
  int unheardKeepRunning_ = 0;
  std::string closeQuestion_;
  bool askingCloseQuestion_ = false;  // "keep running" answers the page may not have had yet
  GCancellable* const cancellable_;
  ShutdownSignals signals_;  // last: no signal is handled before the rest is set up
};

}  // namespace pandrel::host::webkit
