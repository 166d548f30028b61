#include "prelude.h"

#include "wire.h"

namespace pandrel::runtime {

extern const char kPrelude[];  // prelude.js, embedded at build time

std::string PreludeScript(const PreludeConfig& config) {
  std::string script = kPrelude;
  script += "({token:";
  AppendStringLiteral(script, config.token);
  script += ",component:";
  AppendStringLiteral(script, config.component);
  script += ",bundle:";
  AppendStringLiteral(script, config.bundleUrl);
  script += ",modules:" + config.moduleTable + "});";
  return script;
}

}  // namespace pandrel::runtime
