/*
 * Wraps the two native modules in one package provider, giving each its own part of the services.
 */
#include "host/module_registrations.h"

#include "ble/quorlo_ble.h"
#include "bridge/module.h"
#include "platform/quorlo_platform.h"

namespace pandrel::host {

std::shared_ptr<react::IReactPackageProvider> QuorloPackage(const ModuleServices& services) {
  // QuorloPlatform stays first: ReactInstance destroys modules in reverse, so QuorloBle goes
  // before it.
  return std::make_shared<react::ModulePackageProvider>(react::ModulePackageProvider::Entries{
      {"QuorloPlatform", react::MakeModuleProvider<QuorloQ5::QuorloPlatform>(services.platform)},
      {"QuorloBle", react::MakeModuleProvider<QuorloQ5::QuorloBle>(services.bluetooth)},
  });
}

}  // namespace pandrel::host
