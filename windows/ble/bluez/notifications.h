// Notifications of characteristics: through the notify socket where BlueZ offers one (every
// notification its own datagram, none merged), else StartNotify and "Value" changes; bluetoothd's
// battery plugin level (Battery1.Percentage) stands for 0x2A19 where it claims the service.
// Handlers are called on the client loop, in arrival order, while their session is open. Runs on
// the client loop.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble/bluetooth.h"
#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/device_session.h"
#include "ble/bluez/object_cache.h"
#include "support/fd.h"
#include "support/glib_ptr.h"
#include "support/task.h"

namespace pandrel::ble::bluez {

// What a service or characteristic object of the platform stands for: a GATT object of BlueZ, by
// its path, or the battery plugin's level of a device (Battery1.Percentage, standing for the
// battery service and 0x2A19 where the plugin claims them).
struct GattKey {
  std::string path;  // the GATT object's; for the battery level, the device's
  bool batteryLevel = false;
  static GattKey BatteryLevelOf(std::string device) { return {std::move(device), true}; }
  friend auto operator<=>(const GattKey&, const GattKey&) = default;
};

// The ValueChanged handlers of one characteristic object.
struct Subscriber {
  enum class Delivery { None, Value, Socket };
  std::shared_ptr<DeviceSession> session;
  Handlers<std::span<const uint8_t>> handlers;
  Delivery via = Delivery::None;
};

class Notifications {
 public:
  Notifications(ClientLoop& loop, BluezBus& bus, ObjectCache& cache)
      : loop_(loop), bus_(bus), cache_(cache) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  void Subscribe(const GattKey& key, const std::shared_ptr<Subscriber>& subscriber);

  // Clients cannot write the Client Characteristic Configuration descriptor themselves: bluetoothd
  // writes it for both ways of notifying.
  void Enable(const GattKey& key, const std::shared_ptr<Subscriber>& subscriber,
              GattClientCharacteristicConfigurationDescriptorValue value,
              pandrel::support::AsyncCompleter<GattCommunicationStatus> done);

  void OnValue(const std::string& characteristic, const std::vector<uint8_t>& value);
  void OnBattery(const std::string& device, uint8_t percentage);
  void CloseSession(const std::shared_ptr<DeviceSession>& session);
  void OnGone();

 private:
  // An acquired notify socket with its source.
  class Socket {
   public:
    Socket(Notifications& owner, std::shared_ptr<Subscriber> subscriber, pandrel::support::Fd fd);
    const std::shared_ptr<Subscriber>& Owner() const { return subscriber_; }

   private:
    static gboolean Readable(gint fd, GIOCondition condition, gpointer data);
    Notifications& owner_;
    std::shared_ptr<Subscriber> subscriber_;
    pandrel::support::Fd fd_;
    pandrel::support::Source source_;
  };

  void StartNotify(const std::string& path, const std::shared_ptr<Subscriber>& subscriber,
                   pandrel::support::AsyncCompleter<GattCommunicationStatus> done);
  void Drop(const std::shared_ptr<Subscriber>& subscriber);
  static void Deliver(Subscriber& subscriber, std::span<const uint8_t> value);
  void Deliver(const GattKey& key, std::span<const uint8_t> value);

  ClientLoop& loop_;
  BluezBus& bus_;
  ObjectCache& cache_;
  std::map<GattKey, std::vector<std::weak_ptr<Subscriber>>> subscribers_;
  std::list<std::unique_ptr<Socket>> sockets_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

}  // namespace pandrel::ble::bluez
