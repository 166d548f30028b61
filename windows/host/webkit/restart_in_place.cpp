/*
 * Starts the program again inside its own process and carries the crash record across.
 * RestartInPlace writes the state into an environment variable, ends the children, marks
 * descriptors to close and replaces the process image; the new image takes the variable back
 * through TakeRestartState. Encoding and decoding share one text form, and malformed text decodes
 * to nothing rather than to part of a state. Separately, ShowKeepsFailingNotice swaps the window's
 * content for a notice until the user presses Retry.
 */
#include "host/webkit/restart_in_place.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "host/webkit/shutdown_signals.h"

namespace pandrel::host::webkit {
namespace {

using runtime::CrashBackoff;
using Clock = RestartState::Clock;

// Set only by the program for itself when it starts again in place.
constexpr char kRestartVariable[] = "PANDREL_RESTARTED_AFTER_CRASHES";

// A whole decimal number, nothing before or after it, that fits.
bool ParseWhole(std::string_view text, long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first foreign character, so "12x" is refused by the end check; it
  // takes a minus sign but no plus or leading space.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // Each argument ends in a NUL, so empty ones are kept.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The executable's own path, so that the process keeps its name ("exe" after /proc/self/exe).
std::string OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

// The new image knows nothing of this one's children (WebKit's network process): they are ended
// and reaped here rather than left as zombies.
void ReapChildren() {
  std::error_code ignored;
  // The kernel lists children under the thread that started them, so the file of each thread is
  // read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Libraries open descriptors without close-on-exec (/dev/urandom); only the standard three go on.
void CloseOnExecFromThree() {
  // Marks the descriptors but leaves them open, so they still work until the exec. The loop below
  // is for kernels that lack the call or the flag.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ignored;
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    long long fd = -1;
    if (ParseWhole(entry.path().filename().string(), fd) && fd > 2)
      open.push_back(static_cast<int>(fd));
  }
  for (const int fd : open) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

struct Notice {
  GtkWindow* window;
  GtkWidget* content;  // a reference held while the notice stands in for it
  std::function<void()> retry;
  ~Notice() {
    if (content) g_object_unref(content);
  }
};

void OnRetry(GtkButton*, Notice* notice) {
  GtkWindow* window = notice->window;
  // Emptied so that ~Notice does not drop the reference a second time.
  GtkWidget* content = std::exchange(notice->content, nullptr);
  const std::function<void()> retry = std::move(notice->retry);
  gtk_widget_destroy(gtk_bin_get_child(GTK_BIN(window)));  // the notice; `notice` goes with it
  if (content) {
    gtk_container_add(GTK_CONTAINER(window), content);
    g_object_unref(content);
  }
  // Called last, when the window holds its former content again; it is a local because `notice`
  // may be gone.
  retry();
}

}  // namespace

// The form is the delay in milliseconds, or -1 for none, a bar, then each crash in nanoseconds
// with a comma after it. A delay of 1.5 s and crashes at 5 s and 7 s give
// "1500|5000000000,7000000000,"; no delay and no crashes give "-1|".
std::string EncodeRestartState(const RestartState& state) {
  std::string text =
      std::to_string(
          state.delay ? std::chrono::duration_cast<std::chrono::milliseconds>(*state.delay).count()
                      : -1) +
      "|";
  for (const auto crash : state.crashes)
    text += std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(crash.time_since_epoch())
                    .count()) +
            ",";
  return text;
}

std::optional<RestartState> DecodeRestartState(std::string_view text, Clock::time_point now) {
  const size_t bar = text.find('|');
  long long delayMs = 0;
  if (bar == std::string_view::npos || !ParseWhole(text.substr(0, bar), delayMs))
    return std::nullopt;
  RestartState state;
  if (delayMs >= 0) {
    // Only -1 means no delay; other negative values and delays above kMaxDelay refuse the whole
    // text.
    if (delayMs > std::chrono::milliseconds(CrashBackoff::kMaxDelay).count()) return std::nullopt;
    state.delay = std::chrono::milliseconds(delayMs);
  } else if (delayMs != -1) {
    return std::nullopt;
  }
  // Each number needs its comma: "-1|5" is refused. A crash in the future or at least kWindow old
  // is left out without failing the rest.
  for (std::string_view rest = text.substr(bar + 1); !rest.empty();) {
    const size_t comma = rest.find(',');
    long long ns = 0;
    if (comma == std::string_view::npos || !ParseWhole(rest.substr(0, comma), ns))
      return std::nullopt;
    rest.remove_prefix(comma + 1);
    const Clock::time_point crash{
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))};
    // Compared without subtracting from the carried value, which may be anything.
    if (crash <= now && crash > now - CrashBackoff::kWindow) state.crashes.push_back(crash);
  }
  return state;
}

std::optional<RestartState> TakeRestartState() {
  const char* value = std::getenv(kRestartVariable);
  if (!value) return std::nullopt;
  // Copied first, since unsetenv may invalidate the pointer. With the variable gone, child
  // processes do not inherit it and a second call returns nothing.
  const std::string text(value);
  unsetenv(kRestartVariable);
  return DecodeRestartState(text, Clock::now());
}

void RestartInPlace(const RestartState& state) {
  setenv(kRestartVariable, EncodeRestartState(state).c_str(), 1);
  ReapChildren();
  const std::string exe = OwnExecutable();
  std::vector<std::string> args = OwnArguments();
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // An exec discards unwritten stdio buffers.
  std::fflush(nullptr);
  CloseOnExecFromThree();
  HoldShutdownSignals();  // a signal from here to the new image's start is handled there
  // execv returns only on failure, so reaching the next line means this path did not work.
  if (!exe.empty()) execv(exe.c_str(), argv.data());
  execv("/proc/self/exe", argv.data());  // the file was replaced or removed meanwhile
  std::fprintf(stderr, "pandrel: could not start again: %s\n", std::strerror(errno));
  _exit(1);
}

void ShowKeepsFailingNotice(GtkWindow* window, std::function<void()> retry) {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  if (content) {
    // Held before the removal, which could otherwise drop the last reference and destroy the
    // content.
    g_object_ref(content);
    gtk_container_remove(GTK_CONTAINER(window), content);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading),
                       "<span size=\"x-large\" weight=\"bold\">The application keeps failing to "
                       "start</span>");
  const std::string text = "Its page stopped " + std::to_string(CrashBackoff::kGiveUp) +
                           " times within a minute, so it is not started again by itself.";
  GtkWidget* body = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
  GtkWidget* button = gtk_button_new_with_mnemonic("_Retry");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  // The closure owns the Notice and deletes it with the button, so the held content is released
  // even if the window closes without a click.
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(OnRetry), new Notice{window, content, std::move(retry)},
      [](gpointer notice, GClosure*) { delete static_cast<Notice*>(notice); }, GConnectFlags{});
  for (GtkWidget* child : {heading, body, button})
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(button);
}

}  // namespace pandrel::host::webkit
