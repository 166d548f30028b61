// The adapter and its devices: exporting them, discovery, advertisements, connecting, dropping the
// link, a replug.
#include "sim/simulator.h"

#include <cstdio>
#include <utility>

namespace pandrel::sim {

Simulator* Simulator::self_ = nullptr;

// Puts the agent manager, the adapters and the control object on the bus, then watches for clients
// that leave it. With no adapter present it returns before any of this, so neither the control
// object nor the watch exists then.
void Simulator::Export() {
  if (!adapterPresent_) return;
  bus_.Add("/org/bluez", {Interface{"org.bluez.AgentManager1",
                                    {},
                                    [](const Call& call) {
                                      g_dbus_method_invocation_return_value(call.reply, nullptr);
                                    },
                                    nullptr}});
  ExportAdapter();
  Interface control{
      "org.pandrel.Sim1", {}, [this](const Call& call) { ControlCall(call); }, nullptr};
  bus_.AddUnmanaged("/org/pandrel/Sim", std::move(control));
  g_dbus_connection_signal_subscribe(
      bus_.Connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        const gchar *name, *from, *to;
        // The ampersands borrow the strings from params, so nothing is freed here and they must
        // not be kept after the callback.
        g_variant_get(params, "(&s&s&s)", &name, &from, &to);
        // An empty new owner means that the name has left the bus. For a client ":1.42" the signal
        // carries ":1.42", ":1.42" and "", and ClientGone then ends what it held.
        if (*to == '\0') static_cast<Simulator*>(data)->ClientGone(name);
      },
      this, nullptr);
}

// Runs at start and again when Replug's timer fires, so it reads the current adapterPath_ and
// starts from Discovering false. Devices marked known come back at once, the others only when they
// next advertise.
void Simulator::ExportAdapter() {
  Interface adapter{
      "org.bluez.Adapter1",
      Props({{"Address", g_variant_new_string(adapterAddress_.c_str())},
             {"AddressType", g_variant_new_string("public")},
             {"Name", g_variant_new_string("pandrel-sim")},
             {"Alias", g_variant_new_string("pandrel-sim")},
             {"Class", g_variant_new_uint32(0x7c010c)},
             {"Powered", g_variant_new_boolean(powered_)},
             {"Discoverable", g_variant_new_boolean(false)},
             {"DiscoverableTimeout", g_variant_new_uint32(180)},
             {"Pairable", g_variant_new_boolean(false)},
             {"PairableTimeout", g_variant_new_uint32(0)},
             {"Discovering", g_variant_new_boolean(false)},
             {"UUIDs", Strings({})},
             {"Modalias", g_variant_new_string("usb:v1D6Bp0246d0542")},
             {"Roles", Strings({"central", "peripheral"})}}),
      [this](const Call& call) { AdapterCall(call); },
      [this](const std::string& property, GVariant* value) { return AdapterSet(property, value); }};
  bus_.Add(adapterPath_, std::move(adapter));
  // Further adapters see nothing: no device is in their range.
  for (size_t i = 0; i < otherAdapters_.size(); ++i) {
    // Six hex pairs, five colons and the terminator: 12 + 5 + 1 = 18.
    char address[18];
    std::snprintf(address, sizeof address, "00:1A:7D:DA:72:%02X", static_cast<unsigned>(i));
    const std::string path = "/org/bluez/" + otherAdapters_[i];
    bus_.Add(path, Interface{"org.bluez.Adapter1",
                             Props({{"Address", g_variant_new_string(address)},
                                    {"AddressType", g_variant_new_string("public")},
                                    {"Name", g_variant_new_string(otherAdapters_[i].c_str())},
                                    {"Alias", g_variant_new_string(otherAdapters_[i].c_str())},
                                    {"Powered", g_variant_new_boolean(true)},
                                    {"Discovering", g_variant_new_boolean(false)},
                                    {"UUIDs", Strings({})},
                                    {"Roles", Strings({"central", "peripheral"})}}),
                             [](const Call& call) {
                               // Discovery calls succeed here but change nothing: Discovering
                               // stays false and no device appears below this adapter.
                               if (call.method == "StartDiscovery" ||
                                   call.method == "StopDiscovery" ||
                                   call.method == "SetDiscoveryFilter") {
                                 return g_dbus_method_invocation_return_value(call.reply, nullptr);
                               }
                               ReturnError(call.reply, "org.bluez.Error.NotSupported",
                                           "Operation is not supported");
                             },
                             nullptr});
  }
  for (auto& device : devices_) {
    // Not seen yet, so no RSSI is published until the first advertisement.
    if (device->known) ExportDevice(*device, false);
  }
}

// Takes the adapter away and brings it back under a new name after awayMs. Everything below the
// old path has to go before adapterPath_ changes, because StopAdvertising and the RemoveTree call
// still use the old value. Sessions are cleared first, which leaves no discovery for Drop to
// resume advertising for.
void Simulator::Replug(const std::string& name, unsigned awayMs) {
  discovery_.clear();
  StopAdvertising();
  // Also stops the removal timers that StopAdvertising has just started for devices that are not
  // known.
  for (auto& d : devices_) Unexport(*d);
  bus_.RemoveTree(adapterPath_);
  for (auto& other : otherAdapters_) bus_.RemoveTree("/org/bluez/" + other);
  adapterPath_ = "/org/bluez/" + name;
  // Device paths contain the adapter path, so each is worked out again before ExportAdapter uses
  // it.
  for (auto& d : devices_) d->path = DevicePath(d->address);
  replugTimer_.Start(awayMs, [this] {
    ExportAdapter();
    return false;
  });
}

// D-Bus object paths allow no colons, so A1:B2 ends up as dev_A1_B2 below the adapter.
std::string Simulator::DevicePath(const std::string& address) const {
  std::string path = adapterPath_ + "/dev_" + address;
  for (auto& c : path) c = c == ':' ? '_' : c;
  return path;
}

// One discovering client with a filter is enough to lower the threshold for all of them, since the
// RSSI property is shared.
bool Simulator::ThresholdLowered() const {
  for (auto& [sender, client] : discovery_) {
    if (client.lowersThreshold) return true;
  }
  return false;
}

// Discovery is counted per sender: discovery_ holds the clients with a running session, filters_
// the last filter each one set, with or without a session. Advertising runs from the first session
// to the last.
void Simulator::AdapterCall(const Call& call) {
  if (call.method == "StartDiscovery") {
    if (!powered_) return ReturnError(call.reply, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (discovery_.count(call.sender)) {
      return ReturnError(call.reply, "org.bluez.Error.InProgress", "Operation already in progress");
    }
    if (startDiscoveryDelay_) {
      // A busy adapter: the answer comes late, the rest of the service answers meanwhile.
      auto timer = std::make_shared<Timer>();
      // The timer fires after this handler has returned, so it takes copies of reply and sender
      // rather than the reference to call. lateStarts_ holds the timer until it has fired.
      GDBusMethodInvocation* reply = call.reply;
      const std::string sender = call.sender;
      timer->Start(startDiscoveryDelay_, [this, timer, reply, sender] {
        StartDiscovery(sender, reply);
        lateStarts_.erase(timer);
        return false;
      });
      lateStarts_.insert(timer);
      HeldBack();
      return;
    }
    StartDiscovery(call.sender, call.reply);
  } else if (call.method == "StopDiscovery") {
    // A client can only stop its own session; another client's discovery does not count.
    if (!discovery_.erase(call.sender)) {
      return ReturnError(call.reply, "org.bluez.Error.Failed", "No discovery started");
    }
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    // Other clients may still be discovering, so advertising stops only with the last session.
    if (discovery_.empty()) StopAdvertising();
  } else if (call.method == "SetDiscoveryFilter") {
    pandrel::support::Variant filter =
        pandrel::support::Own(g_variant_get_child_value(call.params, 0));
    DiscoveryClient client;
    // bluetoothd reports every RSSI (threshold zero) once a client has any filter; an empty one
    // clears it.
    client.lowersThreshold = g_variant_n_children(filter.get()) > 0;
    filters_[call.sender] = client;
    // A running session has its own copy of the filter, made when it started, so that copy has to
    // be replaced too.
    if (discovery_.count(call.sender)) discovery_[call.sender] = client;
    g_dbus_method_invocation_return_value(call.reply, nullptr);
  } else if (call.method == "RemoveDevice") {
    const gchar* path;
    g_variant_get(call.params, "(&o)", &path);
    Device* d = Find(path);
    // A device that exists in the simulator but is not on the bus counts as unknown to the client.
    if (!d || !d->exported)
      return ReturnError(call.reply, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    // Only the bus object goes away. While discovery runs, a device that still advertises is
    // exported again by its next advertisement.
    Unexport(*d);
  } else if (call.method == "GetDiscoveryFilters") {
    g_dbus_method_invocation_return_value(
        call.reply, g_variant_new("(@as)", Strings({"UUIDs", "RSSI", "Pathloss", "Transport",
                                                    "DuplicateData"})));
  } else {
    ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
  }
}

void Simulator::StartDiscovery(const std::string& sender, GDBusMethodInvocation* reply) {
  // Checked again because a delayed start may arrive after the adapter was powered off.
  if (!powered_) return ReturnError(reply, "org.bluez.Error.NotReady", "Resource Not Ready");
  // Must be read before the insertion below, which makes discovery_ non-empty. A second client
  // joins the timers that already run.
  const bool first = discovery_.empty();
  discovery_[sender] = filters_[sender];
  g_dbus_method_invocation_return_value(reply, nullptr);
  if (first) StartAdvertising();
}

// Returns an empty string when the property was set, otherwise the error text.
std::string Simulator::AdapterSet(const std::string& property, GVariant* value) {
  if (property == "Powered") {
    powered_ = g_variant_get_boolean(value);
    bus_.Set(adapterPath_, "org.bluez.Adapter1", "Powered", g_variant_new_boolean(powered_));
    if (!powered_) {
      // Sessions end before the links are dropped, as Drop starts a device advertising again while
      // discovery is on. Powering on again does not bring the sessions back; clients must call
      // StartDiscovery anew.
      discovery_.clear();
      StopAdvertising();
      for (auto& d : devices_) Drop(*d);
    }
    return "";
  }
  if (property == "Alias" || property == "Discoverable" || property == "Pairable" ||
      property == "DiscoverableTimeout" || property == "PairableTimeout") {
    bus_.Set(adapterPath_, "org.bluez.Adapter1", property, g_variant_ref(value));
    return "";
  }
  return "Property is read-only";
}

// Clears up after a client that left the bus without stopping its discovery or notifications. It
// may be called for names that never used the simulator; the erase results keep those from causing
// any property change.
void Simulator::ClientGone(const std::string& name) {
  filters_.erase(name);
  if (discovery_.erase(name) && discovery_.empty()) StopAdvertising();
  for (auto& d : devices_) {
    for (auto& c : d->characteristics) {
      // Notifying turns false only when the last subscriber is gone. With two subscribers the
      // first departure changes nothing visible.
      if (c->notifyClients.erase(name) && c->notifyClients.empty()) {
        bus_.Set(c->path, kCharacteristicInterface, "Notifying", g_variant_new_boolean(false));
      }
    }
  }
}

void Simulator::StartAdvertising() {
  bus_.Set(adapterPath_, "org.bluez.Adapter1", "Discovering", g_variant_new_boolean(true));
  for (auto& device : devices_) {
    Device* d = device.get();
    // An interval of zero means that the device never advertises by itself.
    if (d->interval == 0) continue;
    // The first advertisement goes out at once, not after a full interval.
    Advertise(*d);
    d->advertise.Start(d->interval, [this, d] {
      Advertise(*d);
      return true;
    });
  }
}

// Ends the advertising timers and withdraws the RSSI of devices that are exported but not
// connected. Those that are not known are then taken off the bus after a while, unless they are
// seen again.
void Simulator::StopAdvertising() {
  bus_.Set(adapterPath_, "org.bluez.Adapter1", "Discovering", g_variant_new_boolean(false));
  for (auto& device : devices_) {
    Device* d = device.get();
    d->advertise.Stop();
    if (!d->exported || d->connected) continue;
    bus_.Invalidate(d->path, kDeviceInterface, "RSSI");
    // Makes the next advertisement publish an RSSI however little it differs from the last one.
    d->rssiReported = false;
    if (!d->known) {
      // The timeout is in seconds and the timer takes milliseconds: 30 gives 30000. The state is
      // checked again on firing, since the device may have been connected or discovery restarted
      // meanwhile.
      d->removal.Start(temporaryTimeout_ * 1000, [this, d] {
        if (!d->connected && !Discovering()) Unexport(*d);
        return false;
      });
    }
  }
}

// One received advertisement. It exports a device that is not on the bus yet, or else updates the
// RSSI if the change is large enough.
void Simulator::Advertise(Device& d) {
  // Being seen again cancels a pending removal.
  d.removal.Stop();
  if (d.connected) return;  // a connected Q5 does not advertise
  const int rssi =
      d.rssi + (d.rssiSwing ? g_rand_int_range(rand_, -d.rssiSwing, d.rssiSwing + 1) : 0);
  if (!d.exported) {
    // Set before the export, because ExportDevice publishes lastRssi as the first RSSI.
    d.lastRssi = rssi;
    ExportDevice(d, true);
    return;
  }
  // lastRssi is the last published value, not the last received one, so slow drift adds up. From
  // -60, a reading of -53 is held back (7) and -52 goes out (8). With threshold 0 even an
  // unchanged value is set.
  const int threshold = ThresholdLowered() ? 0 : 8;
  if (!d.rssiReported || std::abs(rssi - d.lastRssi) >= threshold) {
    d.lastRssi = rssi;
    d.rssiReported = true;
    bus_.Set(d.path, kDeviceInterface, "RSSI", g_variant_new_int16(static_cast<int16_t>(rssi)));
  }
}

// Accepts an object path, compared exactly, or an address in either letter case. Returns null when
// nothing matches; devices_ keeps ownership.
Device* Simulator::Find(const std::string& pathOrAddress) {
  for (auto& d : devices_) {
    if (d->path == pathOrAddress ||
        g_ascii_strcasecmp(d->address.c_str(), pathOrAddress.c_str()) == 0)
      return d.get();
  }
  return nullptr;
}

// Adds the device object with its link down and services unresolved. seen tells whether an
// advertisement led to it; only then is there an RSSI to show.
void Simulator::ExportDevice(Device& d, bool seen) {
  auto props = Props(
      {{"Address", g_variant_new_string(d.address.c_str())},
       {"AddressType", g_variant_new_string(d.addressType.c_str())},
       {"Alias", g_variant_new_string(d.name.empty() ? d.address.c_str() : d.name.c_str())},
       {"Paired", g_variant_new_boolean(false)},
       {"Bonded", g_variant_new_boolean(false)},
       {"Trusted", g_variant_new_boolean(false)},
       {"Blocked", g_variant_new_boolean(false)},
       {"LegacyPairing", g_variant_new_boolean(false)},
       {"Connected", g_variant_new_boolean(false)},
       {"UUIDs", Strings(d.gatt == "q5" ? std::vector<std::string>{FullUuid(kBatteryServiceUuid),
                                                                   FullUuid(kQ5ServiceUuid)}
                                        : std::vector<std::string>{})},
       {"Adapter", g_variant_new_object_path(adapterPath_.c_str())},
       {"ServicesResolved", g_variant_new_boolean(false)}});
  // A nameless device has no Name property at all, while its Alias falls back to the address.
  if (!d.name.empty()) props["Name"] = pandrel::support::Sink(g_variant_new_string(d.name.c_str()));
  if (seen) {
    props["RSSI"] = pandrel::support::Sink(g_variant_new_int16(static_cast<int16_t>(d.lastRssi)));
    d.rssiReported = true;
  }
  // The handlers outlive this call, so they capture a pointer to the device, which must stay alive
  // while its object is on the bus.
  Device* device = &d;
  Interface interface {
    kDeviceInterface, std::move(props),
        [this, device](const Call& call) { DeviceCall(*device, call); },
        [this, device](const std::string& property, GVariant* value) -> std::string {
          if (property != "Alias" && property != "Trusted" && property != "Blocked") {
            return "Property is read-only";
          }
          bus_.Set(device->path, kDeviceInterface, property, g_variant_ref(value));
          return "";
        }
  };
  bus_.Add(d.path, std::move(interface));
  d.exported = true;
}

void Simulator::Unexport(Device& d) {
  // Goes first: Drop still sets properties on the device and its characteristics, which must exist
  // until then.
  Drop(d);
  d.removal.Stop();
  bus_.RemoveTree(d.path);
  d.characteristics.clear();
  d.gattExported = false;
  d.exported = false;
  d.rssiReported = false;
}

// Connect is answered later, from Connected or Drop; until then connectCall holds the pending
// invocation. Disconnect is answered right away, even when there is no link.
void Simulator::DeviceCall(Device& d, const Call& call) {
  if (call.method == "Connect") {
    if (!powered_) return ReturnError(call.reply, "org.bluez.Error.NotReady", "Resource Not Ready");
    // Tested before connected, which stays true while the link lingers and would otherwise give a
    // plain success.
    if (d.lingering)
      return ReturnError(call.reply, "org.bluez.Error.AlreadyConnected", "Already Connected");
    if (d.connected) return g_dbus_method_invocation_return_value(call.reply, nullptr);
    if (d.connecting) return ReturnError(call.reply, "org.bluez.Error.InProgress", "In Progress");
    d.connecting = true;
    d.connectCall = call.reply;
    Device* device = &d;
    d.connectTimer.Start(d.connectDelay, [this, device] {
      Connected(*device);
      return false;
    });
    if (d.connectDelay) HeldBack();
  } else if (call.method == "Disconnect") {
    // bluetoothd answers once the link is down, before the property changes go out.
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    // With a lag of 500, connected stays true for another 500 ms and only then does Drop run.
    if (d.disconnectLag && d.connected && !d.lingering) {
      // A link that takes its time to go: a Connect meanwhile is told it is already connected.
      d.lingering = true;
      bus_.Set(d.path, kDeviceInterface, "ServicesResolved", g_variant_new_boolean(false));
      Device* device = &d;
      d.lagTimer.Start(d.disconnectLag, [this, device] {
        device->lingering = false;
        Drop(*device);
        return false;
      });
      return;
    }
    // A repeated Disconnect while lingering leaves the running timer to finish the job. During a
    // pending Connect this is the way to Drop, which fails that call.
    if (!d.lingering) Drop(d);
  } else if (call.method == "Pair") {
    ReturnError(call.reply, "org.bluez.Error.AuthenticationFailed", "Authentication Failed");
  } else {
    ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
  }
}

void Simulator::Connected(Device& d) {
  d.connecting = false;
  // Clearing connectCall here keeps Drop from answering the same invocation a second time.
  GDBusMethodInvocation* reply = std::exchange(d.connectCall, nullptr);
  // A configured failure leaves the device unconnected and free for another Connect.
  if (!d.connectError.empty()) return ReturnConfiguredError(reply, d.connectError);
  d.connected = true;
  d.advertise.Stop();
  // bluetoothd reports the link up before it answers Connect (bleak relies on that order).
  bus_.Set(d.path, kDeviceInterface, "Connected", g_variant_new_boolean(true));
  // Sends the property change out before the reply is queued.
  bus_.Flush();
  g_dbus_method_invocation_return_value(reply, nullptr);
  Device* device = &d;
  // Without resolve the link stays up but its services are not resolved from here.
  if (d.resolve) {
    d.resolveTimer.Start(d.resolveDelay, [this, device] {
      Resolve(*device);
      return false;
    });
  }
  if (d.dropAfter) {
    d.dropTimer.Start(d.dropAfter, [this, device] {
      Drop(*device);
      return false;
    });
  }
}

// Ends a link in whatever state it is: a pending Connect fails, an open link is torn down, and
// with neither only the timers stop. Repeated calls therefore send no further signals.
void Simulator::Drop(Device& d) {
  d.connectTimer.Stop();
  d.resolveTimer.Stop();
  d.lateServiceTimer.Stop();
  d.batteryTimer.Stop();
  d.batteryPlugin.Stop();
  d.dropTimer.Stop();
  if (d.connecting) {
    d.connecting = false;
    ReturnError(std::exchange(d.connectCall, nullptr), "org.bluez.Error.Failed",
                "le-connection-abort-by-local");
  }
  if (!d.connected) return;
  for (auto& c : d.characteristics) {
    c->writeOpTimer.Stop();
    // A write still waiting for its answer gets an error now, as the timer that would have
    // completed it is stopped.
    if (c->writeOp)
      ReturnError(std::exchange(c->writeOp, nullptr), "org.bluez.Error.Failed", kNotConnected);
    c->floodTimer.Stop();
    c->floodCount = c->floodSent = 0;
    if (!c->notifyClients.empty())
      bus_.Set(c->path, kCharacteristicInterface, "Notifying", g_variant_new_boolean(false));
    c->notifyClients.clear();
    // The descriptors tell whether a channel was acquired, so they are looked at before the
    // release calls below.
    if (c->notifyFd >= 0)
      bus_.Set(c->path, kCharacteristicInterface, "NotifyAcquired", g_variant_new_boolean(false));
    if (c->writeFd >= 0)
      bus_.Set(c->path, kCharacteristicInterface, "WriteAcquired", g_variant_new_boolean(false));
    c->ReleaseNotify();
    c->ReleaseWrite();
  }
  d.connected = false;
  bus_.Set(d.path, kDeviceInterface, "ServicesResolved", g_variant_new_boolean(false));
  bus_.Set(d.path, kDeviceInterface, "Connected", g_variant_new_boolean(false));
  if (bus_.Has(d.path, "org.bluez.Battery1")) bus_.Remove(d.path, {"org.bluez.Battery1"});
  // The device can be seen again now that it is free, but only after one full interval.
  if (Discovering() && d.interval) {
    Device* device = &d;
    d.advertise.Start(d.interval, [this, device] {
      Advertise(*device);
      return true;
    });
  }
}

}  // namespace pandrel::sim
