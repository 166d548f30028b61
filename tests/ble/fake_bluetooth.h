// An in-process Bluetooth LE platform for tests. Devices, services and characteristics are plain
// data; asynchronous operations complete on the fake's own threads, each as its description says
// (status, empty result, error, cancellation, or a request refused at the call). Like a real
// platform, it keeps its event registrations until they are removed, delivers each
// characteristic's notifications in order to the handlers attached, and refuses requests on a
// closed device. Like WinRT, it holds a device while anything of it is open (a device object, a
// service, a handler), so a close forgotten shows in Holds; and its watchers stop asynchronously,
// refusing a start until their Stopped has been delivered. It records what it was asked, one line
// per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/bluetooth.h"

namespace pandrel::ble::fake {

// How one platform operation ends.
struct Reply {
  enum class Kind { Complete, Fail, Cancel, Refuse };
  Kind kind = Kind::Complete;
  GattCommunicationStatus status = GattCommunicationStatus::Success;
  bool empty = false;  // a lookup finds no device, an enumeration lists nothing
  std::string error;

  static Reply Ok() { return {}; }
  static Reply WithStatus(GattCommunicationStatus status, std::string message = "") {
    return {Kind::Complete, status, false, std::move(message)};
  }
  static Reply Empty() { return {Kind::Complete, GattCommunicationStatus::Success, true}; }
  // Completes with a platform error.
  static Reply Fail(std::string error) { return {Kind::Fail, {}, false, std::move(error)}; }
  static Reply Cancel() { return {Kind::Cancel}; }
  // The request itself throws, before any completion.
  static Reply Refuse(std::string error) { return {Kind::Refuse, {}, false, std::move(error)}; }
};

struct CharacteristicData {
  std::string label;  // names it in the log and in Notify
  Uuid uuid;
  Reply subscribe;  // the descriptor write
  Reply write;      // every value write (a failed status carries `error` as its message)
  // Notified as soon as the descriptor is written, before the write completes, as a device may.
  std::optional<std::vector<uint8_t>> onSubscribe;
};

struct ServiceData {
  std::vector<CharacteristicData> characteristics;
  Reply enumerate;  // the characteristic enumeration
};

struct DeviceData {
  uint64_t address = 0;
  std::string name;  // the system's name for it
  std::vector<ServiceData> services;
  Reply open;              // the lookup by address
  Reply enumerate;         // the service enumeration
  std::string closeError;  // not empty: closing throws it
};

// Errors (not empty) that the watcher's operations throw.
struct WatcherErrors {
  std::string create, mode, handler, start, stop;
};

class FakeBluetooth final : public BluetoothPlatform {
 public:
  FakeBluetooth();
  ~FakeBluetooth() override;

  // A device the system knows; one with the same address is replaced. Later requests follow it.
  void SetDevice(DeviceData device);
  void UpdateDevice(uint64_t address, const std::function<void(DeviceData&)>& change);
  void SetWatcher(WatcherErrors watcher);

  // The radio switched off (or the adapter removed) or on again. Off: every started watcher stops
  // by itself with RadioNotAvailable, and starts fail until it is on; on: watchers stay as they
  // are.
  void SetRadio(bool on);
  // Hands an advertisement to every started watcher's handlers, on the calling thread.
  void Advertise(const AdvertisementReceivedEventArgs& args);
  // The device notifies `value` on its characteristic `label`: every handler attached to that
  // characteristic on an open device object gets it, on the calling thread. Returns how many did.
  size_t Notify(uint64_t address, std::string_view label, std::span<const uint8_t> value);
  // The device drops its link: the link handlers of its device objects hear Disconnected, on the
  // calling thread; it notifies nothing more and its requests end Unreachable.
  void DropLink(uint64_t address);
  // Whether this process still holds anything of the device: a device object, a service, a handler.
  bool Holds(uint64_t address) const;

  // Completions wait until released, in request order (or the reverse). With keepHolding, those
  // requested afterwards wait again.
  void HoldCompletions();
  void ReleaseCompletions(bool reversed = false, bool keepHolding = false);
  size_t HeldCompletions() const;

  std::vector<std::string> Log() const;
  size_t Count(std::string_view prefix) const;
  bool WaitForCount(std::string_view prefix, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void ClearLog();

  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override;
  pandrel::support::Async<std::shared_ptr<BluetoothLEDevice>> FromBluetoothAddressAsync(
      uint64_t address) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pandrel::ble::fake
