// One device object's life (one BluetoothLEDevice): once it is closed, the characteristics found
// through it fall silent and refuse requests. Used on the client loop only.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ble/bluetooth.h"

namespace pandrel::ble::bluez {

// Handlers by token, called in the order they were added.
template <class... Args>
struct Handlers {
  std::vector<std::pair<EventToken, std::function<void(Args...)>>> list;

  void Add(EventToken token, std::function<void(Args...)> handler) {
    list.emplace_back(token, std::move(handler));
  }
  void Remove(EventToken token) {
    std::erase_if(list, [token](const auto& entry) { return entry.first == token; });
  }
  // A failing handler misses this one call.
  void Call(Args... args) const {
    for (size_t i = 0; i < list.size(); ++i) {
      try {
        list[i].second(args...);
      } catch (...) {
      }
    }
  }
};

struct DeviceSession {
  explicit DeviceSession(std::string path) : device(std::move(path)) {}
  const std::string device;
  bool closed = false;
  bool linkUp = false;  // as last reported to the link handlers
  Handlers<BluetoothConnectionStatus> linkHandlers;
};

}  // namespace pandrel::ble::bluez
