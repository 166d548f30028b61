/*
 * Mirrors BlueZ's object tree in memory: path, then interface, then property, with each value kept
 * as the GVariant it came in. Load fills it from a full listing without raising events; after that
 * the three On... methods apply signals and raise events. An event comes after the cache has been
 * updated, so a handler that reads back sees the new state. Alongside, `children_` and each
 * object's `parent` form a two-way index that Reparent derives from the properties in `kParents`.
 * The typed getters go through Typed, which treats a value of the wrong type as absent.
 */
#include "ble/bluez/object_cache.h"

#include <cstdio>
#include <cstring>

namespace pandrel::ble::bluez {
namespace {

// Each interface's parent property.
constexpr std::pair<const char*, const char*> kParents[] = {
    {kDevice, "Adapter"}, {kService, "Device"}, {kCharacteristic, "Service"}};

// Device properties whose change counts as a sign of advertising; OnPropertiesChanged passes the
// result on as a flag.
bool Advertises(const std::string& key) {
  return key == "RSSI" || key == "Name" || key == "ManufacturerData" || key == "ServiceData" ||
         key == "TxPower";
}

}  // namespace

// Accepts exactly six two-digit hex groups with colons, in either case: 6 * 2 digits + 5 colons =
// 17 characters. "00:1A:7D:DA:71:13" gives 0x001A7DDA7113, the first group ending up in the
// highest byte.
std::optional<uint64_t> ParseAddressText(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t address = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Colons sit at indexes 2, 5, 8, 11 and 14, each of which leaves 2 when divided by 3.
    if (i % 3 == 2) {
      if (text[i] != ':') return std::nullopt;
      continue;
    }
    const int digit = g_ascii_xdigit_value(text[i]);
    if (digit < 0) return std::nullopt;
    // The shift binds tighter than the or: 0x1 followed by 'A' becomes 0x10 | 0xA = 0x1A. Twelve
    // digits fill 48 bits, so nothing overflows.
    address = address << 4 | static_cast<uint64_t>(digit);
  }
  return address;
}

// The inverse of ParseAddressText, in upper case and with leading zeros kept; bits above 48 are
// ignored.
std::string AddressText(uint64_t address) {
  // 17 characters and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(address >> 40 & 0xFF),
                unsigned(address >> 32 & 0xFF), unsigned(address >> 24 & 0xFF),
                unsigned(address >> 16 & 0xFF), unsigned(address >> 8 & 0xFF),
                unsigned(address & 0xFF));
  return text;
}

// Prints each distinct message once, so a property that stays malformed does not flood stderr.
void ObjectCache::Complain(const std::string& what) const {
  if (complained_.insert(what).second) std::fprintf(stderr, "pandrel: BlueZ: %s\n", what.c_str());
}

void ObjectCache::Clear() {
  BLUEZ_ON_LOOP(loop_);
  objects_.clear();
  children_.clear();
}

// Replaces the whole cache. The reply must be a tuple whose first child maps object paths to
// interfaces.
void ObjectCache::Load(GVariant* reply) {
  BLUEZ_ON_LOOP(loop_);
  Clear();
  // `path` below points into this variant, so it has to outlive the loop.
  pandrel::support::Variant objects = pandrel::support::Own(g_variant_get_child_value(reply, 0));
  GVariantIter iter;
  const gchar* path;
  GVariant* interfaces;
  g_variant_iter_init(&iter, objects.get());
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    pandrel::support::Variant owned = pandrel::support::Own(interfaces);
    // No name set is passed because no event is raised for objects that were already there.
    Add(path, interfaces, nullptr);
  }
}

// Merges into what is cached: named properties are overwritten and others stay. `names`, when
// given, collects the interfaces that came with the call.
void ObjectCache::Add(const std::string& path, GVariant* interfaces, std::set<std::string>* names) {
  GVariantIter iter;
  const gchar* name;
  GVariant* props;
  g_variant_iter_init(&iter, interfaces);
  Object& object = objects_[path];
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
    pandrel::support::Variant ownedProps = pandrel::support::Own(props);
    Properties& into = object.interfaces[name];
    GVariantIter each;
    const gchar* key;
    GVariant* value;
    g_variant_iter_init(&each, props);
    // The iterator hands out a new reference for each value, which the cache takes over; the key
    // is only borrowed and is copied by the map.
    while (g_variant_iter_next(&each, "{&sv}", &key, &value))
      into[key] = pandrel::support::Own(value);
    if (names) names->insert(name);
  }
  // Comes last because the parent is read from the properties just stored.
  Reparent(path);
}

// Takes the path out of both sides of the index. Does nothing for an unknown object or one without
// a parent, and erases a parent's child set once it is empty.
void ObjectCache::Unparent(const std::string& path) {
  auto object = objects_.find(path);
  if (object == objects_.end() || object->second.parent.empty()) return;
  auto siblings = children_.find(object->second.parent);
  if (siblings != children_.end()) {
    siblings->second.erase(path);
    if (siblings->second.empty()) children_.erase(siblings);
  }
  // Cleared only now, since the lookup above needs the old parent.
  object->second.parent.clear();
}

// Rebuilds the object's parent link from its current properties. The first interface of `kParents`
// that the object has decides; if its parent property is absent or mistyped, the object is left
// with no parent.
void ObjectCache::Reparent(const std::string& path) {
  // Removes the old link first, or an object that moved would stay listed under both parents.
  Unparent(path);
  for (auto [interface, property] : kParents) {
    if (!Has(path, interface)) continue;
    GVariant* parent = Typed(path, interface, property, G_VARIANT_TYPE_OBJECT_PATH);
    if (!parent) return;
    std::string parentPath = g_variant_get_string(parent, nullptr);
    // The parent itself need not be cached yet, so the order in which objects are announced does
    // not matter. This must precede the move of `parentPath`.
    children_[parentPath].insert(path);
    objects_[path].parent = std::move(parentPath);
    return;
  }
}

void ObjectCache::OnInterfacesAdded(GVariant* params) {
  BLUEZ_ON_LOOP(loop_);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})")))
    return Complain("an InterfacesAdded of another signature; ignored");
  const gchar* path;
  GVariant* interfaces;
  g_variant_get(params, "(&o@a{sa{sv}})", &path, &interfaces);
  pandrel::support::Variant owned = pandrel::support::Own(interfaces);
  std::set<std::string> names;
  Add(path, interfaces, &names);
  if (events.added) events.added(path, names);
}

// Removes the named interfaces, and the object itself once none is left. The event is raised even
// when the path was not cached.
void ObjectCache::OnInterfacesRemoved(GVariant* params) {
  BLUEZ_ON_LOOP(loop_);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)")))
    return Complain("an InterfacesRemoved of another signature; ignored");
  const gchar* path;
  GVariantIter* iter;
  g_variant_get(params, "(&oas)", &path, &iter);
  // "as" yields an iterator allocated by GLib that the caller must free.
  pandrel::support::Iter owned(iter);
  std::set<std::string> names;
  const gchar* name;
  while (g_variant_iter_next(iter, "&s", &name)) names.insert(name);
  auto object = objects_.find(path);
  if (object != objects_.end()) {
    // Must run before the erase, because the parent's path is stored in the object. Otherwise
    // `children_` would keep listing a path that is gone.
    Unparent(path);
    for (auto& n : names) object->second.interfaces.erase(n);
    if (object->second.interfaces.empty()) {
      objects_.erase(object);
    } else {
      // An object that lost only some interfaces, say a device that lost just its battery, gets
      // its link back.
      Reparent(path);
    }
  }
  if (events.removed) events.removed(path, names);
}

// Applies changes to a known interface of a known object; for others it returns without an event,
// as the cache has nothing to update.
void ObjectCache::OnPropertiesChanged(const std::string& path, GVariant* params) {
  BLUEZ_ON_LOOP(loop_);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
    return Complain("a PropertiesChanged of another signature; ignored");
  const gchar* interface;
  GVariant* changed;
  GVariantIter* invalidated;
  g_variant_get(params, "(&s@a{sv}as)", &interface, &changed, &invalidated);
  pandrel::support::Variant ownedChanged = pandrel::support::Own(changed);
  pandrel::support::Iter ownedInvalidated(invalidated);
  auto object = objects_.find(path);
  if (object == objects_.end()) return;
  auto props = object->second.interfaces.find(interface);
  if (props == object->second.interfaces.end()) return;
  // Collects every property the signal names, even if the value is the same as before, so two
  // equal notifications in a row still raise two events. Invalidated properties are erased below
  // but not collected.
  std::set<std::string> keys;
  GVariantIter each;
  const gchar* key;
  GVariant* value;
  g_variant_iter_init(&each, changed);
  while (g_variant_iter_next(&each, "{&sv}", &key, &value)) {
    props->second[key] = pandrel::support::Own(value);
    keys.insert(key);
  }
  while (g_variant_iter_next(invalidated, "&s", &key)) props->second.erase(key);
  // A std::string, so that the comparisons below look at the text and not at pointers.
  const std::string name = interface;
  for (auto [parentInterface, property] : kParents) {
    // Only a change of the parent property itself can move an object in the tree.
    if (name == parentInterface && keys.count(property)) Reparent(path);
  }

  if (name == kDevice) {
    bool advertised = false;
    for (auto& k : keys) advertised = advertised || Advertises(k);
    if (events.device)
      events.device(path, advertised, keys.count("Connected") > 0,
                    keys.count("ServicesResolved") > 0);
  } else if (name == kAdapter) {
    if ((keys.count("Powered") || keys.count("Discovering")) && events.adapterChanged)
      events.adapterChanged(path);
  } else if (name == kCharacteristic) {
    if (keys.count("Value") && events.characteristicValue) {
      // Typed guards the read below: the array is taken as bytes, which holds only for type "ay".
      if (GVariant* v = Typed(path, kCharacteristic, "Value", G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(v, &size, 1));
        // Each notified value is handed on as it arrives; the next change replaces it.
        events.characteristicValue(path, std::vector<uint8_t>(data, data + size));
      }
    }
    if (keys.count("WriteAcquired") && events.writeAcquired) events.writeAcquired(path);
  } else if (name == kBattery) {
    if (keys.count("Percentage") && events.batteryPercentage) {
      if (GVariant* v = Typed(path, kBattery, "Percentage", G_VARIANT_TYPE_BYTE)) {
        events.batteryPercentage(path, g_variant_get_byte(v));
      }
    }
  }
}

// The result is borrowed from the cache: it is valid only until the property is replaced or
// erased, so callers copy what they need before handing on control.
GVariant* ObjectCache::Raw(const std::string& path, const char* interface,
                           const char* property) const {
  BLUEZ_ON_LOOP(loop_);
  auto object = objects_.find(path);
  if (object == objects_.end()) return nullptr;
  auto props = object->second.interfaces.find(interface);
  if (props == object->second.interfaces.end()) return nullptr;
  auto value = props->second.find(property);
  return value == props->second.end() ? nullptr : value->second.get();
}

// A null result means absent or of another type, and only the second is reported.
GVariant* ObjectCache::Typed(const std::string& path, const char* interface, const char* property,
                             const GVariantType* type) const {
  GVariant* value = Raw(path, interface, property);
  if (!value || g_variant_is_of_type(value, type)) return value;
  // The type's string is not null-terminated at its end, so its length is passed along.
  Complain(path + " " + interface + "." + property + " has type '" +
           g_variant_get_type_string(value) + "', not '" +
           std::string(g_variant_type_peek_string(type), g_variant_type_get_string_length(type)) +
           "'; taken as absent");
  return nullptr;
}

bool ObjectCache::Has(const std::string& path, const char* interface) const {
  BLUEZ_ON_LOOP(loop_);
  auto object = objects_.find(path);
  return object != objects_.end() && object->second.interfaces.count(interface);
}

// The optional getters return nullopt alike for a missing object, interface or property and for a
// wrong type.
std::optional<std::string> ObjectCache::String(const std::string& path, const char* interface,
                                               const char* property) const {
  GVariant* v = Typed(path, interface, property, G_VARIANT_TYPE_STRING);
  if (!v) return std::nullopt;
  return std::string(g_variant_get_string(v, nullptr));
}

// Absent and false stay distinct: Notifications::Enable relies on the mere presence of
// "NotifyAcquired".
std::optional<bool> ObjectCache::Bool(const std::string& path, const char* interface,
                                      const char* property) const {
  GVariant* v = Typed(path, interface, property, G_VARIANT_TYPE_BOOLEAN);
  if (!v) return std::nullopt;
  return g_variant_get_boolean(v) != FALSE;
}

std::optional<int16_t> ObjectCache::Int16(const std::string& path, const char* interface,
                                          const char* property) const {
  GVariant* v = Typed(path, interface, property, G_VARIANT_TYPE_INT16);
  if (!v) return std::nullopt;
  return g_variant_get_int16(v);
}

std::optional<uint16_t> ObjectCache::Uint16(const std::string& path, const char* interface,
                                            const char* property) const {
  GVariant* v = Typed(path, interface, property, G_VARIANT_TYPE_UINT16);
  if (!v) return std::nullopt;
  return g_variant_get_uint16(v);
}

// An empty array gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> ObjectCache::Strings(const std::string& path,
                                                             const char* interface,
                                                             const char* property) const {
  GVariant* v = Typed(path, interface, property, G_VARIANT_TYPE_STRING_ARRAY);
  if (!v) return std::nullopt;
  std::vector<std::string> items;
  GVariantIter iter;
  const gchar* item;
  g_variant_iter_init(&iter, v);
  while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
  return items;
}

// Lists the direct children that have the interface; an unknown parent gives an empty list.
std::vector<std::string> ObjectCache::Children(const std::string& parent,
                                               const char* interface) const {
  BLUEZ_ON_LOOP(loop_);
  std::vector<std::string> result;
  auto children = children_.find(parent);
  if (children == children_.end()) return result;
  for (auto& path : children->second) {
    if (Has(path, interface)) result.push_back(path);
  }
  return result;
}

// The parent may be named here without being cached itself.
std::optional<std::string> ObjectCache::Parent(const std::string& path) const {
  BLUEZ_ON_LOOP(loop_);
  auto object = objects_.find(path);
  if (object == objects_.end() || object->second.parent.empty()) return std::nullopt;
  return object->second.parent;
}

std::vector<std::string> ObjectCache::All(const char* interface) const {
  BLUEZ_ON_LOOP(loop_);
  std::vector<std::string> result;
  for (auto& [path, object] : objects_) {
    if (object.interfaces.count(interface)) result.push_back(path);
  }
  return result;
}

// Nullopt if the text is missing or does not parse; only the unparsable case is reported here.
std::optional<uint64_t> ObjectCache::Address(const std::string& device) const {
  auto text = String(device, kDevice, "Address");
  if (!text) return std::nullopt;
  auto address = ParseAddressText(*text);
  if (!address)
    Complain(device + " " + kDevice + ".Address is not an address: '" + *text +
             "'; taken as absent");
  return address;
}

// Reads the reply of an acquire call, a descriptor handle and the MTU. The handle is not a
// descriptor but an index into `fds`: with one descriptor in the list, only 0 is accepted.
std::optional<std::pair<pandrel::support::Fd, uint16_t>> ObjectCache::AcquiredSocket(
    GVariant* reply, GUnixFDList* fds) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(hq)")) || !fds) return std::nullopt;
  gint32 handle = 0;
  guint16 mtu = 0;
  g_variant_get(reply, "(hq)", &handle, &mtu);
  if (handle < 0 || handle >= g_unix_fd_list_get_length(fds)) return std::nullopt;
  // g_unix_fd_list_get returns a duplicate, so this Fd owns its own descriptor and the list keeps
  // the other. On failure it returns -1.
  pandrel::support::Fd fd(g_unix_fd_list_get(fds, handle, nullptr));
  if (!fd) return std::nullopt;
  return std::make_pair(std::move(fd), mtu);
}

}  // namespace pandrel::ble::bluez
