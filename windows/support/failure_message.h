#pragma once

#include <string>
#include <string_view>

namespace pandrel::support {

// The text of a failed platform call as it goes into a rejection: trailing white space (line breaks
// included) removed, well-formed UTF-8.
std::string PlatformFailureMessage(std::string_view errorText);

}  // namespace pandrel::support
