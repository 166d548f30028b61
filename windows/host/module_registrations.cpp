// Both records live in this one file so their order is fixed: the list reads QuorloPlatform, then
// QuorloBle.
#include "ble/quorlo_ble.h"
#include "bridge/module.h"
#include "platform/quorlo_platform.h"

namespace {
const react::ModuleRegistrationOf<QuorloQ5::QuorloBle> bleRegistration{"QuorloBle"};
const react::ModuleRegistrationOf<QuorloQ5::QuorloPlatform> platformRegistration{"QuorloPlatform"};
}  // namespace
