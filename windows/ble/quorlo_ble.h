// QuorloBle: the Bluetooth LE link to the Q5. Scanning (a scan the platform ended by itself as
// "onScanStopped"), connecting by id, notifications as "onNotify" events, writes to "rxtx" and
// "ota" (a refused one also as "onWriteError"), a link the device dropped as "onLinkLost",
// disconnect. Runs on: the module thread (methods, tasks), and the Bluetooth platform's threads
// (advertisement, stop, notification and link handlers).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ble/bluetooth.h"
#include "bridge/js_value.h"
#include "bridge/module.h"
#include "bridge/promise.h"
#include "support/liveness.h"
#include "support/task.h"

namespace QuorloQ5 {

class QuorloBle {
 public:
  static void RegisterMembers(react::ModuleRegistrar<QuorloBle>& r) {
    r.Event("onScanResult", &QuorloBle::onScanResult);
    r.Event("onConnectionState", &QuorloBle::onConnectionState);
    r.Event("onNotify", &QuorloBle::onNotify);
    r.Event("onLinkLost", &QuorloBle::onLinkLost);
    r.Event("onWriteError", &QuorloBle::onWriteError);
    r.Event("onScanStopped", &QuorloBle::onScanStopped);
    r.Event("onLog", &QuorloBle::onLog);
    r.Method("startScan", &QuorloBle::startScan);
    r.Method("stopScan", &QuorloBle::stopScan);
    r.Method("connect", &QuorloBle::connect);
    r.Method("disconnect", &QuorloBle::disconnect);
    r.Method("setHighPriority", &QuorloBle::setHighPriority);
    r.Method("writeRxTx", &QuorloBle::writeRxTx);
    r.Method("writeOta", &QuorloBle::writeOta);
  }
  void Initialize(const std::shared_ptr<react::IReactContext>& context) { reactContext = context; }

  // Without a platform, startScan rejects and connect resolves false.
  explicit QuorloBle(std::shared_ptr<pandrel::ble::BluetoothPlatform> bluetooth)
      : bluetooth(std::move(bluetooth)) {}
  // Handlers may still be running on the platform's threads, so they must find the module gone
  // rather than destroyed: close the way in and wait for those already inside; then let go of the
  // device.
  ~QuorloBle() {
    alive->Close();
    ReleaseConnection();
  }
  QuorloBle(const QuorloBle&) = delete;
  QuorloBle& operator=(const QuorloBle&) = delete;

  void startScan(react::ReactPromise<void> result);
  void stopScan(react::ReactPromise<void> result);
  void connect(std::string id, react::ReactPromise<bool> result);
  void disconnect(react::ReactPromise<void> result);
  void setHighPriority(bool flag, react::ReactPromise<void> result);
  void writeRxTx(std::string data, bool withResponse, react::ReactPromise<bool> result);
  void writeOta(std::string data, react::ReactPromise<bool> result);

  // An id that was never scanned, read as a hexadecimal address (strtoull's rules in base 16).
  static std::optional<uint64_t> ParseAddress(std::string_view text);

 private:
  class Hold;
  pandrel::support::Task<void> ConnectTask(std::string id, react::ReactPromise<bool> result);
  // The steps of a connect, in order.
  std::optional<uint64_t> AddressOf(const std::string& id);
  // Throws PlatformError when the module was given none.
  pandrel::ble::BluetoothPlatform& Bluetooth() const;
  uint64_t DropConnection();
  void ReleaseConnection() noexcept;
  void ReleaseHandlersAndServices() noexcept;
  void WatchLink(uint64_t generation);
  void OnLinkDown(uint64_t generation);
  void ThrowIfSuperseded(uint64_t generation) const;
  void StoreDevice(const std::shared_ptr<pandrel::ble::BluetoothLEDevice>& opened,
                   const std::string& id);
  pandrel::support::Task<void> BindChannels(
      Hold& hold, std::shared_ptr<pandrel::ble::GattDeviceService> service, uint64_t generation);
  bool ReportConnection();

  std::function<void(std::span<const uint8_t>)> NotifyHandler(std::string channel);
  pandrel::support::Task<void> WriteTask(
      std::shared_ptr<pandrel::ble::GattCharacteristic> characteristic, std::string channel,
      std::string data, pandrel::ble::GattWriteOption option, react::ReactPromise<bool> result);
  void OnAdvertisement(const pandrel::ble::AdvertisementReceivedEventArgs& args);
  void OnScanStopped(const pandrel::ble::AdvertisementWatcherStoppedEventArgs& args);
  void OnScanStartFailed(uint64_t start);
  void ScanOff();

  // The module's state: touched on the module thread only, but for the two maps, which the
  // advertisement handler writes on platform threads (guarded by mapsMutex).
  react::EventMember onScanResult;
  react::EventMember onConnectionState;
  react::EventMember onNotify;
  react::EventMember onLinkLost;
  react::EventMember onWriteError;
  react::EventMember onScanStopped;
  react::EventMember onLog;  // registered; nothing emits it
  std::shared_ptr<react::IReactContext> reactContext;
  const std::shared_ptr<pandrel::ble::BluetoothPlatform> bluetooth;
  std::shared_ptr<pandrel::ble::BluetoothLEAdvertisementWatcher> watcher;
  // On from a start until the watcher stops (Stopped, or the start failing); Stopping from a stop
  // until its Stopped, while later starts wait in startsAfterStop.
  enum class Scan { Off, On, Stopping };
  Scan scan = Scan::Off;
  uint64_t scanStarts = 0;  // numbers the starts, so that only the last one's failure counts
  std::vector<react::ReactPromise<void>> startsAfterStop;
  std::shared_ptr<pandrel::ble::BluetoothLEDevice> device;
  std::shared_ptr<pandrel::ble::GattCharacteristic> rxtxCharacteristic;
  std::shared_ptr<pandrel::ble::GattCharacteristic> otaCharacteristic;
  // What the device's link hangs on, all released with it: its services, the value handlers of
  // the bound channels and the link handler.
  std::vector<std::shared_ptr<pandrel::ble::GattDeviceService>> services;
  std::vector<
      std::pair<std::shared_ptr<pandrel::ble::GattCharacteristic>, pandrel::ble::EventToken>>
      subscriptions;
  std::optional<pandrel::ble::EventToken> linkHandler;
  bool reported = false;  // the connection was reported connected and is still held
  std::unordered_map<std::string, uint64_t> addressById;
  std::unordered_map<std::string, std::string> nameById;
  std::string deviceId;
  std::string deviceName;
  std::mutex mapsMutex;
  // Bumped each time a connect starts replacing the connection (see ConnectTask).
  uint64_t connectGeneration = 0;
  std::shared_ptr<pandrel::support::Liveness> alive =
      std::make_shared<pandrel::support::Liveness>();
};

}  // namespace QuorloQ5
