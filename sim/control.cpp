// The sim's control interface (org.pandrel.Sim1): floods, statistics, dropped links, replugs, power
// cycles, and a wait for requests held back by a delay.
#include "sim/simulator.h"

#include <utility>

namespace pandrel::sim {

// Runs one control request, chosen by its method name. Texts read with "&s" are borrowed from
// call.params, so they must not be freed or used after the call ends.
void Simulator::ControlCall(const Call& call) {
  const gchar* address;
  if (call.method == "Flood") {
    guint16 code;
    guint32 count, size, rate;
    g_variant_get(call.params, "(&squuu)", &address, &code, &count, &size, &rate);
    Device* d = Find(address);
    Characteristic* c = d ? FindCharacteristic(*d, code) : nullptr;
    if (!c) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such characteristic");
    // Starting again on a characteristic that is still flooding begins a new count and numbers the
    // values from 0.
    c->floodSent = 0;
    c->floodCount = count;
    // ContinueFlood writes a four-byte sequence number at the front of each value, so a smaller
    // size is raised to 4.
    c->floodSize = std::max<guint32>(size, 4);
    c->floodRate = rate;
    c->floodStart = g_get_monotonic_time();
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    ContinueFlood(*c);
  } else if (call.method == "Stats") {
    g_variant_get(call.params, "(&s)", &address);
    Device* d = Find(address);
    if (!d) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such device");
    g_dbus_method_invocation_return_value(
        call.reply, g_variant_new("(ttt)", d->writes, d->writeBytes, d->notifications));
  } else if (call.method == "EmitMalformed") {
    // The ObjectManager's and the properties' signals with arguments of other types, as a buggy
    // or hostile service could send them.
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    GDBusConnection* bus = bus_.Connection();
    g_dbus_connection_emit_signal(
        bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
        g_variant_new("(s)", "/org/bluez/hci0/dev_00_00_00_00_00_01"), nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager",
                                  "InterfacesRemoved", g_variant_new("(i)", 1), nullptr);
    for (auto& d : devices_) {
      if (!d->exported) continue;
      g_dbus_connection_emit_signal(bus, nullptr, d->path.c_str(),
                                    "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                    g_variant_new("(ii)", 1, 2), nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, d->path.c_str(),
                                    "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
                                    nullptr);
    }
  } else if (call.method == "PowerCycle") {
    // Off and on in one go: the property changes go out as one batch, as bluetoothd's do.
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    for (const bool powered : {false, true}) {
      // The new value is floating; sinking it gives this loop a reference of its own to release
      // after AdapterSet.
      GVariant* value = g_variant_ref_sink(g_variant_new_boolean(powered));
      AdapterSet("Powered", value);
      g_variant_unref(value);
    }
  } else if (call.method == "ReplugAdapter") {
    const gchar* name;
    guint32 awayMs;
    g_variant_get(call.params, "(&su)", &name, &awayMs);
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    Replug(name, awayMs);
  } else if (call.method == "WaitHeld") {
    guint32 count;
    g_variant_get(call.params, "(u)", &count);
    // heldBack_ is a running total, not the number of writes held at the moment, so a wait for 0
    // or for a total already reached is answered at once.
    if (heldBack_ >= count) return g_dbus_method_invocation_return_value(call.reply, nullptr);
    // The invocation is kept unanswered until HeldBack finds the total high enough.
    heldWaiters_.emplace_back(count, call.reply);
  } else if (call.method == "DropLink") {
    g_variant_get(call.params, "(&s)", &address);
    Device* d = Find(address);
    if (!d) return ReturnError(call.reply, "org.pandrel.Sim.Error", "No such device");
    g_dbus_method_invocation_return_value(call.reply, nullptr);
    Drop(*d);
  }
}

// Write calls this for each request it delays. Waiters whose total is now reached are answered and
// removed: one that waits for 2 stays when heldBack_ becomes 1 and is answered at 2.
void Simulator::HeldBack() {
  ++heldBack_;
  std::erase_if(heldWaiters_, [this](const auto& waiter) {
    if (waiter.first > heldBack_) return false;
    g_dbus_method_invocation_return_value(waiter.second, nullptr);
    return true;
  });
}

// Sends values until the flood is finished or something tells it to pause. It keeps its progress
// in the characteristic, so a timer or DrainBacklog can call it again and it goes on where it
// stopped.
void Simulator::ContinueFlood(Characteristic& c) {
  Characteristic* raw = &c;
  while (c.floodSent < c.floodCount) {
    if (c.floodRate) {
      const gint64 elapsed = g_get_monotonic_time() - c.floodStart;
      // The number of values that may have gone out by now. At a rate of 100 and 25000
      // microseconds elapsed this is 2 + 1 = 3, so numbers 0 to 2 may go; the 1 lets the first
      // leave at time zero.
      const uint64_t due = static_cast<uint64_t>(elapsed) * c.floodRate / 1000000 + 1;
      if (c.floodSent >= due) {
        c.floodTimer.Start(1, [this, raw] {
          ContinueFlood(*raw);
          return false;
        });
        return;
      }
    }
    if (c.backlog.size() >= 64) return;  // resumed when the socket drains
    std::vector<uint8_t> bytes(c.floodSize, 0xA5);
    // Counted before Notify, which can come back into this method through DrainBacklog; otherwise
    // the inner call would send the same number again.
    const uint32_t n = c.floodSent++;
    // Lowest byte first: number 258 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    Notify(c, std::move(bytes));
    if (!c.device->connected) return;
    // Let the loop turn now and then.
    if (c.notifyFd < 0 && c.floodSent % 64 == 0) {
      c.floodTimer.Start(0, [this, raw] {
        ContinueFlood(*raw);
        return false;
      });
      return;
    }
  }
}

}  // namespace pandrel::sim
