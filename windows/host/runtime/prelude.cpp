/*
 * Builds the start script by appending a call to the embedded prelude, with the configuration as
 * an object literal for its argument.
 */
#include "host/runtime/prelude.h"

#include "host/runtime/wire.h"

namespace pandrel::host::runtime {

extern const char kPrelude[];  // prelude.js, embedded at build time

std::string PreludeScript(const PreludeConfig& config) {
  std::string script = kPrelude;
  script += "({token:";
  AppendStringLiteral(script, config.token);
  script += ",component:";
  AppendStringLiteral(script, config.component);
  script += ",bundle:";
  AppendStringLiteral(script, config.bundleUrl);
  script += ",log:";
  script += config.forwardLog ? "true" : "false";
  // The module table is already script text, so it goes in unquoted.
  script += ",modules:" + config.moduleTable + "});";
  return script;
}

}  // namespace pandrel::host::runtime
