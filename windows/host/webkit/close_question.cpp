/*
 * Puts a "quit or keep running" question on screen and passes the answer on through a callback.
 * The overload for a WebKit dialog wraps the caller's callback so that the page is answered first,
 * then hands over to the overload that builds the GTK dialog. That one returns with the dialog
 * still open; a heap-allocated Pending carries the callback until the dialog is destroyed.
 */
#include "host/webkit/close_question.h"

#include <string>
#include <utility>

#include "support/utf8.h"

namespace pandrel::host::webkit {
namespace {

// The answer, told once.
struct Pending {
  std::function<void(bool quit)> told;
  bool answered = false;
};

// The flag is set before the callback runs, so a response raised from inside the callback is not
// told again.
void Answer(Pending* pending, bool quit) {
  if (pending->answered) return;
  pending->answered = true;
  pending->told(quit);
}

}  // namespace

std::string CloseQuestionWords(const char* said) {
  // A page that says nothing still gets a question a person can answer.
  if (!said || !*said)
    return "The console has work in progress. Quitting now stops it where it is.";
  const std::string_view words(said);
  const std::string_view kept = support::CutAtCharacter(words, kMostWords);
  // The ellipsis comes on top of the limit: 400 ASCII bytes become the first 300 plus the three
  // bytes of "…".
  return kept.size() < words.size() ? std::string(kept) + "\u2026" : std::string(words);
}

void AskBeforeClosing(GtkWindow* parent, WebKitScriptDialog* dialog,
                      std::function<void(bool quit)> answered) {
  // The page says what is running and what quitting does to it.
  const char* said = webkit_script_dialog_get_message(dialog);
  // The answer comes after this function has returned, so the dialog needs its own reference until
  // the callback has confirmed and closed it.
  webkit_script_dialog_ref(dialog);
  AskBeforeClosing(parent, said ? said : "", [dialog, answered = std::move(answered)](bool quit) {
    webkit_script_dialog_confirm_set_confirmed(dialog, quit);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    answered(quit);
  });
}

void AskBeforeClosing(GtkWindow* parent, const std::string& what,
                      std::function<void(bool quit)> answered) {
  GtkWidget* question = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Quit Pandrel while this runs?");
  // The page's words go in as an argument to "%s"; a percent sign in them is then plain text, not
  // a format directive.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s",
                                           CloseQuestionWords(what.c_str()).c_str());
  gtk_window_set_title(GTK_WINDOW(question), kCloseQuestionTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(question), "_Quit anyway", kQuitAnyway, "_Keep running",
                         kKeepRunning, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(question), kKeepRunning);

  auto* pending = new Pending{std::move(answered)};
  g_signal_connect(question, "response", G_CALLBACK(+[](GtkDialog* d, gint response, Pending* p) {
                     // Answer before destroy: destroying runs the handler below, which would
                     // otherwise tell "keep running" and free `p` first.
                     Answer(p, response == kQuitAnyway);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Every way the dialog goes (an answer, Escape, the window destroyed) ends here.
  g_signal_connect(question, "destroy", G_CALLBACK(+[](GtkWidget*, Pending* p) {
                     Answer(p, false);
                     delete p;
                   }),
                   pending);
  gtk_widget_show(question);
}

}  // namespace pandrel::host::webkit
