/*
 * Holds one shared set of services, replaced and copied whole under a mutex, so a caller's copy
 * stays usable after a later install.
 */
#include "platform/platform_services.h"

#include <mutex>

namespace pandrel::platform {
namespace {
std::mutex g_servicesMutex;
PlatformServices g_services;
}  // namespace

void InstallPlatformServices(PlatformServices services) {
  std::lock_guard lock(g_servicesMutex);
  g_services = std::move(services);
}

PlatformServices CurrentPlatformServices() {
  std::lock_guard lock(g_servicesMutex);
  return g_services;
}

}  // namespace pandrel::platform
