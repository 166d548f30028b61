/*
 * Collects what the program sets through the react interfaces and runs one session with it. Build
 * initializes GTK before it makes the App, because the App's window member creates a widget in its
 * constructor. Start copies the settings, adds the component name and stays in RunSession until
 * the session ends, so settings changed after that copy do not reach the running session.
 */
#include "host/webkit/webkit_host.h"

#include <gtk/gtk.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/webkit/color_scheme.h"
#include "host/webkit/main_loop.h"
#include "host/webkit/session.h"
#include "support/task.h"

namespace pandrel::host::webkit {
namespace {

class Settings final : public react::IReactInstanceSettings {
 public:
  explicit Settings(bool developmentStart) : developmentStart_(developmentStart) {}
  void AppendPackageProvider(std::shared_ptr<react::IReactPackageProvider> provider) override {
    session.providers.push_back(std::move(provider));
  }
  void SetBundleRootPath(std::string root) override { session.bundleRoot = std::move(root); }
  void SetJavaScriptBundleFile(std::string file) override { session.bundleFile = std::move(file); }
  // The program as shipped has no development features (it takes no configuration that could
  // turn them on): switching one off is all it is asked, and switching one on is refused. Only
  // the development start has developer support (reloads on request, console lines on stdout).
  void SetUseFastRefresh(bool on) override { RefuseOn(on, "fast refresh"); }
  void SetUseDirectDebugger(bool on) override { RefuseOn(on, "a direct debugger"); }
  void SetUseDeveloperSupport(bool on) override {
    // Throws before the assignment, so a refused call leaves the setting as it was; switching off
    // passes in either kind of start.
    RefuseOn(on && !developmentStart_, "developer support");
    session.development = on;
  }

  SessionConfig session;

 private:
  const bool developmentStart_;
  static void RefuseOn(bool on, const char* feature) {
    if (on) throw std::invalid_argument(std::string("The WebKit host has no ") + feature + ".");
  }
};

class Host final : public react::IReactHost {
 public:
  explicit Host(bool developmentStart) : settings(developmentStart) {}
  react::IReactInstanceSettings& InstanceSettings() override { return settings; }
  Settings settings;
};

class Window final : public react::IAppWindow {
 public:
  Window() : widget(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    // GTK holds the first reference to a toplevel and drops it when the window is destroyed. This
    // second one keeps the pointer valid until the destructor, even if the window was destroyed
    // earlier.
    g_object_ref_sink(widget);
    gtk_widget_set_size_request(widget, kMinimumWidth, kMinimumHeight);
  }
  ~Window() override {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
  void SetTitle(std::string title) override {
    gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
  }
  void Resize(int32_t width, int32_t height) override {
    // The default size applies when the window is first shown; the resize also reaches one that is
    // already on screen.
    gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
    gtk_window_resize(GTK_WINDOW(widget), width, height);
  }
  void SetIcon(std::string iconPath) override {
    GError* error = nullptr;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(widget), iconPath.c_str(), &error)) {
      // Copied out first, since clearing the error frees its text.
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
  }
  GtkWidget* widget;
};

class ViewOptions final : public react::IReactViewOptions {
 public:
  void SetComponentName(std::string name) override { componentName = std::move(name); }
  std::string componentName;
};

class App final : public react::IReactNativeApp {
 public:
  explicit App(bool developmentStart) : host_(developmentStart) {}
  react::IReactHost& ReactHost() override { return host_; }
  react::IAppWindow& AppWindow() override { return window_; }
  react::IReactViewOptions& ViewOptions() override { return viewOptions_; }

  void Start() override {
    // Locals go in reverse order: the scope that makes this executor current ends before the
    // executor it points to. The config outlives the session, which keeps only a reference to it.
    MainLoopExecutor uiExecutor;
    support::ScopedCurrentExecutor current(&uiExecutor);
    SessionConfig config = host_.settings.session;
    config.component = viewOptions_.componentName;
    DesktopColorScheme colorScheme;
    RunSession(config, window_.widget);
  }

 private:
  Host host_;
  Window window_;
  // The word class is needed here: the member function ViewOptions hides the type of the same
  // name.
  class ViewOptions viewOptions_;
};

}  // namespace

std::unique_ptr<react::IReactNativeApp> WebKitAppBuilder::Build() {
  // Unlike gtk_init, this check returns on failure instead of ending the process, so the caller
  // gets an exception.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  return std::make_unique<App>(developmentStart_);
}

}  // namespace pandrel::host::webkit
