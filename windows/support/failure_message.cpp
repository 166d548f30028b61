/*
 * Cuts trailing white space from an error text, then repairs its UTF-8; text of nothing but white
 * space goes on as an empty view.
 */
#include "support/failure_message.h"

#include "support/utf8.h"

namespace pandrel::support {

std::string PlatformFailureMessage(std::string_view errorText) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const size_t end = errorText.find_last_not_of(kWhiteSpace);
  return SanitizeUtf8(end == std::string_view::npos ? std::string_view{}
                                                    : errorText.substr(0, end + 1));
}

}  // namespace pandrel::support
