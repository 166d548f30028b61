/*
 * Exports simulated objects on a D-Bus connection and keeps a client's view of them in step with
 * stored state. Managed objects live in objects_, which feeds lookups, the object tree reply and
 * the added/removed signals; unmanaged interfaces answer calls but appear in none of these. GDBus
 * reaches an interface through the static vtable, whose callbacks receive the raw Interface
 * pointer given at registration. Property writes update the stored value at once but queue their
 * signal, and an idle callback or the next structural change flushes the queue. Flushing before a
 * structural change keeps signals in the order the changes happened.
 */
#include "sim/sim_bus.h"

#include <string>

#include "sim/bluez/interfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pandrel::sim {
namespace {

// The sim's own control interface.
constexpr const char* kSimControlXml = R"XML(
 <interface name="org.pandrel.Sim1">
  <method name="Flood"><arg name="address" type="s" direction="in"/><arg name="code" type="q" direction="in"/>
   <arg name="count" type="u" direction="in"/><arg name="size" type="u" direction="in"/><arg name="rate" type="u" direction="in"/></method>
  <method name="Stats"><arg name="address" type="s" direction="in"/><arg name="writes" type="t" direction="out"/>
   <arg name="bytes" type="t" direction="out"/><arg name="notifications" type="t" direction="out"/></method>
  <method name="DropLink"><arg name="address" type="s" direction="in"/></method>
  <method name="EmitMalformed"/>
  <method name="WaitHeld"><arg name="count" type="u" direction="in"/></method>
  <method name="PowerCycle"/>
  <method name="ReplugAdapter"><arg name="name" type="s" direction="in"/><arg name="away_ms" type="u" direction="in"/></method>
 </interface>
)XML";

void MethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                gpointer data) {
  auto* interface = static_cast<Interface*>(data);
  GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
  // The sender is null on a peer-to-peer connection, and std::string can't be built from null. The
  // descriptor list is null when the message carried none. A handler has to complete the
  // invocation itself, since nothing is returned on its behalf after onCall.
  Call call{sender ? sender : "", method, params, invocation,
            g_dbus_message_get_unix_fd_list(message)};
  if (interface->onCall) {
    interface->onCall(call);
  } else {
    ReturnError(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
  }
}

GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError** error, gpointer data) {
  auto* interface = static_cast<Interface*>(data);
  auto it = interface->properties.find(property);
  if (it == interface->properties.end()) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", property);
    return nullptr;
  }
  // GDBus takes ownership of the returned reference, so the map's own reference must stay
  // untouched. The value is sent as stored, without passing through OnWire, so retyping doesn't
  // affect a direct property read.
  return g_variant_ref(it->second.get());
}

// An empty string from onSet means success; other text becomes the error message. Nothing is
// stored here, so a handler that accepts a value has to update the property itself, for example
// through Bus::Set, which also announces it.
gboolean SetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* property, GVariant* value, GError** error, gpointer data) {
  auto* interface = static_cast<Interface*>(data);
  std::string failure =
      interface->onSet ? interface->onSet(property, value) : "Property is read-only";
  if (failure.empty()) return TRUE;
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", failure.c_str());
  return FALSE;
}

const GDBusInterfaceVTable kVTable = {MethodCall, GetProperty, SetProperty, {}};

}  // namespace

void ReturnError(GDBusMethodInvocation* invocation, const std::string& name,
                 const std::string& message) {
  g_dbus_method_invocation_return_dbus_error(invocation, name.c_str(), message.c_str());
}

// Splits at the first colon only, which works because D-Bus error names can't contain one.
// "org.bluez.Error.Failed:link: lost" gives the name "org.bluez.Error.Failed" and the message
// "link: lost"; without a colon the whole text is the name and the message is empty.
void ReturnConfiguredError(GDBusMethodInvocation* invocation, const std::string& nameAndMessage) {
  const auto colon = nameAndMessage.find(':');
  if (colon == std::string::npos) {
    ReturnError(invocation, nameAndMessage, "");
  } else {
    ReturnError(invocation, nameAndMessage.substr(0, colon), nameAndMessage.substr(colon + 1));
  }
}

Bus::Bus(GDBusConnection* connection) : connection_(connection) {
  GError* error = nullptr;
  const std::string xml =
      std::string("<node>") + kObjectManagerXml + kBluezObjectsXml + kSimControlXml + "</node>";
  // Parsed before any registration, because Register looks up every interface in this description.
  introspection_ = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (!introspection_) {
    std::fprintf(stderr, "pandrel-sim: %s\n", error->message);
    std::exit(2);
  }
  Interface manager{"org.freedesktop.DBus.ObjectManager", {}, nullptr, nullptr};
  manager.onCall = [this](const Call& call) {
    // Queued changes are already in the stored properties, so the snapshot includes them. Sending
    // their signals first keeps a client from receiving, after the reply, changes older than the
    // snapshot.
    Flush();
    GVariant* objects = ManagedObjects();
    g_dbus_method_invocation_return_value(call.reply, g_variant_new_tuple(&objects, 1));
  };
  unmanaged_.push_back(std::make_unique<Interface>(std::move(manager)));
  Register("/", unmanaged_.back().get());
}

// The interface must be declared in the parsed XML and must stay at the same address while
// registered, since GDBus keeps the raw pointer as callback data. Failure ends the process,
// including when the same interface name is already exported at that path.
guint Bus::Register(const std::string& path, Interface* interface) {
  GDBusInterfaceInfo* info =
      g_dbus_node_info_lookup_interface(introspection_, interface->name.c_str());
  if (!info) {
    std::fprintf(stderr, "pandrel-sim: unknown interface %s\n", interface->name.c_str());
    std::exit(2);
  }
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(connection_, path.c_str(), info, &kVTable, interface,
                                               nullptr, &error);
  if (id == 0) {
    std::fprintf(stderr, "pandrel-sim: cannot export %s: %s\n", path.c_str(), error->message);
    std::exit(2);
  }
  return id;
}

void Bus::AddUnmanaged(const std::string& path, Interface interface) {
  unmanaged_.push_back(std::make_unique<Interface>(std::move(interface)));
  Register(path, unmanaged_.back().get());
}

void Bus::Retype(const std::string& path, const std::string& interface,
                 const std::string& property) {
  retyped_.push_back(Retyped{path, interface, property});
}

// Applies on the paths that build signals and the object tree. A retyped property is replaced by
// an int32 whatever its stored type, while the stored value stays unchanged. The rule covers the
// path and its descendants: a rule for "/a/b" matches "/a/b/c" but not "/a/bc", because the slash
// is part of the prefix. The replacement is a floating variant, which the builder's "v" format
// consumes; a stored value gains a reference instead.
GVariant* Bus::OnWire(const std::string& path, const std::string& interface,
                      const std::string& property, GVariant* value) const {
  for (const auto& r : retyped_) {
    if (r.interface == interface && r.property == property &&
        (path == r.path || path.rfind(r.path + "/", 0) == 0)) {
      return g_variant_new_int32(7);
    }
  }
  return value;
}

GVariant* Bus::PropertiesOf(const std::string& path, const Interface& interface) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : interface.properties) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(),
                          OnWire(path, interface.name, name, value.get()));
  }
  return g_variant_builder_end(&builder);
}

GVariant* Bus::ManagedObjects() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto& [path, object] : objects_) {
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    for (const auto& interface : object.interfaces) {
      g_variant_builder_add(&interfaces, "{s@a{sv}}", interface->name.c_str(),
                            PropertiesOf(path, *interface));
    }
    g_variant_builder_add(&builder, "{o@a{sa{sv}}}", path.c_str(),
                          g_variant_builder_end(&interfaces));
  }
  return g_variant_builder_end(&builder);
}

void Bus::Add(const std::string& path, Interface interface) {
  // Sends older property changes before the new interface is announced.
  Flush();
  Object& object = objects_[path];
  object.path = path;
  GVariantBuilder added;
  g_variant_builder_init(&added, G_VARIANT_TYPE("a{sa{sv}}"));
  // Held by pointer so that growth of the interfaces vector can't move the object GDBus points to.
  // Registration comes before the signal, so a client that reacts to it can already call the
  // interface. The signal names only this interface, even if the path already had others.
  auto owned = std::make_unique<Interface>(std::move(interface));
  object.registrations.push_back(Register(path, owned.get()));
  g_variant_builder_add(&added, "{s@a{sv}}", owned->name.c_str(), PropertiesOf(path, *owned));
  object.interfaces.push_back(std::move(owned));
  g_dbus_connection_emit_signal(
      connection_, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
      g_variant_new("(o@a{sa{sv}})", path.c_str(), g_variant_builder_end(&added)), nullptr);
}

// An empty names list removes every interface at the path. An unknown path or names that match
// nothing produce no removal signal.
void Bus::Remove(const std::string& path, const std::vector<std::string>& names) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  Flush();
  Object& object = it->second;
  GVariantBuilder removed;
  g_variant_builder_init(&removed, G_VARIANT_TYPE("as"));
  bool any = false;
  // Walks backwards so that erasing an entry doesn't shift those still to be visited. Interfaces
  // and registrations are parallel vectors and must be erased at the same index.
  for (size_t i = object.interfaces.size(); i-- > 0;) {
    // A copy, because the name is still needed after erase destroys the interface.
    const std::string name = object.interfaces[i]->name;
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    // Unregister before erasing, while the pointer held by GDBus still refers to a live interface.
    g_dbus_connection_unregister_object(connection_, object.registrations[i]);
    object.interfaces.erase(object.interfaces.begin() + static_cast<long>(i));
    object.registrations.erase(object.registrations.begin() + static_cast<long>(i));
    g_variant_builder_add(&removed, "s", name.c_str());
    any = true;
  }
  GVariant* list = g_variant_builder_end(&removed);
  if (any) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/", "org.freedesktop.DBus.ObjectManager",
                                  "InterfacesRemoved", g_variant_new("(o@as)", path.c_str(), list),
                                  nullptr);
  } else {
    // No signal consumes the floating list here, so it is sunk and released to avoid a leak.
    g_variant_unref(g_variant_ref_sink(list));
  }
  if (object.interfaces.empty()) objects_.erase(it);
}

void Bus::RemoveTree(const std::string& path) {
  // Paths are copied first because Remove erases from objects_, which would disturb this
  // iteration. The reverse walk gives children first only as long as objects_ yields a parent
  // before its descendants.
  std::vector<std::string> paths;
  for (const auto& [p, object] : objects_) {
    if (p == path || p.rfind(path + "/", 0) == 0) paths.push_back(p);
  }
  // Children first, as bluetoothd tears them down.
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) Remove(*p);
}

bool Bus::Has(const std::string& path, const std::string& interface) const {
  return Find(path, interface) != nullptr;
}

Interface* Bus::Find(const std::string& path, const std::string& interface) const {
  auto it = objects_.find(path);
  if (it == objects_.end()) return nullptr;
  for (const auto& i : it->second.interfaces) {
    if (i->name == interface) return i.get();
  }
  return nullptr;
}

// Returns a borrowed pointer, or null if the path, interface or property is absent. Take a
// reference before replacing or removing the property if the value is still needed.
GVariant* Bus::Get(const std::string& path, const std::string& interface,
                   const std::string& property) const {
  Interface* i = Find(path, interface);
  if (!i) return nullptr;
  auto it = i->properties.find(property);
  return it == i->properties.end() ? nullptr : it->second.get();
}

void Bus::Set(const std::string& path, const std::string& interface, const std::string& property,
              GVariant* value) {
  // Wrapped before the lookup so that the early return handles the passed value too.
  pandrel::support::Variant owned = pandrel::support::Sink(value);
  Interface* i = Find(path, interface);
  if (!i) return;
  i->properties[property] = pandrel::support::Sink(owned.get());
  Queue(path, interface, property, owned.get());
}

// Drops the stored value, so later reads fail until it is set again. A property that isn't stored
// queues nothing.
void Bus::Invalidate(const std::string& path, const std::string& interface,
                     const std::string& property) {
  Interface* i = Find(path, interface);
  if (!i || !i->properties.erase(property)) return;
  Queue(path, interface, property, nullptr);
}

// Merges changes per path and interface into one pending signal; a null value means invalidated.
// The latest state wins and a property sits in only one of the two lists: setting it to 1, then 2,
// then invalidating it leaves one invalidated entry, and the values 1 and 2 are never sent.
void Bus::Queue(const std::string& path, const std::string& interface, const std::string& property,
                GVariant* value) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.path == path && p.interface == interface;
  });
  if (it == pending_.end()) {
    pending_.push_back(Pending{path, interface, {}, {}});
    it = pending_.end() - 1;
  }
  auto& invalidated = it->invalidated;
  invalidated.erase(std::remove(invalidated.begin(), invalidated.end(), property),
                    invalidated.end());
  if (value) {
    it->changed[property] = pandrel::support::Sink(value);
  } else {
    it->changed.erase(property);
    invalidated.push_back(property);
  }
  if (flushSource_ == 0) {
    flushSource_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* bus = static_cast<Bus*>(data);
          // Cleared first so that Flush doesn't try to remove the source that is now running; the
          // return value removes it.
          bus->flushSource_ = 0;
          bus->Flush();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void Bus::Flush() {
  if (flushSource_ != 0) {
    g_source_remove(flushSource_);
    flushSource_ = 0;
  }
  // Taken out of the member first, so the loop works on a fixed batch and later changes start a
  // new one.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) {
    if (!objects_.count(p.path)) continue;
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    for (auto& [name, value] : p.changed) {
      g_variant_builder_add(&changed, "{sv}", name.c_str(),
                            OnWire(p.path, p.interface, name, value.get()));
    }
    for (auto& name : p.invalidated) g_variant_builder_add(&invalidated, "s", name.c_str());
    // The array formats take the builders by pointer and end them, so neither needs a separate end
    // call.
    g_dbus_connection_emit_signal(
        connection_, nullptr, p.path.c_str(), "org.freedesktop.DBus.Properties",
        "PropertiesChanged",
        g_variant_new("(sa{sv}as)", p.interface.c_str(), &changed, &invalidated), nullptr);
  }
}

}  // namespace pandrel::sim
