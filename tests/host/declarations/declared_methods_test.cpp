// The methods each module offers, as the runtime builds its module table from the registrations,
// against the methods its TypeScript declaration names (the shapes module_shapes.mjs read).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/module_registrations.h"
#include "host/runtime/outbox.h"
#include "host/runtime/react_instance.h"
#include "host/runtime/wire.h"
#include "tests/host/runtime/fake_page.h"

namespace pandrel::host::runtime {
using pandrel::host::QuorloPackage;
namespace {

using Names = std::map<std::string, std::set<std::string>>;

Names Keys(const react::JSValueObject& modules, bool listed) {
  Names names;
  for (const auto& [module, members] : modules) {
    auto& set = names[module];
    if (listed) {
      for (const auto& name : members.AsArray()) set.insert(name.AsString());
    } else {
      for (const auto& [name, shape] : members.AsObject()) set.insert(name);
    }
  }
  return names;
}

TEST(Declarations, EveryModuleOffersExactlyTheMethodsItDeclares) {
  auto page = std::make_shared<testing::FakePage>();
  ReactInstance instance(1, {QuorloPackage({})}, std::make_shared<Outbox>(page), nullptr);
  const Names offered = Keys(ParseWire(instance.ModuleTable()).AsObject(), true);

  std::ifstream in(PANDREL_MODULE_SHAPES);
  std::stringstream shapes;
  shapes << in.rdbuf();
  const Names declared = Keys(ParseWire(shapes.str()).AsObject().at("methods").AsObject(), false);
  EXPECT_EQ(offered, declared);
}

}  // namespace
}  // namespace pandrel::host::runtime
