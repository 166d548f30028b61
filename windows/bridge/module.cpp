/*
 * Links each ModuleRegistration into a list as it is constructed, then offers the list to the
 * package builder, newest first.
 */
#include "bridge/module.h"

namespace react {
namespace {
// Constant-initialised, so already null when constructors of static records run.
const ModuleRegistration* g_head = nullptr;
}

ModuleRegistration::ModuleRegistration(std::string_view moduleName) noexcept
    : moduleName_(moduleName), next_(g_head) {
  g_head = this;
}

const ModuleRegistration* ModuleRegistration::Head() noexcept { return g_head; }

void CompReactPackageProvider::CreatePackage(IReactPackageBuilder& packageBuilder) {
  for (const ModuleRegistration* record = ModuleRegistration::Head(); record;
       record = record->Next()) {
    packageBuilder.AddTurboModule(std::string(record->ModuleName()), record->MakeModuleProvider());
  }
}

}  // namespace react
