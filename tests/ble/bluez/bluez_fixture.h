// The BlueZ platform's test fixture: a Q5 on the simulated bus, what handlers received, and a link
// opened through the Bluetooth interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gio/gio.h>

#include "ble/bluez/bluez_platform.h"
#include "tests/ble/bluez/sim_fixture.h"

namespace pandrel::testing::bluez {

using namespace std::chrono_literals;
using pandrel::ble::GattCommunicationStatus;
using pandrel::ble::GattWriteOption;
using pandrel::testing::Await;
using pandrel::testing::Fast;

// A write's status, waited for.
inline GattCommunicationStatus Written(
    pandrel::support::Async<pandrel::ble::GattWriteResult> write,
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return Await(std::move(write), timeout).status;
}

constexpr uint64_t kQ5 = 0xC47C8D6A3A7C;
constexpr const char* kQ5Text = "C4:7C:8D:6A:3A:7C";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kQ5Path = "/org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C";
constexpr auto kNotify = pandrel::ble::GattClientCharacteristicConfigurationDescriptorValue::Notify;

// What a handler received on a platform thread, waited for with a timeout. Handlers share the
// record, so one the platform still calls after the recorder has gone does no harm.
template <typename Item>
class Received {
 public:
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&](const std::vector<Item>& items) { return items.size() >= count; },
                     timeout);
  }
  bool WaitUntil(const std::function<bool(const std::vector<Item>&)>& seen,
                 std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, timeout, [&] { return seen(record_->items); });
  }
  std::vector<Item> Get() {
    std::lock_guard lock(record_->mutex);
    return record_->items;
  }
  size_t Size() {
    std::lock_guard lock(record_->mutex);
    return record_->items.size();
  }

 protected:
  std::function<void(Item)> Adder() const {
    return [record = record_](Item item) {
      std::lock_guard lock(record->mutex);
      record->items.push_back(std::move(item));
      record->changed.notify_all();
    };
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A characteristic's values.
class Values : public Received<std::vector<uint8_t>> {
 public:
  std::function<void(std::span<const uint8_t>)> Handler() {
    return [add = Adder()](std::span<const uint8_t> v) { add({v.begin(), v.end()}); };
  }
};

// A watcher's advertisements.
class Advertisements : public Received<pandrel::ble::AdvertisementReceivedEventArgs> {
 public:
  std::function<void(const pandrel::ble::AdvertisementReceivedEventArgs&)> Handler() {
    return [add = Adder()](const pandrel::ble::AdvertisementReceivedEventArgs& a) { add(a); };
  }
};

struct Link {
  std::shared_ptr<pandrel::ble::BluetoothLEDevice> device;
  std::vector<uint16_t> serviceOrder;  // short codes of the characteristics, in enumeration order
  std::map<uint16_t, std::shared_ptr<pandrel::ble::GattCharacteristic>> characteristics;
  std::shared_ptr<pandrel::ble::GattCharacteristic> operator[](uint16_t code) {
    return characteristics.at(code);
  }
};

class BluezTest : public ::testing::Test {
 public:
 protected:
  // A Q5 known to BlueZ from before, so no scan is needed to open it.
  void Start(std::vector<std::string> sets = {}, const std::string& scenario = "") {
    sets.insert(sets.begin(), "q5.known=true");
    bus_.StartSim(scenario, sets);
    platform_ = pandrel::ble::bluez::CreatePlatform(Fast());
  }

  Link Open() {
    Link link;
    link.device = Await(platform_->FromBluetoothAddressAsync(kQ5));
    if (!link.device) throw std::runtime_error("no device");
    auto services =
        Await(link.device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached));
    EXPECT_EQ(services.status, GattCommunicationStatus::Success);
    for (auto& service : services.services) {
      auto result =
          Await(service->GetCharacteristicsAsync(pandrel::ble::BluetoothCacheMode::Uncached));
      for (auto& c : result.characteristics) {
        link.serviceOrder.push_back(c->GetUuid().ShortCode());
        link.characteristics[c->GetUuid().ShortCode()] = c;
      }
    }
    return link;
  }

  struct HeldConnect {
    std::shared_ptr<pandrel::ble::BluetoothLEDevice> device;
    pandrel::support::Async<pandrel::ble::GattDeviceServicesResult> services;
  };
  // A connect the sim answers only after `delay`, once the Connect is in the sim's hands.
  HeldConnect StartHeldConnect(const char* delay) {
    Start({std::string("q5.connect_delay_ms=") + delay});
    auto device = Await(platform_->FromBluetoothAddressAsync(kQ5));
    auto services = device->GetGattServicesAsync(pandrel::ble::BluetoothCacheMode::Uncached);
    bus_.WaitHeld(1);
    return {std::move(device), std::move(services)};
  }

  // The handler first: its registration reaches the platform's thread before the descriptor write,
  // so no value sent once notifications are on can come before it.
  static GattCommunicationStatus Subscribe(
      const std::shared_ptr<pandrel::ble::GattCharacteristic>& c, Values& values) {
    c->AddValueChangedHandler(values.Handler());
    return Await(c->WriteClientCharacteristicConfigurationDescriptorAsync(kNotify));
  }

  pandrel::testing::SimBus bus_;
  std::shared_ptr<pandrel::ble::BluetoothPlatform> platform_;
};

// With several adapters the lowest-numbered one is used: hci2 before hci3 and hci10 (which sort

}  // namespace pandrel::testing::bluez
