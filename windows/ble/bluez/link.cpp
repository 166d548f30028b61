#include "ble/bluez/link.h"

#include <algorithm>
#include <cstdio>

#include "ble/bluez/dbus_errors.h"
#include "support/debug_log.h"

namespace pandrel::ble::bluez {

std::shared_ptr<DeviceSession> Links::Open(const std::string& device) {
  BLUEZ_ON_LOOP(loop_);
  auto session = std::make_shared<DeviceSession>(device);
  session->linkUp = cache_.IsTrue(device, kDevice, "Connected");
  open_.push_back(session);
  return session;
}

void Links::Resolve(const std::shared_ptr<DeviceSession>& session,
                    std::function<void(std::exception_ptr)> done) {
  BLUEZ_ON_LOOP(loop_);
  if (session->closed) return done(Failure(kClosed));
  const std::string& device = session->device;
  if (auto closing = closing_.find(device); closing != closing_.end()) {
    // The last session's Disconnect is still under way: until its link is down, Connected and
    // ServicesResolved still describe that link.
    closing->second.waiting.push_back([this, session, done](std::exception_ptr error) {
      if (error) return done(error);
      Resolve(session, done);
    });
    return;
  }
  if (!cache_.Has(device, kDevice)) return done(Failure("BlueZ no longer knows the device."));
  auto wait = std::make_shared<Wait>(session, std::move(done), loop_.Context());
  waits_.push_back(wait);
  Connect(wait);
}

// Connect even when BlueZ shows the device connected: that may be a link on its way down, and the
// answer tells whether the link is this call's.
void Links::Connect(const std::shared_ptr<Wait>& wait) {
  wait->replied = false;
  bus_.Call(wait->session->device, kDevice, "Connect", nullptr, nullptr,
            [this, wait](GVariant*, GUnixFDList*, const GError* error) {
              if (wait->abandoned) {
                // The link BlueZ made after all would stay up with no one to end it.
                --abandonedConnects_;
                if (!error) Disconnect(wait->session->device);
                return;
              }
              if (std::find(waits_.begin(), waits_.end(), wait) == waits_.end()) return;
              wait->replied = true;
              if (error) {
                const DbusError e = ErrorOf(error);
                // Another client's connect, or a link still up: its outcome comes as property
                // changes.
                if (e.name != "org.bluez.Error.InProgress" &&
                    e.name != "org.bluez.Error.AlreadyConnected") {
                  return Finish(wait, Failure(e.Text()));
                }
                wait->borrowed = true;
              }
              if (!wait->timeout.Running()) {
                wait->timeout.Start(static_cast<unsigned>(resolvedTimeout_.count()), [this, wait] {
                  char text[96];
                  std::snprintf(text, sizeof text,
                                "BlueZ did not resolve the device's services within %.1f s.",
                                std::chrono::duration<double>(resolvedTimeout_).count());
                  Finish(wait, Failure(text));
                  return false;
                });
              }
              CheckResolved(wait);
            });
}

void Links::CheckResolved(const std::shared_ptr<Wait>& wait) {
  const std::string& device = wait->session->device;
  if (!cache_.IsTrue(device, kDevice, "Connected")) {
    // "Already connected" about a link that went down before the answer came: connect once more.
    if (wait->borrowed && !wait->retried) {
      wait->retried = true;
      wait->borrowed = false;
      Connect(wait);
    }
    return;
  }
  if (cache_.IsTrue(device, kDevice, "ServicesResolved") && !wait->settle.Running()) {
    wait->resolvedAt = std::chrono::steady_clock::now();
    Settle(wait);
  }
}

// bluetoothd can set ServicesResolved before its last InterfacesAdded for the device's GATT
// objects (tens of milliseconds later): the services are taken once no object has come for a
// short while, a second at most.
void Links::Settle(const std::shared_ptr<Wait>& wait) {
  constexpr auto kQuiet = std::chrono::milliseconds(60);
  constexpr auto kAtMost = std::chrono::seconds(1);
  if (std::chrono::steady_clock::now() - wait->resolvedAt >= kAtMost) return Finish(wait, nullptr);
  wait->settle.Start(static_cast<unsigned>(kQuiet.count()), [this, wait] {
    Finish(wait, nullptr);
    return false;
  });
}

void Links::Finish(const std::shared_ptr<Wait>& wait, std::exception_ptr error) {
  auto it = std::find(waits_.begin(), waits_.end(), wait);
  if (it == waits_.end()) return;
  waits_.erase(it);
  if (pandrel::support::DebugLogOn(pandrel::support::kLogBluez)) {
    std::string why = "services resolved";
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why = e.what();
      } catch (...) {
        why = "failed";
      }
    }
    PANDREL_DEBUG(pandrel::support::kLogBluez, "%s: link %s", wait->session->device.c_str(),
                  why.c_str());
  }
  wait->timeout.Stop();
  wait->settle.Stop();
  auto done = std::move(wait->done);
  done(error);
}

std::vector<std::shared_ptr<Links::Wait>> Links::WaitsFor(const std::string& device) const {
  std::vector<std::shared_ptr<Wait>> result;
  for (auto& wait : waits_) {
    if (wait->session->device == device) result.push_back(wait);
  }
  return result;
}

void Links::Close(const std::shared_ptr<DeviceSession>& session) {
  BLUEZ_ON_LOOP(loop_);
  if (session->closed) return;
  session->closed = true;
  std::erase(open_, session);
  notifications_.CloseSession(session);
  for (auto& wait : std::vector(waits_.begin(), waits_.end())) {
    if (wait->session != session) continue;
    if (!wait->replied) {
      wait->abandoned = true;
      ++abandonedConnects_;
    }
    Finish(wait, Failure(kClosed));
  }
  Disconnect(session->device);
}

void Links::Disconnect(const std::string& device) {
  for (auto& other : open_) {
    if (other->device == device) return;  // another device object of this process holds the link
  }
  if (!bus_.Ready() || closing_.count(device)) return;
  closing_.emplace(device, Closing{{}, std::make_unique<pandrel::support::Timer>(loop_.Context())});
  ++disconnectsInFlight_;
  // bluetoothd answers once the link is down and sends Connected false after the answer. Not
  // cancelled at teardown: the link must end with this process.
  bus_.Call(
      device, kDevice, "Disconnect", nullptr, nullptr,
      [this, device](GVariant*, GUnixFDList*, const GError* error) {
        --disconnectsInFlight_;
        if (error || !cache_.IsTrue(device, kDevice, "Connected")) return Disconnected(device);
        auto closing = closing_.find(device);
        if (closing == closing_.end()) return;
        closing->second.timer->Start(2000, [this, device] {
          loop_.Post([this, device] { Disconnected(device); });  // not inside the timer's own tick
          return false;
        });
      },
      false);
}

void Links::CloseAll() {
  for (auto& session : std::vector(open_)) Close(session);
}

// The link of a closed session is down: connects that waited for it go on.
void Links::Disconnected(const std::string& device, std::exception_ptr error) {
  auto closing = closing_.find(device);
  if (closing == closing_.end()) return;
  auto waiting = std::move(closing->second.waiting);
  closing_.erase(closing);
  PANDREL_DEBUG(pandrel::support::kLogBluez, "%s: link down", device.c_str());
  for (auto& resume : waiting) resume(error);
}

void Links::OnDeviceChanged(const std::string& device, bool connectedChanged,
                            bool servicesResolvedChanged) {
  const bool down = connectedChanged && !cache_.IsTrue(device, kDevice, "Connected");
  if (connectedChanged || servicesResolvedChanged)
    PANDREL_DEBUG(pandrel::support::kLogBluez, "%s: Connected %d, ServicesResolved %d",
                  device.c_str(), cache_.IsTrue(device, kDevice, "Connected"),
                  cache_.IsTrue(device, kDevice, "ServicesResolved"));
  for (auto& wait : WaitsFor(device)) {
    if (!wait->replied) continue;  // predates the answer to our Connect: an older link's news
    if (down) {
      if (wait->borrowed && !wait->retried) {
        wait->retried = true;
        wait->borrowed = false;
        wait->settle.Stop();
        Connect(wait);
        continue;
      }
      Finish(wait, Failure("The device disconnected before its services were resolved."));
    } else if (connectedChanged || servicesResolvedChanged) {
      CheckResolved(wait);
    }
  }
  if (down) Disconnected(device);  // after: a connect that waited for this starts its own wait
  if (connectedChanged) ReportLink(device, !down);
}

void Links::ReportLink(const std::string& device, bool up) {
  for (auto& session : std::vector(open_)) {
    if (session->device != device || session->linkUp == up || session->closed) continue;
    session->linkUp = up;
    session->linkHandlers.Call(up ? BluetoothConnectionStatus::Connected
                                  : BluetoothConnectionStatus::Disconnected);
  }
}

void Links::OnObjectAdded(const std::string& path) {
  for (auto& wait : std::vector(waits_.begin(), waits_.end())) {
    if (wait->settle.Running() && path.starts_with(wait->session->device + "/")) Settle(wait);
  }
}

void Links::OnDeviceRemoved(const std::string& device) {
  Disconnected(device);
  for (auto& wait : WaitsFor(device)) Finish(wait, Failure("BlueZ removed the device."));
  ReportLink(device, false);
}

void Links::OnGone(const char* reason) {
  for (auto& wait : std::vector(waits_.begin(), waits_.end())) Finish(wait, Failure(reason));
  while (!closing_.empty()) Disconnected(closing_.begin()->first, Failure(reason));
  for (auto& session : std::vector(open_)) ReportLink(session->device, false);
}

}  // namespace pandrel::ble::bluez
