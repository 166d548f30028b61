/*
 * Checks the text CloseQuestionWords makes from a page's message: the host's own sentence for null
 * or empty, and an ellipsis after anything cut at kMostWords bytes.
 */
#include "host/webkit/close_question.h"

#include <gtest/gtest.h>

#include <string>

namespace pandrel::host::webkit {
namespace {

// The page's before-unload words reach the dialog at a size a label lays out at once.
TEST(CloseQuestionWords, ThePagesWordsAreCutAtACharacterAndNothingSaidGetsTheHostsOwn) {
  const std::string huge(400 * 1024, 'w');
  const std::string most = huge.substr(0, kMostWords);
  // Byte kMostWords falls between \xC3 and \xA9 of the first é, so the cut steps back to
  // kMostWords - 1 and drops that character whole.
  const std::string accents = std::string(kMostWords - 1, 'a') + "\xC3\xA9\xC3\xA9";
  const struct {
    const char* name;
    const char* said;
    std::string shown;
  } cases[] = {
      {"nothing", nullptr, "The console has work in progress. Quitting now stops it where it is."},
      {"empty", "", "The console has work in progress. Quitting now stops it where it is."},
      {"short", "An update runs.", "An update runs."},
      {"exactly the most", most.c_str(), most},
      {"huge", huge.c_str(), most + "\u2026"},
      {"not inside a character", accents.c_str(), accents.substr(0, kMostWords - 1) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseQuestionWords(c.said), c.shown) << c.name;
}

}  // namespace
}  // namespace pandrel::host::webkit
