/*
 * Passes ending signals on to the GLib main loop: the handler writes the signal's number into a
 * pipe, and a watch on the read end runs the callback there, outside signal context. The first
 * signal also arms an alarm, whose handler exits the process if the end takes too long. Until the
 * constructor installs these handlers, an early handler only remembers the latest signal, and the
 * constructor replays it. Pipe, counters and saved dispositions are process-wide, so only one
 * ShutdownSignals may exist at a time.
 */
#include "host/webkit/shutdown_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pandrel::host::webkit {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
std::atomic<int> g_early{0};  // an ending signal that came before ShutdownSignals
struct sigaction g_previous[std::size(kSignals)];
struct sigaction g_previousAlarm;

void WriteAll(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(2, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// Async-signal-safe only.
void OnSignal(int signal) {
  if (g_received.fetch_add(1) > 0) {
    // Ended by that very signal, as if no handler had been there.
    ::signal(signal, SIG_DFL);
    // A signal is blocked while its own handler runs, so without the unblock raise would leave it
    // pending and _exit would end the process with a plain status, 128 + 15 = 143 for SIGTERM.
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(signal);
    _exit(128 + signal);
  }
  alarm(static_cast<unsigned>(ShutdownSignals::kGrace.count()));
  const char byte = static_cast<char>(signal);
  const int saved = errno;
  [[maybe_unused]] const ssize_t ignored = write(g_pipe[1], &byte, 1);
  errno = saved;
}

void OnGraceOver(int) {
  static const char text[] = "pandrel: ending took longer than 2 s; exiting without waiting\n";
  WriteAll(text, sizeof text - 1);
  _exit(1);
}

void OnEarlySignal(int signal) { g_early = signal; }

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void CatchShutdownSignalsEarly() {
  struct sigaction action {};
  action.sa_handler = OnEarlySignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) sigaction(signal, &action, nullptr);
  const sigset_t set = EndingSignals();
  // The signal mask survives execv, so a held signal is delivered here; the handlers above must
  // already be in place.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void HoldShutdownSignals() {
  const sigset_t set = EndingSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  g_received = 0;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return;  // no pipe: the signals keep their defaults
  source_ = g_unix_fd_add(
      g_pipe[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer self) -> gboolean {
        char bytes[16];
        // Drained until the non-blocking read finds nothing, or the watch would fire again for the
        // same bytes.
        while (read(fd, bytes, sizeof bytes) > 0) {
        }
        static_cast<ShutdownSignals*>(self)->onSignal_();
        return G_SOURCE_CONTINUE;
      },
      this);
  struct sigaction action {};
  action.sa_handler = OnGraceOver;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &g_previousAlarm);
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  if (const int early = g_early.exchange(0)) OnSignal(early);
}

void ShutdownSignals::StartGrace() {
  if (source_ && g_received.load() == 0) alarm(static_cast<unsigned>(kGrace.count()));
}

ShutdownSignals::~ShutdownSignals() {
  if (!source_) return;
  // The handlers go before the pipe does, so OnSignal cannot write to a descriptor that is closed
  // or reused.
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  alarm(0);
  sigaction(SIGALRM, &g_previousAlarm, nullptr);
  g_source_remove(source_);
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace pandrel::host::webkit
