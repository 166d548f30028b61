// The GTK chooser as a user meets it, under Xvfb: xdotool types a path and Enter, or Escape.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/gtk/gtk_file_chooser.h"
#include "tests/platform/temp_dir.h"

// Last: X11 headers define macros (None, Bool) that clash with C++ names.
#include <gdk/gdkx.h>

namespace {

using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
using namespace std::chrono_literals;

// Runs `work` on the GTK thread (inside the chooser's own loop while it is up) and waits.
template <class T>
T OnUiThread(std::function<T()> work) {
  std::packaged_task<T()> task(std::move(work));
  auto result = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<T()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  result.wait();
  return result.get();
}

bool RunCommand(const std::string& command) {
  return std::system(("timeout 10 " + command).c_str()) == 0;
}

// The open chooser dialog, if any.
GtkWindow* ChooserDialog() {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
      found = GTK_WINDOW(item->data);
  g_list_free(toplevels);
  return found;
}

// Waits until the dialog's focused entry holds `text`, as the user sees it before pressing Enter;
// returns what the entry holds.
std::string WaitForTypedText(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string typed;
  while (std::chrono::steady_clock::now() < deadline) {
    typed = OnUiThread<std::string>([] {
      GtkWindow* dialog = ChooserDialog();
      GtkWidget* focus = dialog ? gtk_window_get_focus(dialog) : nullptr;
      return focus && GTK_IS_ENTRY(focus) ? std::string(gtk_entry_get_text(GTK_ENTRY(focus)))
                                          : std::string("(no entry has the focus)");
    });
    if (typed == text) break;
    std::this_thread::sleep_for(50ms);
  }
  return typed;
}

// Hands GTK a key's press and release as if the X server had sent them.
void DeliverKey(GtkWindow* dialog, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  const gunichar character = gdk_keyval_to_unicode(keyval);
  gchar text[8] = {};
  if (character >= ' ') g_unichar_to_utf8(character, text);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = count ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = count ? static_cast<guint8>(keys[0].group) : 0;
    event->key.state = count && keys[0].level ? GDK_SHIFT_MASK : 0;
    event->key.string = g_strdup(text);
    event->key.length = static_cast<gint>(strlen(text));
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

struct DialogSeen {
  bool modal = false;
  bool ownedByMainWindow = false;
  std::string title;
  std::vector<std::string> filterNames;
  std::string selectedFilter;
};

class GtkChooserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "Pandrel chooser test");
    gtk_window_set_default_size(window, 400, 300);
    gtk_widget_show_all(GTK_WIDGET(window));
    ASSERT_TRUE(RunWhilePumping(PANDREL_SEARCH_WINDOW
                                " --sync --onlyvisible --name 'Pandrel chooser test'"));
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    ASSERT_TRUE(RunWhilePumping("xdotool windowfocus --sync " + std::to_string(xid)));
    ASSERT_TRUE(Pump([&] { return gtk_window_is_active(window); }))
        << "the window never became active";
  }
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window)); }

  // Runs a command while the GTK loop goes on, so the window can answer what the command does.
  static bool RunWhilePumping(const std::string& command) {
    std::atomic<int> outcome = -1;
    std::thread runner([&] { outcome = RunCommand(command + " >/dev/null") ? 1 : 0; });
    Pump([&] { return outcome.load() >= 0; });
    runner.join();
    return outcome == 1;
  }

  static bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (gtk_events_pending()) gtk_main_iteration();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Shows the chooser; once it is up, `drive` gets its X window and plays the user. Should the
  // dialog still be open afterwards, it is cancelled, so the test never hangs.
  std::string Choose(const std::vector<pandrel::platform::FileFilter>& filters,
                     const std::function<void(unsigned long)>& drive) {
    std::thread user([&] {
      unsigned long xid = 0;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!xid && std::chrono::steady_clock::now() < deadline) {
        xid = OnUiThread<unsigned long>([&]() -> unsigned long {
          GtkWindow* dialog = ChooserDialog();
          if (!dialog) return 0;
          seen.modal = gtk_window_get_modal(dialog);
          seen.ownedByMainWindow = gtk_window_get_transient_for(dialog) == window;
          seen.title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
          GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = list; f; f = f->next)
            seen.filterNames.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
          g_slist_free(list);
          if (GtkFileFilter* selected = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog)))
            seen.selectedFilter = gtk_file_filter_get_name(selected);
          return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog)));
        });
        if (!xid) std::this_thread::sleep_for(50ms);
      }
      if (xid) {
        // The user acts once the X server has shown the dialog (its MapNotify has come) and a
        // widget of it has the focus.
        const auto shownBy = std::chrono::steady_clock::now() + 10s;
        while (!OnUiThread<bool>([] {
          GtkWindow* dialog = ChooserDialog();
          GdkWindow* window = dialog ? gtk_widget_get_window(GTK_WIDGET(dialog)) : nullptr;
          return window && !(gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN) &&
                 gtk_window_get_focus(dialog);
        }) && std::chrono::steady_clock::now() < shownBy)
          std::this_thread::sleep_for(50ms);
        drive(xid);
      }
      // The user is done: the dialog closes, or is cancelled after a while so nothing hangs.
      const auto closeBy = std::chrono::steady_clock::now() + 10s;
      while (OnUiThread<bool>([] { return ChooserDialog() != nullptr; })) {
        if (std::chrono::steady_clock::now() > closeBy) {
          ADD_FAILURE() << "the chooser was still open";
          OnUiThread<int>([] {
            if (GtkWindow* dialog = ChooserDialog())
              gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return 0;
          });
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    const std::string chosen = pandrel::platform::gtk::GtkNativeFileChooser().ChooseFile(filters);
    // The user thread may still wait for the UI thread; keep serving it until it is done.
    std::atomic<bool> joined = false;
    std::thread joiner([&] {
      user.join();
      joined = true;
    });
    Pump([&] { return joined.load(); });
    joiner.join();
    return chosen;
  }

  GtkWindow* window = nullptr;
  DialogSeen seen;
  TempDir dir;
};

const std::vector<pandrel::platform::FileFilter> kTextFilters{{"Text Files (*.txt)", "*.txt"},
                                                              {"All Files (*.*)", "*.*"}};

TEST_F(GtkChooserTest, TypedPathAndEnterChooseTheFile) {
  const std::string path = dir / "Notes Folder/READ ME.TXT";
  WriteFile(path, "text");
  const auto before = std::filesystem::current_path();
  const std::string chosen = Choose(kTextFilters, [&](unsigned long xid) {
    EXPECT_TRUE(RunCommand("xdotool windowfocus --sync " + std::to_string(xid)));
    // "/" opens the location entry; the rest goes there once it has the focus.
    EXPECT_TRUE(RunCommand("xdotool key slash"));
    EXPECT_EQ(WaitForTypedText("/"), "/");
    EXPECT_TRUE(RunCommand("xdotool type --delay 20 '" + path.substr(1) + "'"));
    EXPECT_EQ(WaitForTypedText(path), path);
    EXPECT_TRUE(RunCommand("xdotool key Return"));
  });
  EXPECT_EQ(chosen, path);
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_TRUE(seen.modal);
  EXPECT_TRUE(seen.ownedByMainWindow);
  EXPECT_EQ(seen.title, "Open File");  // GTK's own title, not the program's name
  EXPECT_EQ(seen.filterNames, (std::vector<std::string>{"Text Files (*.txt)", "All Files (*.*)"}));
  EXPECT_EQ(seen.selectedFilter, "Text Files (*.txt)");
}

// A busy X client gets a burst of keys at once and handles them all before it draws again: the
// "/" and the letters after it, with no frame between them to put the location entry on screen.
TEST_F(GtkChooserTest, LettersTypedRightAfterTheSlashAllReachTheLocationEntry) {
  const std::string path = dir / "quick.txt";
  WriteFile(path, "text");
  const std::string chosen = Choose(kTextFilters, [&](unsigned long) {
    OnUiThread<int>([&] {
      for (const char c : path) DeliverKey(ChooserDialog(), gdk_unicode_to_keyval(c));
      return 0;
    });
    EXPECT_EQ(WaitForTypedText(path), path);
    OnUiThread<int>([] {
      DeliverKey(ChooserDialog(), GDK_KEY_Return);
      return 0;
    });
  });
  EXPECT_EQ(chosen, path);
}

TEST_F(GtkChooserTest, EscapeCancels) {
  const std::string chosen = Choose(kTextFilters, [&](unsigned long xid) {
    EXPECT_TRUE(RunCommand("xdotool windowfocus --sync " + std::to_string(xid)));
    EXPECT_TRUE(RunCommand("xdotool key Escape"));
  });
  EXPECT_EQ(chosen, "");
}

TEST(GtkFilePattern, MatchesWhateverTheLetterCase) {
  EXPECT_EQ(pandrel::platform::gtk::CaseInsensitivePattern("*.png"), "*.[pP][nN][gG]");
  EXPECT_EQ(pandrel::platform::gtk::CaseInsensitivePattern("*.*"), "*");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkFileFilter* filter = g_object_ref_sink(gtk_file_filter_new());
  gtk_file_filter_add_pattern(filter,
                              pandrel::platform::gtk::CaseInsensitivePattern("*.jpeg").c_str());
  const struct {
    const char* name;
    bool shown;
  } cases[] = {
      {"a.jpeg", true}, {"B.JPEG", true}, {"c.JpEg", true}, {"d.jpg", false}, {"jpeg", false}};
  for (const auto& c : cases) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info), c.shown) << c.name;
  }
  g_object_unref(filter);
}

}  // namespace

int main(int argc, char** argv) {
  // Keep GTK's recent-files list and settings away from the user's own.
  pandrel::testing::TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
