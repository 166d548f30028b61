/*
 * Carries notified values to the handlers of each Subscriber, whose `via` says which route is
 * live. On the socket route a Socket reads records on the client loop and calls its own
 * subscriber; on the value route OnValue and OnBattery look the subscribers up by GattKey. Enable
 * picks the route and, battery level aside, sets `via` only once BlueZ has answered, so the value
 * route stays silent until then. The map holds weak pointers, so a subscriber must be kept alive
 * by its owner, while a Socket holds a strong one. Sockets end by being erased from `sockets_`.
 */
#include "ble/bluez/notifications.h"

#include <poll.h>
#include <sys/socket.h>

#include <glib-unix.h>

#include <cerrno>

#include "ble/bluez/dbus_errors.h"

namespace pandrel::ble::bluez {
namespace {

using S = GattCommunicationStatus;

// For sequenced-packet sockets a zero-length read is an empty record or the end; the end shows
// here.
bool PeerClosed(int fd) {
  // poll reports POLLHUP unasked, so only POLLRDHUP has to be requested.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

}  // namespace

// The source uses `fd_`, which is therefore declared, and so initialised, before it. The callback
// gets the raw `this`: a Socket must keep its address while attached, which the unique_ptr in
// `sockets_` ensures.
Notifications::Socket::Socket(Notifications& owner, std::shared_ptr<Subscriber> subscriber,
                              pandrel::support::Fd fd)
    : owner_(owner),
      subscriber_(std::move(subscriber)),
      fd_(std::move(fd)),
      source_(g_unix_fd_source_new(fd_.Get(),
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR))) {
  g_source_set_callback(source_.get(), pandrel::support::FdCallback(&Socket::Readable), this,
                        nullptr);
  g_source_attach(source_.get(), owner_.loop_.Context());
}

// Reads records until the socket is empty. When data and a hang-up come together, the remaining
// records are delivered first, and only the read that finds nothing more ends the socket.
gboolean Notifications::Socket::Readable(gint fd, GIOCondition condition, gpointer data) {
  auto* self = static_cast<Socket*>(data);
  Notifications& owner = self->owner_;
  // One buffer serves all sockets, so a handler's span holds good only during the call; the next
  // recv overwrites it.
  auto& buffer = owner.buffer_;
  for (;;) {
    // MSG_DONTWAIT ends the loop with EAGAIN where a blocking read would stall the whole client
    // loop.
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero is an empty notification or the end; the end also shows as a hang-up on the next poll.
    if (n > 0 || (n == 0 && !(condition & G_IO_HUP) && !PeerClosed(fd))) {
      auto subscriber =
          self->subscriber_;  // a handler may close the device, and this socket with it
      Deliver(*subscriber, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      // Asked through the local copy, as closing the session destroys the sockets that belong to
      // it.
      if (subscriber->session->closed) return G_SOURCE_REMOVE;
      // The next dispatch brings a fresh condition, which tells another empty record from the end.
      if (n == 0) return G_SOURCE_CONTINUE;
      continue;
    }
    // EAGAIN together with a hang-up or error falls through and drops the socket, as does any
    // other errno.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        !(condition & (G_IO_HUP | G_IO_ERR))) {
      return G_SOURCE_CONTINUE;
    }
    // BlueZ closed it: the link or the notification session ended.
    owner.Drop(self->subscriber_);  // frees this socket
    return G_SOURCE_REMOVE;
  }
}

// Registers for the value route only; nothing arrives until Enable sets `via`. Registering the
// same subscriber twice would deliver each value to it twice.
void Notifications::Subscribe(const GattKey& key, const std::shared_ptr<Subscriber>& subscriber) {
  BLUEZ_ON_LOOP(loop_);
  auto& list = subscribers_[key];
  std::erase_if(list, [](const std::weak_ptr<Subscriber>& w) { return w.expired(); });
  list.push_back(subscriber);
}

// Silences both routes but leaves the registration in `subscribers_`, so a later Enable can start
// again.
void Notifications::Drop(const std::shared_ptr<Subscriber>& subscriber) {
  subscriber->via = Subscriber::Delivery::None;
  std::erase_if(sockets_,
                [&](const std::unique_ptr<Socket>& s) { return s->Owner() == subscriber; });
}

// Anything but None turns notifying on; notify and indicate are not told apart here. A closed
// session or an absent BlueZ fails `done`, while a vanished characteristic completes it with
// Unreachable.
void Notifications::Enable(const GattKey& key, const std::shared_ptr<Subscriber>& subscriber,
                           GattClientCharacteristicConfigurationDescriptorValue value,
                           pandrel::support::AsyncCompleter<GattCommunicationStatus> done) {
  BLUEZ_ON_LOOP(loop_);
  if (subscriber->session->closed) return done.Fail(Failure(kClosed));
  if (!bus_.Ready()) return done.Fail(Failure(kNoBluez));
  const bool battery = key.batteryLevel;
  const std::string& path = key.path;
  if (value == GattClientCharacteristicConfigurationDescriptorValue::None) {
    // Read before Drop, which resets it to None.
    const auto was = subscriber->via;
    Drop(subscriber);
    // Only StartNotify needs a StopNotify; an acquired socket ends when its descriptor closes. The
    // reply is ignored and `done` does not wait for it.
    if (was == Subscriber::Delivery::Value && !battery) {
      bus_.Call(path, kCharacteristic, "StopNotify", nullptr, nullptr,
                [](GVariant*, GUnixFDList*, const GError*) {});
    }
    return done.Complete(S::Success);
  }
  if (battery) {
    // bluetoothd's battery plugin keeps the battery level notifying and reports it as Battery1.
    subscriber->via = Subscriber::Delivery::Value;
    return done.Complete(S::Success);
  }
  if (!cache_.Has(path, kCharacteristic)) return done.Complete(S::Unreachable);
  // BlueZ has NotifyAcquired only where AcquireNotify is offered; its value says whether a socket
  // is out now, so its presence is what counts.
  if (!cache_.Bool(path, kCharacteristic, "NotifyAcquired").has_value())
    return StartNotify(path, subscriber, done);
  // The lambda's shared_ptr keeps the subscriber alive until the reply.
  bus_.Call(
      path, kCharacteristic, "AcquireNotify",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(hq)"),
      [this, path, subscriber, done](GVariant* reply, GUnixFDList* fds, const GError* error) {
        if (error) {
          const DbusError e = ErrorOf(error);
          // Someone else holds the notify socket or notifies already: StartNotify still works.
          if (e.name == "org.bluez.Error.NotPermitted" ||
              e.name == "org.bluez.Error.NotSupported" ||
              e.name == "org.freedesktop.DBus.Error.UnknownMethod") {
            return StartNotify(path, subscriber, done);
          }
          return Answer(done, e);
        }
        auto acquired = ObjectCache::AcquiredSocket(reply, fds);
        if (!acquired) return done.Fail(Failure("BlueZ sent no notify socket."));
        // The session may have closed while the call was out; the new descriptor then goes with
        // `acquired`.
        if (subscriber->session->closed) return done.Fail(Failure(kClosed));
        sockets_.push_back(std::make_unique<Socket>(*this, subscriber, std::move(acquired->first)));
        // Socket also keeps "Value" changes from reaching this subscriber, so nothing is delivered
        // twice.
        subscriber->via = Subscriber::Delivery::Socket;
        done.Complete(S::Success);
      });
}

void Notifications::StartNotify(const std::string& path,
                                const std::shared_ptr<Subscriber>& subscriber,
                                pandrel::support::AsyncCompleter<GattCommunicationStatus> done) {
  bus_.Call(path, kCharacteristic, "StartNotify", nullptr, nullptr,
            [subscriber, done](GVariant*, GUnixFDList*, const GError* error) {
              if (error) return Answer(done, ErrorOf(error));
              subscriber->via = Subscriber::Delivery::Value;
              done.Complete(S::Success);
            });
}

void Notifications::OnValue(const std::string& characteristic, const std::vector<uint8_t>& value) {
  Deliver(GattKey{characteristic}, value);
}

// The level becomes a one-byte value, as 0x2A19 would send it: 57 percent arrives as the single
// byte 0x39.
void Notifications::OnBattery(const std::string& device, uint8_t percentage) {
  const uint8_t level[] = {percentage};
  Deliver(GattKey::BatteryLevelOf(device), level);
}

void Notifications::Deliver(const GattKey& key, std::span<const uint8_t> value) {
  auto it = subscribers_.find(key);
  if (it == subscribers_.end()) return;
  auto list = it->second;  // handlers may subscribe more while we deliver
  std::erase_if(it->second, [](const std::weak_ptr<Subscriber>& w) { return w.expired(); });
  for (auto& weak : list) {
    auto s = weak.lock();
    // The lock keeps the subscriber alive through its handlers; those on a socket or not enabled
    // are passed over.
    if (s && s->via == Subscriber::Delivery::Value) Deliver(*s, value);
  }
}

// Both routes end here, so this check silences a closed session whatever its `via` says.
void Notifications::Deliver(Subscriber& subscriber, std::span<const uint8_t> value) {
  if (subscriber.session->closed) return;
  subscriber.handlers.Call(value);
}

// Only sockets need removing; the value route is stopped by the `closed` check in Deliver.
void Notifications::CloseSession(const std::shared_ptr<DeviceSession>& session) {
  std::erase_if(sockets_,
                [&](const std::unique_ptr<Socket>& s) { return s->Owner()->session == session; });
}

void Notifications::OnGone() { sockets_.clear(); }

}  // namespace pandrel::ble::bluez
