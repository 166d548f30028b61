#include "module.h"

namespace {
}  // namespace
