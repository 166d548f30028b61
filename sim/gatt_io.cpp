// GATT: services and characteristics, reads, writes, notifications, the acquired sockets.
#include "sim/simulator.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sim/wallpaper_png.h"

namespace pandrel::sim {

// Brings a device's GATT tree to the resolved state. The objects are added on the first call only;
// ServicesResolved and the battery timers are set on every call.
void Simulator::Resolve(Device& d) {
  if (!d.gattExported) {
    // bluetoothd exports the device's own Generic Attribute service as well.
    AddService(d, "/service0001", 0x1801, {{0x2A05, 0x02, {"indicate"}}});
    if (d.gatt == "q5") {
      // The lambda may run from lateServiceTimer after Resolve has returned, so it holds copies of
      // the pointers and depends on the device still existing then.
      Device* device = &d;
      auto addQ5Service = [this, device] {
        AddService(*device, "/service0010", kQ5ServiceUuid,
                   {{kRxTxUuid, 0x11, {"read", "write-without-response", "write", "notify"}},
                    {kOtaUuid, 0x14, {"write-without-response", "write", "notify"}}});
      };
      // With a delay, the Q5 service appears only after ServicesResolved has been announced; with
      // zero it is there before.
      if (d.lateService) {
        d.lateServiceTimer.Start(d.lateService, [addQ5Service] {
          addQ5Service();
          return false;
        });
      } else {
        addQ5Service();
      }
      // The battery setting picks how the level is shown: "battery1" gives only the Battery1
      // interface, "characteristic" only this service, and another text gives both.
      if (d.battery != "battery1") {
        AddService(d, "/service0020", kBatteryServiceUuid,
                   {{kBatteryLevelUuid, 0x21, {"read", "notify"}}});
      }
    }
    d.gattExported = true;
  }
  bus_.Set(d.path, kDeviceInterface, "ServicesResolved", g_variant_new_boolean(true));
  Device* device = &d;
  if (d.gatt == "q5" && d.battery != "characteristic") {
    // The battery plugin exports Battery1 once it has read the level, after ServicesResolved.
    d.batteryPlugin.Start(10, [this, device] {
      bus_.Add(device->path,
               {Interface{"org.bluez.Battery1",
                          Props({{"Percentage", g_variant_new_byte(device->q5.BatteryLevel())},
                                 {"Source", g_variant_new_string("GATT Battery Service")}}),
                          nullptr, nullptr}});
      return false;
    });
  }
  // Returns true on both paths, so the timer goes on, unlike the one-shot timers above that return
  // false.
  d.batteryTimer.Start(d.batteryInterval, [this, device] {
    if (!device->q5.Discharge()) return true;
    const uint8_t level = device->q5.BatteryLevel();
    // The battery plugin follows the notified level whether or not a client notifies.
    if (bus_.Has(device->path, "org.bluez.Battery1")) {
      bus_.Set(device->path, "org.bluez.Battery1", "Percentage", g_variant_new_byte(level));
    }
    // Nothing is found when the level is shown through Battery1 alone or when the scenario leaves
    // the characteristic out.
    if (Characteristic* c = FindCharacteristic(*device, kBatteryLevelUuid)) Notify(*c, {level});
    return true;
  });
}

// Adds a service object, then for each layout a characteristic with its CCCD below it, and records
// the characteristic in the device. The paths nest: device, service, characteristic, descriptor.
void Simulator::AddService(Device& d, const std::string& relative, uint16_t uuid,
                           const std::vector<CharacteristicLayout>& layouts) {
  const std::string servicePath = d.path + relative;
  bus_.Add(servicePath, {Interface{"org.bluez.GattService1",
                                   Props({{"UUID", g_variant_new_string(FullUuid(uuid).c_str())},
                                          {"Device", g_variant_new_object_path(d.path.c_str())},
                                          {"Primary", g_variant_new_boolean(true)},
                                          {"Includes", g_variant_new_objv(nullptr, 0)}}),
                                   nullptr, nullptr}});
  for (const auto& layout : layouts) {
    // A characteristic listed as missing gets no object, no descriptor and no entry, so
    // FindCharacteristic returns null for it.
    if (d.missing.count(layout.code)) continue;
    auto c = std::make_unique<Characteristic>();
    c->device = &d;
    c->code = layout.code;
    char name[16];
    // The handle is written as four hex digits: 0x11 under /service0010 gives
    // /service0010/char0011.
    std::snprintf(name, sizeof name, "/char%04x", layout.handle);
    c->path = servicePath + name;
    c->flags = layout.flags;
    // An empty text means that no error is configured, which is what StartNotify, AcquireNotify
    // and Write test for.
    c->notifyError = d.notifyErrors[layout.code];
    c->writeError = d.writeErrors[layout.code];
    // Set before the properties are built, so that Value and the first ReadValue both show the
    // current level.
    if (layout.code == kBatteryLevelUuid) c->value = {d.q5.BatteryLevel()};
    auto props = Props({{"UUID", g_variant_new_string(FullUuid(layout.code).c_str())},
                        {"Service", g_variant_new_object_path(servicePath.c_str())},
                        {"Value", Bytes(c->value)},
                        {"Notifying", g_variant_new_boolean(false)},
                        {"Flags", Strings(layout.flags)},
                        {"MTU", g_variant_new_uint16(static_cast<uint16_t>(d.mtu))}});
    // This and the next test match the check that AcquireWrite and AcquireNotify make, so each
    // property is there just where its call is supported.
    if (d.acquire && c->Has("write-without-response"))
      props["WriteAcquired"] = pandrel::support::Sink(g_variant_new_boolean(false));
    if (d.acquire && c->Has("notify"))
      props["NotifyAcquired"] = pandrel::support::Sink(g_variant_new_boolean(false));
    // The bus handler keeps this pointer. It stays valid when the unique_ptr is moved into the
    // device's list, because the object itself does not move.
    Characteristic* raw = c.get();
    bus_.Add(c->path, {Interface{kCharacteristicInterface, std::move(props),
                                 [this, raw](const Call& call) { CharacteristicCall(*raw, call); },
                                 nullptr}});
    char descriptor[16];
    // A characteristic takes one handle for its declaration and the next for its value, so its
    // descriptor comes two later: 0x11 gives /desc0013, right before the next characteristic at
    // 0x14.
    std::snprintf(descriptor, sizeof descriptor, "/desc%04x", layout.handle + 2);
    bus_.Add(c->path + descriptor,
             {Interface{
                 "org.bluez.GattDescriptor1",
                 Props({{"UUID", g_variant_new_string(FullUuid(0x2902).c_str())},
                        {"Characteristic", g_variant_new_object_path(c->path.c_str())},
                        {"Value", Bytes({0, 0})}}),
                 [](const Call& call) {
                   // bluetoothd owns the CCCD: clients use StartNotify.
                   if (call.method == "ReadValue") {
                     const uint8_t zero[2] = {0, 0};
                     g_dbus_method_invocation_return_value(
                         call.reply, g_variant_new("(@ay)", g_variant_new_fixed_array(
                                                                G_VARIANT_TYPE_BYTE, zero, 2, 1)));
                   } else {
                     ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Write not permitted");
                   }
                 },
                 nullptr}});
    d.characteristics.push_back(std::move(c));
  }
}

// Searches by 16-bit code and returns the first match, or null. The device keeps ownership of the
// result.
Characteristic* Simulator::FindCharacteristic(Device& d, uint16_t code) {
  for (auto& c : d.characteristics) {
    if (c->code == code) return c.get();
  }
  return nullptr;
}

// Answers a client's call on one characteristic. A lost link is tested first, so every method
// fails alike once the device is disconnected. Each branch answers the call itself or, for
// WriteValue, hands the invocation to Write.
void Simulator::CharacteristicCall(Characteristic& c, const Call& call) {
  Device& d = *c.device;
  if (!d.connected) return ReturnError(call.reply, "org.bluez.Error.Failed", kNotConnected);
  if (call.method == "ReadValue") {
    g_dbus_method_invocation_return_value(call.reply, g_variant_new("(@ay)", Bytes(c.value)));
  } else if (call.method == "WriteValue") {
    pandrel::support::Variant value =
        pandrel::support::Own(g_variant_get_child_value(call.params, 0));
    pandrel::support::Variant options =
        pandrel::support::Own(g_variant_get_child_value(call.params, 1));
    std::vector<uint8_t> bytes = BytesOf(value.get());
    const gchar* type = nullptr;
    g_variant_lookup(options.get(), "type", "&s", &type);
    // When the client names no type, a characteristic with the "write" flag gets a request and
    // another one a command.
    std::string kind = type ? type : (c.Has("write") ? "request" : "command");
    // While a client holds the write socket, its records are the only way in.
    if (c.writeFd >= 0)
      return ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Write acquired");
    // writeOp is set while a delayed request waits for its answer, so a second write is refused
    // until the timer has run.
    if (c.writeOp) return ReturnError(call.reply, "org.bluez.Error.InProgress", "In Progress");
    if ((kind == "command" && !c.Has("write-without-response")) ||
        (kind == "request" && !c.Has("write"))) {
      return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    Write(c, std::move(bytes), kind == "request", call.reply);
  } else if (call.method == "StartNotify") {
    if (!c.Has("notify") && !c.Has("indicate"))
      return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    if (!c.notifyError.empty()) return ReturnConfiguredError(call.reply, c.notifyError);
    // An acquired socket and notify sessions exclude each other; AcquireNotify makes the opposite
    // check.
    if (c.notifyFd >= 0)
      return ReturnError(call.reply, "org.bluez.Error.NotPermitted", "Notify acquired");
    // Read before the insert, so that Notifying is announced when the first client arrives and not
    // again for the ones after it.
    const bool first = c.notifyClients.empty();
    c.notifyClients.insert(call.sender);
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    if (first) bus_.Set(c.path, kCharacteristicInterface, "Notifying", g_variant_new_boolean(true));
  } else if (call.method == "StopNotify") {
    // Sessions belong to the bus name that started them: a sender without one gets an error and
    // does not end another client's session.
    if (!c.notifyClients.erase(call.sender)) {
      return ReturnError(call.reply, "org.bluez.Error.Failed", "No notify session started");
    }
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    // Notifying goes back to false only when the last session has ended.
    if (c.notifyClients.empty())
      bus_.Set(c.path, kCharacteristicInterface, "Notifying", g_variant_new_boolean(false));
  } else if (call.method == "AcquireNotify" || call.method == "AcquireWrite") {
    const bool notify = call.method == "AcquireNotify";
    if (!d.acquire || !c.Has(notify ? "notify" : "write-without-response")) {
      return ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
    }
    if (notify && !c.notifyError.empty()) return ReturnConfiguredError(call.reply, c.notifyError);
    // Notifications can be acquired only when there is neither a socket nor a notify session. For
    // writes only an earlier socket stands in the way.
    if (notify ? (c.notifyFd >= 0 || !c.notifyClients.empty()) : c.writeFd >= 0) {
      return ReturnError(call.reply, "org.bluez.Error.NotPermitted",
                         notify ? "Notify acquired" : "Write acquired");
    }
    int fds[2];
    // SOCK_SEQPACKET keeps record boundaries, so one record is one write or one notification, and
    // an empty record is possible. The flags apply to both ends, so the client's end does not
    // block either.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return ReturnError(call.reply, "org.bluez.Error.Failed", std::strerror(errno));
    }
    pandrel::support::Object<GUnixFDList> list{
        g_unix_fd_list_new_from_array(&fds[1], 1)};  // takes fds[1]
    // The "h" value is an index into the descriptor list, here 0, not a descriptor number. The MTU
    // goes with it.
    g_dbus_method_invocation_return_value_with_unix_fd_list(
        call.reply, g_variant_new("(hq)", 0, static_cast<guint16>(d.mtu)), list.get());
    if (notify) {
      // The simulator keeps fds[0]; the other end now belongs to the list and is closed with it
      // once the message has carried a duplicate.
      c.notifyFd = fds[0];
      // Only a hang-up or an error wakes this watch, since nothing is read from the notify socket.
      c.notifyWatch = g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                    &Simulator::NotifyClosed, &c);
      bus_.Set(c.path, kCharacteristicInterface, "NotifyAcquired", g_variant_new_boolean(true));
    } else {
      c.writeFd = fds[0];
      c.writeWatch = g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &Simulator::WriteReadable, &c);
      bus_.Set(c.path, kCharacteristicInterface, "WriteAcquired", g_variant_new_boolean(true));
    }
  } else {
    ReturnError(call.reply, "org.bluez.Error.NotSupported", "Operation is not supported");
  }
}

gboolean Simulator::NotifyClosed(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Characteristic*>(data);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten before the release.
  c->notifyWatch = 0;
  c->ReleaseNotify();
  self_->bus_.Set(c->path, kCharacteristicInterface, "NotifyAcquired",
                  g_variant_new_boolean(false));
  return G_SOURCE_REMOVE;
}

// Runs once for a socket that has room again. If it fills up before the backlog is empty,
// DrainBacklog adds a new watch.
gboolean Simulator::NotifyWritable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Characteristic*>(data);
  c->notifyOutWatch = 0;
  self_->DrainBacklog(*c);
  return G_SOURCE_REMOVE;
}

// Reads the write socket until it is empty and passes each record on as a write without response.
// It ends by keeping the watch, or by releasing the socket when the client has gone.
gboolean Simulator::WriteReadable(gint fd, GIOCondition condition, gpointer data) {
  auto* c = static_cast<Characteristic*>(data);
  // One buffer serves all write sockets, so a record is copied out of it before Write can lead to
  // other work.
  std::vector<uint8_t>& buffer = self_->received_;
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero is an empty record or the end; the end also shows as a hang-up on the next poll.
    if (n == 0 && !(condition & G_IO_HUP) && !PeerClosed(fd)) {
      self_->Write(*c, {}, false, nullptr);
      // Records still queued wake the watch again, so returning here loses nothing.
      return G_SOURCE_CONTINUE;
    }
    if (n > 0) {
      // A write can drop the link and with it this characteristic.
      Device* d = c->device;
      // The device and this count are taken beforehand, because c may no longer exist after the
      // write. A changed count or a lost link reveals that without touching c.
      const size_t before = d->characteristics.size();
      self_->Write(*c, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), false, nullptr);
      // Leaves without the release below, which would use the characteristic.
      if (d->characteristics.size() != before || !d->connected) return G_SOURCE_REMOVE;
      continue;
    }
    // The socket is drained and the client is still there. After a hang-up the same result falls
    // through to the release, so records sent before the close are still handled first.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        !(condition & (G_IO_HUP | G_IO_ERR))) {
      return G_SOURCE_CONTINUE;
    }
    break;
  }
  c->writeWatch = 0;
  c->ReleaseWrite();
  self_->bus_.Set(c->path, kCharacteristicInterface, "WriteAcquired", g_variant_new_boolean(false));
  return G_SOURCE_REMOVE;
}

// Common end of WriteValue and the write socket; socket records come with a null reply, as nobody
// waits for an answer. The order matters: the write is counted, then a configured drop, a
// configured error and a configured delay are tried, so refused writes show up in the statistics
// too.
void Simulator::Write(Characteristic& c, std::vector<uint8_t> bytes, bool request,
                      GDBusMethodInvocation* reply) {
  Device& d = *c.device;
  ++d.writes;
  d.writeBytes += bytes.size();
  // With dropOnWrite 3, two writes pass and the third cuts the link; 0 turns this off. The client
  // is answered before Drop, and c is not used after it.
  if (d.dropOnWrite && ++d.writeCounter == d.dropOnWrite) {
    if (reply) ReturnError(reply, "org.bluez.Error.Failed", kNotConnected);
    Drop(d);
    return;
  }
  if (!c.writeError.empty()) {
    if (reply) ReturnConfiguredError(reply, c.writeError);
    return;
  }
  // Holds the effects of the write, to run now or later. It owns the bytes but refers to c, so the
  // characteristic must still exist when it runs.
  auto done = [this, &c, bytes = std::move(bytes)] {
    c.value = bytes;
    Device& device = *c.device;
    auto answer = device.q5.OnWrite(c.code, bytes);
    // The count differs only if this write completed a wallpaper, so the image is written once for
    // each.
    if (device.q5.WallpapersReceived() != device.wallpapersWritten) {
      device.wallpapersWritten = device.q5.WallpapersReceived();
      // Written before the result goes out, so a client that sees the result finds the file.
      if (!device.wallpaperPng.empty()) {
        const std::string error = WriteWallpaperPng(device.wallpaperPng, device.q5.Wallpaper());
        if (!error.empty())
          g_printerr("wallpaper %s: %s\n", device.wallpaperPng.c_str(), error.c_str());
      }
    }
    if (answer) Notify(c, std::move(*answer));
  };
  // Only requests are held back, because a command has no answer to delay.
  if (request && d.writeDelay) {
    c.writeOp = reply;
    Characteristic* raw = &c;
    c.writeOpTimer.Start(d.writeDelay, [raw, done] {
      // writeOp is cleared as the answer goes out, so the next write is accepted, and done runs
      // afterwards, so the answer comes before its notification.
      g_dbus_method_invocation_return_value(std::exchange(raw->writeOp, nullptr), nullptr);
      done();
      return false;
    });
    // Lets a WaitHeld caller know that the request is now being held.
    HeldBack();
    return;
  }
  if (reply) g_dbus_method_invocation_return_value(reply, nullptr);
  done();
}

// Delivers a value to the acquired socket or to the clients with a notify session. On a lost link
// it is discarded; otherwise it counts as a notification even when nobody listens.
void Simulator::Notify(Characteristic& c, std::vector<uint8_t> bytes) {
  if (!c.device->connected) return;
  ++c.device->notifications;
  if (c.notifyFd >= 0) {
    // Goes through the queue even if the socket has room, so that it cannot overtake values that
    // are still waiting.
    c.backlog.push_back(bytes);
    DrainBacklog(c);
  }
  if (!c.notifyClients.empty()) {
    c.value = bytes;
    // bluetoothd sends each notified value at once, never merged with the next.
    bus_.Set(c.path, kCharacteristicInterface, "Value", Bytes(bytes));
    bus_.Flush();
  }
}

// Sends queued values in order until the queue is empty, the socket is full or the client has
// gone.
void Simulator::DrainBacklog(Characteristic& c) {
  while (c.notifyFd >= 0 && !c.backlog.empty()) {
    const auto& front = c.backlog.front();
    // A record is sent whole or not at all, so no partial send has to be handled. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = send(c.notifyFd, front.data(), front.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The value stays at the front for the next attempt, and a single watch is enough however
      // often this is reached.
      if (!c.notifyOutWatch)
        c.notifyOutWatch = g_unix_fd_add(c.notifyFd, G_IO_OUT, &Simulator::NotifyWritable, &c);
      return;
    }
    if (n < 0) {
      c.ReleaseNotify();
      bus_.Set(c.path, kCharacteristicInterface, "NotifyAcquired", g_variant_new_boolean(false));
      return;
    }
    // Removed only after the send has succeeded, because front refers to this element.
    c.backlog.pop_front();
  }
  // An emptied queue lets a flood continue that had stopped at its limit of 64 waiting values.
  if (c.floodSent < c.floodCount) ContinueFlood(c);
}

}  // namespace pandrel::sim
