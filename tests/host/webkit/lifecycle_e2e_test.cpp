// The host's life in a real window: crashes and their back-off, the close button with and without
// a beforeunload handler, signals, and downloads saved through the save dialog.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bridge/module.h"
#include "bridge/promise.h"
#include "host/webkit/close_question.h"
#include "host/webkit/closing.h"
#include "host/webkit/restart_in_place.h"
#include "tests/host/webkit/e2e_support.h"

namespace pandrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// State shared by the Life modules and the test callbacks. The list is guarded by the mutex and
// the other members are atomic, so either side may touch them from its own thread.
struct LifeLog {
  std::mutex mutex;
  // One entry per constructed Life, oldest first, so the gaps between neighbours are the times
  // between starts.
  std::vector<Clock::time_point> created;
  std::atomic<int> destroyed{0};
  std::atomic<bool> ready{false};
  std::atomic<int> slowRelease{0};  // seconds each module takes to go

  // The log is process-wide and outlives a test, so it has to be cleared before an application
  // starts, or counts from the previous test leak into the next.
  void Reset() {
    std::lock_guard lock(mutex);
    created.clear();
    destroyed = 0;
    ready = false;
    slowRelease = 0;
  }
  // Takes the mutex itself, and std::mutex is not recursive: code that already holds the lock must
  // read `created` directly.
  size_t Created() {
    std::lock_guard lock(mutex);
    return created.size();
  }
};
LifeLog g_life;

// The native module the test pages talk to. Its construction and destruction are recorded in
// g_life, which is how the tests learn that a page was started or its modules were released.
class Life {
 public:
  static void RegisterMembers(react::ModuleRegistrar<Life>& r) {
    r.Method("instance", &Life::Instance);
    r.Method("kill", &Life::Kill);
    r.Method("ready", &Life::Ready);
  }
  Life() {
    std::lock_guard lock(g_life.mutex);
    // Pushing before reading the size, under one lock, makes the first instance number 1, the
    // second 2 and so on. The crash test's script decides by this number.
    g_life.created.push_back(Clock::now());
    number_ = static_cast<int64_t>(g_life.created.size());
  }
  ~Life() {
    // The sleep comes before the count, so `destroyed` covers finished releases only. A module
    // still stuck here is not counted.
    std::this_thread::sleep_for(std::chrono::seconds(g_life.slowRelease.load()));
    ++g_life.destroyed;
  }
  void Initialize(const std::shared_ptr<react::IReactContext>&) {}
  void Instance(react::ReactPromise<react::JSValue> promise) {
    promise.Resolve(react::JSValue{number_});
  }
  // The promise is left unsettled, since the page that would receive the answer is being killed.
  // SIGKILL cannot be caught, so the web process gets no chance to end in an orderly way.
  void Kill(react::ReactPromise<void>) {
    for (int pid : WebProcesses()) kill(pid, SIGKILL);
  }
  void Ready(react::ReactPromise<void> promise) {
    // Stays set until the next Reset, so a callback that polls it cannot miss it.
    g_life.ready = true;
    promise.Resolve();
  }

 private:
  int64_t number_ = 0;
};

// The name given here must match the property that Runnable's script reads from nativeModuleProxy.
std::vector<std::shared_ptr<react::IReactPackageProvider>> LifePackage() {
  return {Package({{"Life", react::MakeModuleProvider<Life>()}})};
}

// Wraps `body` in an async function, so it may use await, and declares L outside it as the module.
// The text is inserted as it is, without escaping.
std::string Runnable(const std::string& body) {
  return "const L = nativeModuleProxy.Life;\n"
         "__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', async () "
         "=> {\n" +
         body + "\n});\n";
}

// ready() comes after the listener is added, so a test that waits for it cannot close the page
// before the handler exists.
constexpr char kAsksBeforeUnload[] = R"JS(
  window.addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
  L.ready();
)JS";

// A real click in the page: WebKit asks beforeunload questions only of pages the user touched.
void ClickInPage(void* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  // The middle of the widget, in its own coordinates: a view of 800 by 600 is clicked at 400, 300.
  const int x = gtk_widget_get_allocated_width(widget) / 2,
            y = gtk_widget_get_allocated_height(widget) / 2;
  gdk_test_simulate_button(window, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
  // The release carries the button 1 mask because the modifier state of a release event still
  // shows the button as held.
  gdk_test_simulate_button(window, x, y, 1, GDK_BUTTON1_MASK, GDK_BUTTON_RELEASE);
}

// Keeps the main loop turning for at least `time` while the caller waits. The iteration does not
// block, so the deadline is checked again about every 5 ms, though a slow handler can overrun it.
void Pump(std::chrono::milliseconds time) {
  const auto until = Clock::now() + time;
  while (Clock::now() < until)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
}

GtkWindow* Toplevel(void* view) { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// googletest builds a new fixture for each test, so each gets its own folder as well as a cleared
// log.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { g_life.Reset(); }
  AppFolder folder;
};

TEST_F(Lifecycle, CrashesBackOffThenAnErrorPageWithReloadStartsAgain) {
  // Instances 1 to 3 kill their web process and the fourth reports ready. The fourth can come
  // about only through the Reload click below.
  folder.WriteBundle(Runnable(R"JS(
    const n = await L.instance();
    if (n <= 3) L.kill(); else L.ready();
  )JS"));
  std::string heading;
  size_t createdAtReload = 0;
  Clock::time_point errorPageSeen;
  ::testing::internal::CaptureStderr();
  const RunResult result = RunApp(folder, LifePackage(), 60s, [&](void* view) {
    // Checked first: once Reload has been clicked, the next line turns every later tick away until
    // the fourth instance is ready.
    if (g_life.ready) return true;
    if (createdAtReload) return false;
    // On a page without the button the expression gives an empty string instead of throwing, so
    // the callback simply polls again.
    if (EvaluateInPage(view, "document.getElementById('reload')?.textContent ?? ''") != "Reload")
      return false;
    // An empty heading doubles as the mark that the error page has not been seen yet, so the time
    // is taken once, at the first sighting.
    if (heading.empty()) {
      heading = EvaluateInPage(view, "document.querySelector('h1').textContent");
      errorPageSeen = Clock::now();
    }
    if (Clock::now() - errorPageSeen < 2500ms) return false;  // nothing starts by itself meanwhile
    // The wait above is longer than the one-second back-off, so an automatic fourth start would
    // already be in this count and break the expected 3.
    createdAtReload = g_life.Created();
    EvaluateInPage(view, "document.getElementById('reload').click(), 'clicked'");
    return false;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(heading, "The application keeps crashing");
  EXPECT_EQ(createdAtReload, 3u);
  // Held until the test ends, which is why the size is read from the vector and not through
  // Created().
  std::lock_guard lock(g_life.mutex);
  ASSERT_EQ(g_life.created.size(), 4u);
  // With starts at 0, 0.4 and 1.8 s, `first` is 0.4 s and `second` 1.4 s: the second is at least 1
  // s, and the first is below 1.4 - 0.5 = 0.9 s.
  const auto first = g_life.created[1] - g_life.created[0],
             second = g_life.created[2] - g_life.created[1];
  EXPECT_GE(second, 1s);             // the second crash waits a second
  EXPECT_LT(first, second - 500ms);  // the first does not
  EXPECT_EQ(g_life.destroyed, 4);
  size_t giveUps = 0;
  // Counts every occurrence by resuming one character past the last hit. The message has to appear
  // exactly once, however long the error page stayed up.
  for (size_t at = err.find("until Reload is pressed"); at != std::string::npos;
       at = err.find("until Reload is pressed", at + 1))
    ++giveUps;
  EXPECT_EQ(giveUps, 1u) << err;
  EXPECT_NE(err.find("(it crashed); starting the application again in 1 s\n"), std::string::npos)
      << err;
}

// What the window shows when even the error page cannot start: GTK's own widgets, no web page.
TEST(KeepsFailingNotice, SaysWhatHappenedAndRetryPutsTheContentBack) {
  // This test does not go through RunApp, so it has to initialise GTK itself before it creates
  // widgets.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* content = gtk_label_new("the view");
  gtk_container_add(GTK_CONTAINER(window), content);
  int retries = 0;
  host::webkit::ShowKeepsFailingNotice(GTK_WINDOW(window), [&] { ++retries; });
  gtk_widget_show_all(window);
  struct Found {
    std::vector<std::string> texts;
    GtkWidget* button = nullptr;
  } found;
  // A std::function and not `auto`, because the lambda has to call itself by name.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) found.texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_BUTTON(widget)) found.button = widget;
    // Buttons are not entered, since a button holds its caption in a child label that would
    // otherwise turn up among the texts.
    if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* child = children; child; child = child->next) walk(GTK_WIDGET(child->data));
      // Frees the list alone; the widgets still belong to their container.
      g_list_free(children);
    }
  };
  walk(gtk_bin_get_child(GTK_BIN(window)));
  EXPECT_EQ(
      found.texts,
      (std::vector<std::string>{
          "The application keeps failing to start",
          "Its page stopped 3 times within a minute, so it is not started again by itself."}));
  ASSERT_TRUE(found.button);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(found.button)), "_Retry");
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), found.button);  // Enter retries
  EXPECT_EQ(retries, 0);
  gtk_button_clicked(GTK_BUTTON(found.button));
  EXPECT_EQ(retries, 1);
  // Compares pointers: the very widget that was in the window before the notice must be back, so
  // it has to survive while the notice is shown.
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window)), content);
  gtk_widget_destroy(window);
}

TEST_F(Lifecycle, ClosingAPageWithoutBeforeUnloadReleasesItsModules) {
  folder.WriteBundle(Runnable("L.ready();"));
  const RunResult result =
      RunApp(folder, LifePackage(), 30s, [&](void*) { return g_life.ready.load(); });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(g_life.Created(), 1u);
  // Read after RunApp has returned, so the release must be complete by then and not merely begun.
  EXPECT_EQ(g_life.destroyed, 1);
}

// The host's own question over `view`'s window, if it is up.
GtkDialog* CloseQuestion(void* view) {
  // The caller owns the list but not the windows in it, so only the list is freed below.
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* node = windows; node; node = node->next) {
    GtkWindow* w = GTK_WINDOW(node->data);
    const char* title = gtk_window_get_title(w);
    // A window may have no title, and building a std::string from null is undefined, so the
    // pointer is tested before the comparison. The transient parent ties the dialog to this view's
    // window.
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && title &&
        std::string(title) == pandrel::host::webkit::kCloseQuestionTitle &&
        gtk_window_get_transient_for(w) == Toplevel(view))
      found = GTK_DIALOG(w);
  }
  g_list_free(windows);
  return found;
}

// What the host's question says, line by line.
std::string QuestionText(GtkDialog* question) {
  std::string said;
  // The message area holds the primary and secondary text as separate labels, and each one adds a
  // line to the result.
  GList* labels = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(question))));
  for (GList* l = labels; l; l = l->next)
    said += std::string(gtk_label_get_text(GTK_LABEL(l->data))) + "\n";
  g_list_free(labels);
  return said;
}

// Counts the page's questions as WebKit emits them, before any handler answers.
gboolean CountQuestion(GSignalInvocationHint*, guint, const GValue* values, gpointer count) {
  // Value 0 is the web view that emits the signal; the dialog is the signal's first argument and
  // so sits at index 1.
  auto* dialog = static_cast<WebKitScriptDialog*>(g_value_get_boxed(&values[1]));
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    ++*static_cast<int*>(count);
  // TRUE keeps the hook installed. FALSE would remove it after the first emission, and later
  // questions would go uncounted.
  return TRUE;
}

// Closes the window once the page is ready; at the host's question `whileAsked` looks, Keep running
// answers and `afterStay` runs; then closes again and answers Quit anyway. Counts the questions.
struct CloseTwice {
  std::function<void(void*)> beforeClose = [](void*) {};
  // Has no default, unlike its neighbours, so it must be set before the run: calling an empty
  // std::function throws.
  std::function<void(void*, GtkDialog*)> whileAsked;
  std::function<void(void*)> afterStay = [](void*) {};
  // 0 waits for the page, 1 has closed once, 2 has closed again after Keep running, 3 has answered
  // Quit anyway. A full run ends with `step` 3 and `asked` 2.
  int step = 0, asked = 0;

  // Called repeatedly, and moves on by at most one step per call. It returns false throughout, so
  // the run has to end through the window closing; if the host stays up, the test sees a timeout.
  bool operator()(void* view) {
    if (!g_life.ready) return false;
    GtkDialog* question = CloseQuestion(view);
    if (step == 0) {
      beforeClose(view);
      gtk_window_close(Toplevel(view));
      step = 1;
    } else if (step == 1 && question) {
      ++asked;
      whileAsked(view, question);
      gtk_dialog_response(question, pandrel::host::webkit::kKeepRunning);
      afterStay(view);
      gtk_window_close(Toplevel(view));
      step = 2;
    } else if (step == 2 && question) {
      ++asked;
      gtk_dialog_response(question, pandrel::host::webkit::kQuitAnyway);
      step = 3;
    }
    return false;
  }
};

TEST_F(Lifecycle, ABeforeUnloadHandlerAsksInTheHostsDialogAndKeepRunningKeepsTheWindow) {
  folder.WriteBundle(Runnable(kAsksBeforeUnload));
  std::string aliveAfterStay, said;
  CloseTwice close{[](void* view) {
                     ClickInPage(view);
                     // Gives the click time to reach the page, which lives in another process,
                     // before the window is closed.
                     Pump(300ms);
                   },
                   [&](void*, GtkDialog* question) { said = QuestionText(question); },
                   [&](void* view) {
                     // Longer than the host waits for a page that neither closes nor asks.
                     Pump(pandrel::host::webkit::Closing::kCloseAnswer + 1s);
                     // A host that still counted the first close as unanswered would have ended
                     // the page by now, and the address could not be read.
                     aliveAfterStay = EvaluateInPage(view, "location.href");
                   }};
  // Passed by reference, because a copy would keep its own `asked` and leave the one checked below
  // at 0.
  const RunResult result = RunApp(folder, LifePackage(), 30s, std::ref(close));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(close.asked, 2);
  EXPECT_EQ(aliveAfterStay, "pandrel://app/");
  EXPECT_NE(said.find("Quit Pandrel while this runs?"), std::string::npos) << said;
  EXPECT_EQ(g_life.destroyed, 1);
}

// The page says beforehand what to ask: the close asks in the host's dialog without the page,
// which goes on running (its timer ticks) while the question is up.
TEST_F(Lifecycle, AQuestionThePageGaveBeforehandIsAskedWhileThePageRunsOn) {
  folder.WriteBundle(Runnable(R"JS(
    window.webkit.messageHandlers.closeQuestion.postMessage('The update is running (12 of 40 KiB).');
    window.ticks = 0;
    setInterval(() => window.ticks++, 10);
    L.ready();
  )JS"));
  int pageQuestions = 0;
  std::string said;
  // Starting at -1 makes the loop below read the counter at least once. If 40 ticks were seen when
  // the question came up, it goes on until 45.
  long ticksAsked = -1, ticksLater = -1;
  // An emission hook sees the signal from every web view, so the test needs no access to the
  // host's own handlers. It writes to a local variable and therefore has to be removed before the
  // test returns.
  const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0,
                                 CountQuestion, &pageQuestions, nullptr);
  CloseTwice close;
  close.whileAsked = [&](void* view, GtkDialog* question) {
    said = QuestionText(question);
    ticksAsked = std::stol(EvaluateInPage(view, "String(window.ticks)"));
    // The page's own timer, not ours: it ticks on while the question is up.
    while (ticksLater < ticksAsked + 5)
      ticksLater = std::stol(EvaluateInPage(view, "String(window.ticks)"));
  };
  const RunResult result = RunApp(folder, LifePackage(), 30s, std::ref(close));
  g_signal_remove_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), hook);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(close.asked, 2);
  // The host's dialog came up twice, yet WebKit emitted no beforeunload question.
  EXPECT_EQ(pageQuestions, 0);
  EXPECT_GE(ticksLater, ticksAsked + 5);
  EXPECT_NE(said.find("The update is running (12 of 40 KiB)."), std::string::npos) << said;
  EXPECT_EQ(g_life.destroyed, 1);
}

class EndingSignal : public Lifecycle, public ::testing::WithParamInterface<int> {};

TEST_P(EndingSignal, EndsWithoutAskingThePageAndReleasesTheModulesWithinTwoSeconds) {
  folder.WriteBundle(Runnable(kAsksBeforeUnload));
  int asked = 0;
  gulong hook = 0;
  Clock::time_point sent;
  const RunResult result = RunApp(folder, LifePackage(), 30s, [&](void* view) {
    // A default time_point means that nothing has been sent, so `sent` serves both as the start
    // time and as the guard against a second signal.
    if (!g_life.ready || sent != Clock::time_point{}) return false;
    hook = g_signal_add_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0,
                                      CountQuestion, &asked, nullptr);
    // Without a click WebKit would not ask in any case, and a count of 0 would prove nothing about
    // the signal.
    ClickInPage(view);
    Pump(300ms);
    sent = Clock::now();
    kill(getpid(), GetParam());
    return false;
  });
  // Taken after RunApp returns, so it spans the whole way from the signal to the end of the run,
  // module release included.
  const auto took = Clock::now() - sent;
  EXPECT_FALSE(result.timedOut);
  g_signal_remove_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), hook);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(g_life.destroyed, 1);
  EXPECT_LT(took, 2s);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // description is cut to four characters and the number added: on Linux,
                           // SIGTERM ("Terminated", 15) gives Term15.
                           return std::string(strsignal(info.param)).substr(0, 4) +
                                  std::to_string(info.param);
                         });

// A module whose release takes 10 s, and the window closed (no signals) or SIGTERM once or twice.
void EndSlowly(int signals) {
  AppFolder folder;
  folder.WriteBundle(Runnable("L.ready();"));
  // Must come before slowRelease is set, because Reset puts it back to 0.
  g_life.Reset();
  g_life.slowRelease = 10;
  bool sent = false;
  RunApp(folder, LifePackage(), 30s, [&](void* view) {
    if (!g_life.ready || sent) return false;
    sent = true;
    if (signals == 0) {
      gtk_window_close(Toplevel(view));
      return false;
    }
    kill(getpid(), SIGTERM);
    if (signals == 2)
      std::thread([] {
        // Sent from a detached thread, so it goes out even while the main thread is busy ending.
        // At 300 ms it falls well inside the two-second limit, which keeps the two ways of ending
        // apart.
        std::this_thread::sleep_for(300ms);
        kill(getpid(), SIGTERM);
      }).detach();
    return false;
  });
  // Exit code 0 matches none of the outcomes the death tests expect, so getting here fails them.
  std::exit(0);  // not reached: the process ends before
}

TEST(LifecycleDeath, ASecondSignalEndsTheProcessAtOnce) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which matters once threads exist in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndSlowly(2), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(LifecycleDeath, AnEndThatTakesLongerThanTwoSecondsIsCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The release sleeps for 10 s, so the two-second limit has to strike first, with its message on
  // stderr and exit code 1.
  EXPECT_EXIT(EndSlowly(1), ::testing::ExitedWithCode(1), "pandrel: ending took longer than 2 s");
}

// A stuck piece of work (a module that never lets go) does not keep a closed window up.
TEST(LifecycleDeath, AClosedWindowWhoseEndTakesLongerThanTwoSecondsIsCutShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndSlowly(0), ::testing::ExitedWithCode(1), "pandrel: ending took longer than 2 s");
}

struct SaveCase {
  const char* name;
  bool accept;
};

class Download : public Lifecycle, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(Download, ABlobLinkOpensTheSaveDialogAndIsWrittenOnlyWhereTheUserSaid) {
  const fs::path target = folder.Path() / "saved";
  fs::create_directories(target);
  // A file with the same name is there beforehand: accepting has to raise GTK's replace question,
  // and cancelling has to leave "old" untouched.
  std::ofstream(target / "q5-log.txt") << "old";
  folder.WriteBundle(Runnable(R"JS(
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['line 1\nline 2\n'], { type: 'text/plain' }));
    a.download = 'q5-log.txt';
    document.body.append(a);
    a.click();
    L.ready();
  )JS"));
  // Copied out while the dialog is up, since it may be gone by the time the expectations run.
  struct Seen {
    std::string title, name;
    bool modal = false, owned = false, confirmsOverwrite = false;
  } seen;
  bool answered = false, askedToReplace = false;
  Clock::time_point answeredAt;
  std::string href;
  const RunResult result = RunApp(folder, LifePackage(), 30s, [&](void* view) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node; node = node->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(node->data))) continue;
      // GTK's own question before it replaces the file that is there (a nested loop of its own).
      if (answered && GTK_IS_MESSAGE_DIALOG(node->data)) {
        askedToReplace = true;
        gtk_dialog_response(GTK_DIALOG(node->data), GTK_RESPONSE_ACCEPT);
        continue;
      }
      if (answered || !GTK_IS_FILE_CHOOSER_DIALOG(node->data)) continue;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(node->data);
      seen.title = gtk_window_get_title(GTK_WINDOW(node->data));
      // The returned string belongs to the caller and may be null, so it is copied and then freed.
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      seen.name = name ? name : "";
      g_free(name);
      seen.modal = gtk_window_get_modal(GTK_WINDOW(node->data));
      seen.owned = gtk_window_get_transient_for(GTK_WINDOW(node->data)) == Toplevel(view);
      // GTK applies the overwrite confirmation only in save mode, so the flag counts only together
      // with that action.
      seen.confirmsOverwrite = gtk_file_chooser_get_do_overwrite_confirmation(chooser) &&
                               gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
      gtk_file_chooser_set_current_folder(chooser, target.c_str());
      // From the main loop rather than from this tick, so that the ticks go on inside GTK's
      // question about replacing the file.
      g_idle_add(GetParam().accept ? GSourceFunc(+[](gpointer d) -> gboolean {
                   gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                   // Removes the idle source after one call, so the dialog is answered once.
                   return G_SOURCE_REMOVE;
                 })
                                   : GSourceFunc(+[](gpointer d) -> gboolean {
                                       gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                                       return G_SOURCE_REMOVE;
                                     }),
                 node->data);
      answered = true;
      answeredAt = Clock::now();
    }
    g_list_free(windows);
    // The pause lets a file wrongly written after Cancel show up before the folder is checked.
    if (!answered || Clock::now() - answeredAt < 1500ms) return false;
    std::ifstream saved(target / "q5-log.txt");
    std::stringstream text;
    text << saved.rdbuf();
    // After accepting, the file may still hold the old or a partial text, so polling goes on until
    // it is complete. After Cancel there is nothing to wait for.
    if (GetParam().accept && text.str() != "line 1\nline 2\n") return false;
    // Read before the callback ends the run, while there is still a page to ask.
    href = EvaluateInPage(view, "location.href");
    return true;
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(seen.title, "Save File");
  EXPECT_EQ(seen.name, "q5-log.txt");
  EXPECT_TRUE(seen.modal);
  EXPECT_TRUE(seen.owned);
  EXPECT_TRUE(seen.confirmsOverwrite);
  // Cancelling must not lead to the replace question at all.
  EXPECT_EQ(askedToReplace, GetParam().accept);
  EXPECT_EQ(href, "pandrel://app/");  // the application stays
  std::ifstream saved(target / "q5-log.txt");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_EQ(text.str(), GetParam().accept ? "line 1\nline 2\n" : "old");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target)) ++files;
  EXPECT_EQ(files, 1u);  // no partial or temporary file left
}

INSTANTIATE_TEST_SUITE_P(Cases, Download,
                         ::testing::Values(SaveCase{"Saved", true}, SaveCase{"Cancelled", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pandrel::testing
