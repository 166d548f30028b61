// The question a page asks before its window closes (a before-unload handler), drawn by the host
// in the program's own words: what is running, as the page says it, and what quitting does to it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>

namespace pandrel::host::webkit {

// The answers, as the dialog's responses.
inline constexpr int kKeepRunning = GTK_RESPONSE_CANCEL;
inline constexpr int kQuitAnyway = GTK_RESPONSE_ACCEPT;
// The dialog's title, by which a person (or a test) finds it.
inline constexpr char kCloseQuestionTitle[] = "Quit Pandrel?";

// What the question says the page runs: the page's words, cut after kMostWords bytes (at a
// character, with "…"; a longer text would keep the UI thread laying it out), or the host's own
// when the page said nothing.
inline constexpr size_t kMostWords = 300;
std::string CloseQuestionWords(const char* said);

// Shows the question for `dialog` (a before-unload confirmation) over `parent` and returns at
// once; the page gets the answer when the person gives it, and "keep running" if the window goes
// first. `answered` is told the answer (true: quit) once, right after the page.
void AskBeforeClosing(GtkWindow* parent, WebKitScriptDialog* dialog,
                      std::function<void(bool quit)> answered);

// The same question with the words a page gave beforehand (its close question), asked without
// the page: it goes on running while the question is up. `answered` is told the answer once (also
// "keep running" when the dialog goes without one).
void AskBeforeClosing(GtkWindow* parent, const std::string& what,
                      std::function<void(bool quit)> answered);

}  // namespace pandrel::host::webkit
