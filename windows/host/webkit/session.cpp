#include "host/webkit/session.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "host/runtime/react_runtime.h"
#include "host/webkit/closing.h"
#include "host/webkit/crash_recovery.h"
#include "host/webkit/development.h"
#include "host/webkit/launch_failure.h"
#include "host/webkit/message_routing.h"
#include "host/webkit/page_server.h"
#include "host/webkit/page_view.h"
#include "host/webkit/restart_in_place.h"

namespace pandrel::host::webkit {
namespace {

using Clock = CrashRecovery::Clock;

// Puts the parts together: the view shows the pages, the router passes the page's messages on,
// crash recovery says when to start again, and closing ends it all.
class Session {
 public:
  Session(const SessionConfig& config, GtkWidget* window)
      : config_(config), window_(window), server_(config.bundleRoot, config.bundleFile) {}

  void Run() {
    view_.emplace(window_, server_,
                  PageView::Callbacks{[this](std::string_view message) { router_.Route(message); },
                                      [this](CrashRecovery::End end) {
                                        closing_->SetCloseQuestion("");
                                        if (!closing_->Ending())
                                          crash_.OnPageEnded(end, router_.ExpectingReload());
                                      },
                                      [this](std::string question) {
                                        closing_->SetCloseQuestion(std::move(question));
                                      }});
    runtime_.emplace(
        view_->Page(),
        runtime::ReactRuntime::Config{config_.providers, config_.component, server_.BundleUrl()},
        runtime::ReactRuntime::Callbacks{
            [this](const std::string& prelude) {
              router_.ForgetReload();
              closing_->SetCloseQuestion("");
              view_->LoadApplication(prelude);
            },
            [this](const runtime::ReactRuntime::BundleFailure& failure) {
              view_->ShowBundleError(server_.BundlePath(),
                                     failure.loaded ? failure.error : server_.BundleReadError());
            }});
    closing_.emplace(window_, view_->View(), [this] { runtime_->Stop(); });
    if (config_.development) {
      view_->ReloadBy([this] { crash_.StartOver(); });
      development_.emplace(view_->View(), Development::Callbacks{[this] { crash_.StartOver(); },
                                                                 [this] { closing_->End(); }});
    }
    // WebKit cannot go on: the instance is released as for any way out, and the program starts
    // again in this same process.
    LaunchFailureGuard launchGuard([this] {
      const RestartState state = crash_.OnLaunchFailure();
      runtime_->Stop();
      RestartInPlace(state);
    });
    crash_.Start(TakeRestartState());
    gtk_widget_show_all(window_);
    closing_->Run();
    TearDown();
  }

 private:
  void StartAfter(Clock::duration delay) {
    if (delay <= Clock::duration::zero()) {
      runtime_->StartInstance();
      return;
    }
    // A later start replaces a pending one; the session's end cancels it.
    if (startTimer_) g_source_remove(startTimer_);
    startTimer_ = g_timeout_add(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Session*>(data);
          self->startTimer_ = 0;
          self->runtime_->StartInstance();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void ShowCrashPage() { view_->ShowCrashPage(router_.ExpectReload()); }

  // No web process is started until the user asks.
  void ShowKeepsFailing() {
    router_.ForgetReload();
    ShowKeepsFailingNotice(GTK_WINDOW(window_), [this] { crash_.StartOver(); });
  }

  // Nothing reaches the page any more, the instance and its modules are released, then the view,
  // and the signals are handled until the very end.
  void TearDown() {
    runtime_->Stop();
    view_->Detach();
    if (startTimer_) g_source_remove(std::exchange(startTimer_, 0));
    development_.reset();
    runtime_.reset();
    view_.reset();
    closing_.reset();
  }

  const SessionConfig& config_;
  GtkWidget* window_;
  PageServer server_;
  std::optional<PageView> view_;
  MessageRouter router_{[this] { crash_.StartOver(); },
                        [this](std::string_view message) { runtime_->OnMessage(message); }};
  CrashRecovery crash_{{[this] { runtime_->ReleaseInstance(); },
                        [this](Clock::duration delay) { StartAfter(delay); },
                        [this] { ShowCrashPage(); }, [this] { ShowKeepsFailing(); }}};
  std::optional<runtime::ReactRuntime> runtime_;
  std::optional<Closing> closing_;
  std::optional<Development> development_;
  guint startTimer_ = 0;
};

}  // namespace

void RunSession(const SessionConfig& config, GtkWidget* window) { Session(config, window).Run(); }

}  // namespace pandrel::host::webkit
