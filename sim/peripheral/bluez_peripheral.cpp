/*
 * Plays a Q5 through a real BlueZ adapter: it exports a GATT application and an advertisement on
 * the bus and asks bluetoothd to register both. Start runs a chain of steps, each begun by the one
 * before, and Finish reports the result once and starts the timers. After that bluetoothd calls
 * in: writes go to the behaviour object, and its answers leave as changes of a characteristic's
 * Value. The nodes hold the state that all the D-Bus callbacks share. Stop cancels pending calls
 * first, so that no reply reaches an object that has gone.
 */
#include "sim/peripheral/bluez_peripheral.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "sim/bluez/interfaces.h"
#include "sim/bluez/values.h"

namespace pandrel::sim {
namespace {

// The services and characteristics lie below this path, and bluetoothd asks for them here with
// GetManagedObjects. The advertisement has a path outside this tree because it is registered
// separately.
constexpr const char* kRootPath = "/org/pandrel/sim/q5";
constexpr const char* kAdvertisementPath = "/org/pandrel/sim/advertisement0";
constexpr int kCallTimeoutMs = 10000;

// Joins the interface fragments under a single node, as the parser wants one root element. The
// caller owns the result; the destructor releases it.
GDBusNodeInfo* ParseInterfaces() {
  const std::string xml = std::string("<node>") + kObjectManagerXml + kApplicationXml + "</node>";
  return g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
}

// "00:AA:01:01:00:01" -> 0x0001, the default name suffix.
uint16_t LastTwoBytes(const std::string& address) {
  // Offset 12 is where the fifth byte starts, after four groups of three characters. An address of
  // another length, or one without two hex numbers there, gives 0.
  unsigned high = 0, low = 0;
  if (address.size() != 17 || std::sscanf(address.c_str() + 12, "%2x:%2x", &high, &low) != 2)
    return 0;
  return static_cast<uint16_t>(high << 8 | low);
}

}  // namespace

// One exported object. GDBus gets its address as user data, so a node must stay in place from
// Export until Stop has unregistered it.
struct BluezPeripheral::Node {
  enum class Kind { Root, Service, Characteristic, Advertisement } kind;
  // Leads the static D-Bus callbacks back to the peripheral.
  BluezPeripheral* owner;
  std::string path;
  // For the advertisement this is the service it announces; the root leaves it at 0.
  uint16_t uuid = 0;
  std::string servicePath;
  std::vector<std::string> flags;
  bool notifying = false;
  // The last value passed to Notify, or the starting one. ReadValue and the Value property both
  // come from here.
  std::vector<uint8_t> value;

  // Gives the name under which Export looks up the introspection data and ManagedObjects lists the
  // node, so both must find it in the parsed XML.
  const char* Interface() const {
    switch (kind) {
      case Kind::Root:
        return kObjectManagerInterface;
      case Kind::Service:
        return kServiceInterface;
      case Kind::Characteristic:
        return kCharacteristicInterface;
      case Kind::Advertisement:
        return kAdvertisementInterface;
    }
    return "";
  }
};

// Takes its own reference to the bus and builds the nodes, but nothing is visible on the bus until
// Start exports them.
BluezPeripheral::BluezPeripheral(GDBusConnection* bus, PeripheralOptions options)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      options_(std::move(options)),
      adapterPath_("/org/bluez/" + options_.adapter),
      interfaces_(ParseInterfaces()),
      cancellable_(g_cancellable_new()) {
  using Kind = Node::Kind;
  // Sets the owner for every node in one place. Each node is allocated separately, so its address
  // does not change when the vector grows.
  auto add = [this](Node node) {
    node.owner = this;
    nodes_.push_back(std::make_unique<Node>(std::move(node)));
  };
  const std::string root = kRootPath;
  const std::vector<std::string> channelFlags{"write", "write-without-response", "notify"};
  add({.kind = Kind::Root, .path = root});
  add({.kind = Kind::Service, .path = root + "/service0", .uuid = kQ5ServiceUuid});
  add({.kind = Kind::Characteristic,
       .path = root + "/service0/char0",
       .uuid = kRxTxUuid,
       .servicePath = root + "/service0",
       .flags = channelFlags});
  add({.kind = Kind::Characteristic,
       .path = root + "/service0/char1",
       .uuid = kOtaUuid,
       .servicePath = root + "/service0",
       .flags = channelFlags});
  add({.kind = Kind::Service, .path = root + "/service1", .uuid = kBatteryServiceUuid});
  add({.kind = Kind::Characteristic,
       .path = root + "/service1/char0",
       .uuid = kBatteryLevelUuid,
       .servicePath = root + "/service1",
       .flags = {"read", "notify"},
       .value = {behaviour_.BatteryLevel()}});
  // Carries the Q5 service's UUID too, which is why Find looks at the kind as well as the UUID.
  add({.kind = Kind::Advertisement, .path = kAdvertisementPath, .uuid = kQ5ServiceUuid});
}

BluezPeripheral::~BluezPeripheral() {
  // Must come before the references are released, since it still uses the bus and the cancellable.
  Stop();
  g_object_unref(cancellable_);
  g_dbus_node_info_unref(interfaces_);
  g_object_unref(bus_);
}

// Looks among the characteristics only and returns null for other UUIDs. Callers that use the
// result unchecked ask for the battery level or the RX/TX characteristic, which the constructor
// adds.
BluezPeripheral::Node* BluezPeripheral::Find(uint16_t uuid) const {
  for (const auto& node : nodes_)
    if (node->kind == Node::Kind::Characteristic && node->uuid == uuid) return node.get();
  return nullptr;
}

// Reads the adapter's address, derives the name, exports the nodes and registers the application;
// the advertisement follows from that reply. The result reaches done through Finish, with an empty
// text for success. The name has to be set before bluetoothd reads the advertisement's properties.
void BluezPeripheral::Start(std::function<void(const std::string& error)> done) {
  done_ = std::move(done);
  GError* error = nullptr;
  // A blocking call will do here because BlueZ needs nothing from this process to answer it. It
  // also shows early whether the adapter exists.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.bluez", adapterPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.bluez.Adapter1", "Address"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    std::string text = "no adapter " + options_.adapter + " in BlueZ: " + error->message;
    g_error_free(error);
    Finish(text);
    return;
  }
  GVariant* address = nullptr;
  g_variant_get(reply, "(v)", &address);
  // The text belongs to the variant, so it is copied before the variant is released.
  adapterAddress_ = g_variant_get_string(address, nullptr);
  g_variant_unref(address);
  g_variant_unref(reply);
  // A configured suffix wins, even 0; without one, an address ending in 00:01 gives suffix 1.
  name_ = Q5Name(options_.nameSuffix.value_or(LastTwoBytes(adapterAddress_)));
  if (std::string failure = Export(); !failure.empty()) return Finish(failure);
  RegisterApplication();
}

// Registers every node with the same callbacks and returns an empty text on success. After a
// failure the nodes already registered stay in registrations_, where Stop finds them.
std::string BluezPeripheral::Export() {
  // There is no setter, as none of the properties is changed by a client.
  static const GDBusInterfaceVTable vtable{
      &BluezPeripheral::OnMethodCall, &BluezPeripheral::OnGetProperty, nullptr, {}};
  for (const auto& node : nodes_) {
    GDBusInterfaceInfo* interface =
        g_dbus_node_info_lookup_interface(interfaces_, node->Interface());
    GError* error = nullptr;
    guint id = g_dbus_connection_register_object(bus_, node->path.c_str(), interface, &vtable,
                                                 node.get(), nullptr, &error);
    if (id == 0) {
      std::string failure = "cannot export " + node->path + ": " + error->message;
      g_error_free(error);
      return failure;
    }
    registrations_.push_back(id);
  }
  return "";
}

// Asynchronous because bluetoothd calls GetManagedObjects on this process before it replies. A
// blocking call would hold up the main loop that has to answer, and both sides would wait until
// the timeout.
void BluezPeripheral::RegisterApplication() {
  g_dbus_connection_call(
      bus_, "org.bluez", adapterPath_.c_str(), "org.bluez.GattManager1", "RegisterApplication",
      g_variant_new("(oa{sv})", kRootPath, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, void* data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Tested before data is used: a cancelled call can report back after the peripheral has
        // been destroyed. The other asynchronous replies keep to the same order.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
        auto* self = static_cast<BluezPeripheral*>(data);
        if (!reply) {
          std::string text = std::string("RegisterApplication failed: ") + error->message;
          g_error_free(error);
          return self->Finish(text);
        }
        g_variant_unref(reply);
        // Tells Stop that there is an application to unregister.
        self->applicationRegistered_ = true;
        self->RegisterAdvertisement();
      },
      this);
}

// Used at startup and again by Readvertise. done_ tells the two apart, because it is set only
// until Finish has run.
void BluezPeripheral::RegisterAdvertisement() {
  g_dbus_connection_call(
      bus_, "org.bluez", adapterPath_.c_str(), "org.bluez.LEAdvertisingManager1",
      "RegisterAdvertisement", g_variant_new("(oa{sv})", kAdvertisementPath, nullptr), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, void* data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
        auto* self = static_cast<BluezPeripheral*>(data);
        // Cleared on success and on failure alike, so that the next round can begin.
        self->readvertising_ = false;
        if (!reply) {
          std::string text = std::string("RegisterAdvertisement failed: ") + error->message;
          g_error_free(error);
          // A later re-registration may still succeed (the controller can refuse while connected).
          if (!self->done_) return g_printerr("pandrel-sim-peripheral: %s\n", text.c_str());
          return self->Finish(text);
        }
        g_variant_unref(reply);
        self->advertisementRegistered_ = true;
        // Only the first registration completes the startup. Calling Finish for later ones would
        // start the timers a second time.
        if (self->done_) self->Finish("");
      },
      this);
}

// Takes the advertisement down and registers it again, in three calls that follow one another:
// look for a connected central, unregister, register. readvertising_ stays set through all of
// them, so a trigger that comes in between does nothing.
void BluezPeripheral::Readvertise() {
  if (readvertising_) return;
  readvertising_ = true;
  // Never while a central is connected: re-enabling advertising during a connection confuses the
  // emulated link ("Device ... is already connected" in bluetoothd, and service discovery fails).
  g_dbus_connection_call(
      bus_, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, void* data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
        auto* self = static_cast<BluezPeripheral*>(data);
        // When BlueZ does not answer, a connection is assumed, and the advertisement is left as it
        // is.
        bool connected = !reply || self->CentralConnected(reply);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        if (connected) {
          self->readvertising_ = false;
          return;
        }
        // Nothing has to be removed if an earlier registration failed or bluetoothd has released
        // the advertisement. The flag is cleared before the call goes out, so Stop does not
        // unregister it a second time.
        if (!std::exchange(self->advertisementRegistered_, false))
          return self->RegisterAdvertisement();
        g_dbus_connection_call(
            self->bus_, "org.bluez", self->adapterPath_.c_str(), "org.bluez.LEAdvertisingManager1",
            "UnregisterAdvertisement", g_variant_new("(o)", kAdvertisementPath), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, self->cancellable_,
            [](GObject* source, GAsyncResult* result, void* data) {
              GError* error = nullptr;
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                return g_error_free(error);
              // A failed removal is ignored; the registration that follows reports its own result.
              if (reply) g_variant_unref(reply);
              if (error) g_error_free(error);
              static_cast<BluezPeripheral*>(data)->RegisterAdvertisement();
            },
            self);
      },
      this);
}

// Tells whether a device of this adapter is connected, judging by the Connected property in a
// GetManagedObjects reply.
bool BluezPeripheral::CentralConnected(GVariant* managedObjects) const {
  GVariantIter* objects = nullptr;
  g_variant_get(managedObjects, "(a{oa{sa{sv}}})", &objects);
  // The closing slash keeps adapters apart: "/org/bluez/hci1/" does not match a device below
  // "/org/bluez/hci10/".
  const std::string prefix = adapterPath_ + "/";
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  bool connected = false;
  // The loop frees the previous interfaces value at each step and the last one when it runs to its
  // end. That is why a match skips the remaining entries with continue; a break would leak the
  // current value.
  while (g_variant_iter_loop(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    if (connected || std::strncmp(path, prefix.c_str(), prefix.size()) != 0) continue;
    GVariant* device =
        g_variant_lookup_value(interfaces, "org.bluez.Device1", G_VARIANT_TYPE_VARDICT);
    // Must be a gboolean, since "b" stores an int-sized value that would overrun a bool. A device
    // without the property counts as not connected.
    gboolean value = FALSE;
    connected = device && g_variant_lookup(device, "Connected", "b", &value) && value;
    if (device) g_variant_unref(device);
  }
  g_variant_iter_free(objects);
  return connected;
}

// Ends the startup. On success it starts whichever timers the options ask for, then it passes the
// result on; on failure it only passes it on.
void BluezPeripheral::Finish(const std::string& error) {
  if (error.empty() && options_.batteryIntervalMs > 0) {
    batteryTimer_ = g_timeout_add(
        options_.batteryIntervalMs,
        [](void* data) -> gboolean {
          auto* self = static_cast<BluezPeripheral*>(data);
          // A step that leaves the battery unchanged sends nothing.
          if (self->behaviour_.Discharge())
            self->Notify(*self->Find(kBatteryLevelUuid), {self->behaviour_.BatteryLevel()});
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  if (error.empty() && options_.readvertise) {
    // Readvertising has two triggers, this timer and the start of a discovery below.
    // readvertising_ keeps them from overlapping.
    periodicReadvertiseTimer_ = g_timeout_add(
        1000,
        [](void* data) -> gboolean {
          static_cast<BluezPeripheral*>(data)->Readvertise();
          return G_SOURCE_CONTINUE;
        },
        this);
    // Discovering turns true once the kernel's discovery is fully started; a report sent a little
    // after that is not dropped.
    discoveringWatch_ = g_dbus_connection_signal_subscribe(
        bus_, "org.bluez", "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.bluez.Adapter1", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, void* data) {
          // The arguments of PropertiesChanged are the interface name, the changed properties and
          // the invalidated names, so child 1 is the dictionary.
          GVariant* changed = g_variant_get_child_value(parameters, 1);
          gboolean discovering = FALSE;
          bool started = g_variant_lookup(changed, "Discovering", "b", &discovering) && discovering;
          g_variant_unref(changed);
          auto* self = static_cast<BluezPeripheral*>(data);
          // Signals that arrive while the delay is running join it, so one discovery leads to one
          // delayed round.
          if (!started || self->readvertiseTimer_) return;
          self->readvertiseTimer_ = g_timeout_add(
              200,
              [](void* data) -> gboolean {
                auto* self = static_cast<BluezPeripheral*>(data);
                // The source ends with this run. Clearing its id lets the next discovery start a
                // new delay and keeps Stop from removing a source that no longer exists.
                self->readvertiseTimer_ = 0;
                self->Readvertise();
                return G_SOURCE_REMOVE;
              },
              self);
        },
        this, nullptr);
  }
  // done_ is emptied before the call, so the callback already finds the startup finished and
  // cannot be called twice.
  if (done_) std::exchange(done_, nullptr)(error);
}

// Ends all activity and takes the objects off the bus. Every id and flag is cleared as it is used,
// so the destructor can call this again after an explicit stop. The cancellable stays cancelled,
// so the same object cannot be started a second time.
void BluezPeripheral::Stop() {
  // First of all, so that replies still on their way return without using this object.
  g_cancellable_cancel(cancellable_);
  if (batteryTimer_) g_source_remove(std::exchange(batteryTimer_, 0));
  if (readvertiseTimer_) g_source_remove(std::exchange(readvertiseTimer_, 0));
  if (periodicReadvertiseTimer_) g_source_remove(std::exchange(periodicReadvertiseTimer_, 0));
  if (discoveringWatch_)
    g_dbus_connection_signal_unsubscribe(bus_, std::exchange(discoveringWatch_, 0));
  if (floodSource_) g_source_remove(std::exchange(floodSource_, 0));
  // bluetoothd drops both by itself when this process leaves the bus; unregistering here only
  // makes a clean stop immediate.
  auto unregister = [this](bool& registered, const char* interface, const char* method,
                           const char* path) {
    // Only what bluetoothd has accepted is unregistered, and only once. The result does not
    // matter, and the timeout is shorter than elsewhere so that a silent daemon delays the stop by
    // two seconds at most per call.
    if (!std::exchange(registered, false)) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.bluez", adapterPath_.c_str(), interface, method, g_variant_new("(o)", path),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  };
  unregister(advertisementRegistered_, "org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement",
             kAdvertisementPath);
  unregister(applicationRegistered_, "org.bluez.GattManager1", "UnregisterApplication", kRootPath);
  // The objects go last, so they are still exported while bluetoothd handles the two calls above.
  for (guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
  registrations_.clear();
}

// Builds a node's property dictionary from its current state. Both ManagedObjects and
// OnGetProperty use it, so the two views agree. The result is floating, and the root has an empty
// dictionary.
GVariant* BluezPeripheral::Properties(const Node& node) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  switch (node.kind) {
    case Node::Kind::Root:
      break;
    case Node::Kind::Service:
      g_variant_builder_add(&builder, "{sv}", "UUID",
                            g_variant_new_string(FullUuid(node.uuid).c_str()));
      g_variant_builder_add(&builder, "{sv}", "Primary", g_variant_new_boolean(TRUE));
      break;
    case Node::Kind::Characteristic:
      g_variant_builder_add(&builder, "{sv}", "UUID",
                            g_variant_new_string(FullUuid(node.uuid).c_str()));
      g_variant_builder_add(&builder, "{sv}", "Service",
                            g_variant_new_object_path(node.servicePath.c_str()));
      g_variant_builder_add(&builder, "{sv}", "Flags", Strings(node.flags));
      g_variant_builder_add(&builder, "{sv}", "Notifying", g_variant_new_boolean(node.notifying));
      g_variant_builder_add(&builder, "{sv}", "Value", Bytes(node.value));
      break;
    case Node::Kind::Advertisement:
      g_variant_builder_add(&builder, "{sv}", "Type", g_variant_new_string("peripheral"));
      // Announces the full 128-bit text form of the UUID, in a list of one.
      g_variant_builder_add(&builder, "{sv}", "ServiceUUIDs", Strings({FullUuid(node.uuid)}));
      g_variant_builder_add(&builder, "{sv}", "LocalName", g_variant_new_string(name_.c_str()));
      g_variant_builder_add(&builder, "{sv}", "Discoverable", g_variant_new_boolean(TRUE));
      break;
  }
  return g_variant_builder_end(&builder);
}

// Lists the services and characteristics with their properties, in the form GetManagedObjects
// returns. The root and the advertisement are left out, since they are not part of the GATT
// application. The outer tuple is needed because a method's reply is always a tuple.
GVariant* BluezPeripheral::ManagedObjects() const {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (const auto& node : nodes_) {
    if (node->kind != Node::Kind::Service && node->kind != Node::Kind::Characteristic) continue;
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&interfaces, "{s@a{sv}}", node->Interface(), Properties(*node));
    // Passing the inner builder's address ends it and uses it up, so a new one is set up for each
    // node.
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", node->path.c_str(), &interfaces);
  }
  return g_variant_new("(a{oa{sa{sv}}})", &objects);
}

// Serves the calls of all nodes. The method name alone picks the branch, because GDBus admits only
// methods and arguments that the node's introspection data declares. Each branch answers the
// invocation exactly once.
void BluezPeripheral::OnMethodCall(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, void* userData) {
  auto& node = *static_cast<Node*>(userData);
  BluezPeripheral& self = *node.owner;
  if (std::strcmp(method, "GetManagedObjects") == 0) {
    g_dbus_method_invocation_return_value(invocation, self.ManagedObjects());
  } else if (std::strcmp(method, "Release") == 0) {
    // bluetoothd has already dropped the advertisement, so Stop need not unregister it and the
    // next Readvertise registers it directly.
    self.advertisementRegistered_ = false;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (std::strcmp(method, "ReadValue") == 0) {
    // Only the battery level has the "read" flag; the other two characteristics refuse.
    if (node.uuid != kBatteryLevelUuid) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                 "Read not permitted");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", Bytes(node.value)));
  } else if (std::strcmp(method, "WriteValue") == 0) {
    GVariant* bytes = g_variant_get_child_value(parameters, 0);
    gsize size = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    // Copied out first, as the data belongs to the variant released on the next line.
    std::vector<uint8_t> value(data, data + size);
    g_variant_unref(bytes);
    if (node.uuid != kRxTxUuid && node.uuid != kOtaUuid) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                 "Write not permitted");
      return;
    }
    // The write is answered before its notification goes out, as the device answers the ATT write
    // before it notifies.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self.OnWrite(node, std::move(value));
  } else if (std::strcmp(method, "StartNotify") == 0 || std::strcmp(method, "StopNotify") == 0) {
    // The two names first differ in their third letter: "Sta" starts and "Sto" stops.
    bool start = method[1] == 't' && method[2] == 'a';
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A repeated start or stop is answered but not announced again.
    if (node.notifying != start) {
      node.notifying = start;
      self.EmitNotifying(node);
    }
    // A subscription to RX/TX sets off the flood. While one is running StartFlood does nothing;
    // after it has ended, a new StartNotify runs it again from number 0.
    if (start && node.uuid == kRxTxUuid && self.options_.floodCount > 0) self.StartFlood();
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Builds the whole dictionary and picks one entry, so a property has the same value here as in
// ManagedObjects. The caller gets its own reference.
GVariant* BluezPeripheral::OnGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                         const char* property, GError** error, void* userData) {
  auto& node = *static_cast<Node*>(userData);
  GVariant* all = node.owner->Properties(node);
  GVariant* value = g_variant_lookup_value(all, property, nullptr);
  // The dictionary is floating, so it is sunk before it is released. The value found has a
  // reference of its own and remains valid.
  g_variant_unref(g_variant_ref_sink(all));
  // GDBus expects an error to be set whenever null is returned.
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return value;
}

// Passes a write to the simulated device. If that gives an answer, it is notified on the
// characteristic that was written.
void BluezPeripheral::OnWrite(Node& characteristic, std::vector<uint8_t> value) {
  if (auto answer = behaviour_.OnWrite(characteristic.uuid, value))
    Notify(characteristic, std::move(*answer));
}

void BluezPeripheral::Notify(Node& characteristic, std::vector<uint8_t> value) {
  // Stored even when nobody is subscribed, so a later read still returns the latest value.
  characteristic.value = std::move(value);
  // bluetoothd turns every change of Value into one notification to each subscribed central.
  if (!characteristic.notifying) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  // The signal has no destination and goes to every listener on the bus.
  g_variant_builder_add(&changed, "{sv}", "Value", Bytes(characteristic.value));
  g_dbus_connection_emit_signal(
      bus_, nullptr, characteristic.path.c_str(), "org.freedesktop.DBus.Properties",
      "PropertiesChanged", g_variant_new("(sa{sv}as)", kCharacteristicInterface, &changed, nullptr),
      nullptr);
}

// Announces the state in node.notifying, so the caller has to change that first.
void BluezPeripheral::EmitNotifying(Node& characteristic) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", "Notifying",
                        g_variant_new_boolean(characteristic.notifying));
  g_dbus_connection_emit_signal(
      bus_, nullptr, characteristic.path.c_str(), "org.freedesktop.DBus.Properties",
      "PropertiesChanged", g_variant_new("(sa{sv}as)", kCharacteristicInterface, &changed, nullptr),
      nullptr);
}

// Sends the configured number of values on the RX/TX characteristic, each with its sequence
// number. Only one flood runs at a time, and each starts counting from 0.
void BluezPeripheral::StartFlood() {
  if (floodSource_) return;
  floodSent_ = 0;
  // Batches from an idle source keep the main loop answering calls while the flood runs.
  floodSource_ = g_idle_add(
      [](void* data) -> gboolean {
        auto* self = static_cast<BluezPeripheral*>(data);
        Node& rxtx = *self->Find(kRxTxUuid);
        // At most 32 values go out in one run, so a flood of 100 takes four: 32, 32, 32 and 4.
        for (int batch = 0; batch < 32 && self->floodSent_ < self->options_.floodCount; ++batch) {
          // At least four bytes, as the sequence number needs that much room; the rest stays zero.
          std::vector<uint8_t> value(std::max(self->options_.floodSize, 4u), 0);
          uint32_t sequence = self->floodSent_++;
          // Lowest byte first: number 300 is stored as 2C 01 00 00.
          for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(sequence >> (8 * i));
          self->Notify(rxtx, std::move(value));
        }
        // A client that unsubscribes ends the flood here, even if values remain.
        if (self->floodSent_ < self->options_.floodCount && rxtx.notifying)
          return G_SOURCE_CONTINUE;
        // Without this, StartFlood would take the finished flood for a running one.
        self->floodSource_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace pandrel::sim
