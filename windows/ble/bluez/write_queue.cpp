/*
 * Sends one characteristic's writes in order over two routes, a socket for commands and D-Bus
 * calls for the rest, and never uses both at once. Push queues and Pump sends, stopping when the
 * front write has to wait; the reply, source callback, property change or timer that ends the wait
 * calls Pump again. The socket's state and the count of unanswered calls decide when the route may
 * change. Fail empties the queue and starts a new generation, which keeps older replies from
 * touching the new state.
 */
#include "ble/bluez/write_queue.h"

#include <sys/socket.h>

#include <glib-unix.h>

#include <cerrno>

#include "ble/bluez/dbus_errors.h"

namespace pandrel::ble::bluez {

using S = GattCommunicationStatus;

// A command that goes straight into an open socket is answered through its `done` before Push
// returns.
void WriteQueue::Push(PendingWrite write) {
  BLUEZ_ON_LOOP(loop_);
  pending_.push_back(std::move(write));
  Pump();
}

void WriteQueue::Pump() {
  while (!pending_.empty() && !requestInFlight_) {
    PendingWrite& w = pending_.front();
    // BlueZ has WriteAcquired only where AcquireWrite is offered; its value says whether a socket
    // is out now, so its presence is what counts.
    const bool viaSocket = w.command && !socketRefused_ &&
                           cache_.Bool(path_, kCharacteristic, "WriteAcquired").has_value() &&
                           w.bytes.size() + 3 <= PacketMtu();
    if (viaSocket) {
      if (socket_ == SocketState::None) {
        // Unanswered WriteValue calls finish first, or a command in the socket could overtake
        // them; their replies call Pump again.
        if (dbusInFlight_ == 0) Acquire();
        return;
      }
      if (socket_ != SocketState::Open || dbusInFlight_ > 0) return;
      const ssize_t n =
          send(fd_.Get(), w.bytes.data(), w.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // A full socket leaves the write at the front, so it keeps its place until Writable tries it
      // again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitWritable();
      // `w` refers into the queue and dangles after pop_front, so `done` is copied out first.
      auto done = w.done;
      pending_.pop_front();
      if (n < 0) {
        const std::string reason = g_strerror(errno);
        // Only this write fails; the next command that fits finds no socket and acquires a new
        // one.
        CloseSocket();
        socket_ = SocketState::None;
        done.Complete(GattWriteResult{S::Unreachable, reason});
        continue;
      }
      done.Complete(GattWriteResult{});
      continue;
    }
    // bluetoothd refuses WriteValue while this client holds the write socket.
    if (socket_ == SocketState::Open) return Release();
    if (socket_ != SocketState::None) return;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "type",
                          g_variant_new_string(w.command ? "command" : "request"));
    GVariant* params = g_variant_new(
        "(@ay@a{sv})",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, w.bytes.data(), w.bytes.size(), 1),
        g_variant_builder_end(&options));
    const bool command = w.command;
    auto done = w.done;
    pending_.pop_front();
    // Commands do not wait for each other's replies, so several calls can be out; a request ends
    // the loop until it is answered.
    ++dbusInFlight_;
    if (!command) requestInFlight_ = true;
    bus_.Call(path_, kCharacteristic, "WriteValue", params, nullptr,
              [this, command, done, generation = generation_](GVariant*, GUnixFDList*,
                                                              const GError* error) {
                // Answered even after a Fail, which reaches only writes still queued, and this one
                // was already popped.
                if (error) {
                  Answer(done, ErrorOf(error));
                } else {
                  done.Complete(GattWriteResult{});
                }
                // Fail has reset the count to 0; a stale reply would take it to -1.
                if (generation != generation_) return;
                --dbusInFlight_;
                if (!command) requestInFlight_ = false;
                Pump();
              });
  }
}

// The caller adds 3 bytes for the ATT header: at the default of 23 a command of 20 bytes fits, one
// of 21 goes by WriteValue.
unsigned WriteQueue::PacketMtu() const {
  if (socket_ == SocketState::Open) return mtu_;
  return cache_.Uint16(path_, kCharacteristic, "MTU").value_or(23);
}

void WriteQueue::Acquire() {
  socket_ = SocketState::Acquiring;
  bus_.Call(
      path_, kCharacteristic, "AcquireWrite",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(hq)"),
      [this, generation = generation_](GVariant* reply, GUnixFDList* fds, const GError* error) {
        auto acquired = error ? std::nullopt : ObjectCache::AcquiredSocket(reply, fds);
        if (generation != generation_ || socket_ != SocketState::Acquiring)
          return;  // the socket is closed with it
        if (!acquired) {
          socket_ = SocketState::None;
          // Kept until Fail, so later commands go by WriteValue instead of asking again each time.
          socketRefused_ = true;
          return Pump();
        }
        socket_ = SocketState::Open;
        fd_ = std::move(acquired->first);
        mtu_ = acquired->second;
        // With no write pending, nothing else here would notice that the other end closed the
        // socket.
        hangup_.reset(
            g_unix_fd_source_new(fd_.Get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR)));
        g_source_set_callback(hangup_.get(), pandrel::support::FdCallback(&WriteQueue::HungUp),
                              this, nullptr);
        g_source_attach(hangup_.get(), loop_.Context());
        Pump();
      });
}

gboolean WriteQueue::HungUp(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<WriteQueue*>(data);
  // Not freed from inside its own dispatch: the loop frees a removed source afterwards.
  g_source_unref(self->hangup_.release());
  self->CloseSocket();
  self->socket_ = SocketState::None;
  self->Pump();
  return G_SOURCE_REMOVE;
}

void WriteQueue::WaitWritable() {
  // Every Push while the socket is full can lead here again; one source is enough.
  if (writable_) return;
  writable_.reset(g_unix_fd_source_new(fd_.Get(), G_IO_OUT));
  g_source_set_callback(writable_.get(), pandrel::support::FdCallback(&WriteQueue::Writable), this,
                        nullptr);
  g_source_attach(writable_.get(), loop_.Context());
}

gboolean WriteQueue::Writable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<WriteQueue*>(data);
  // Emptied before Pump: if the socket fills again, WaitWritable must see no source and make a new
  // one, as this one ends on return.
  g_source_unref(self->writable_.release());
  self->Pump();
  return G_SOURCE_REMOVE;
}

void WriteQueue::Release() {
  CloseSocket();
  socket_ = SocketState::Releasing;
  // Should WriteAcquired false not come, go on anyway.
  releaseTimer_.Start(1000, [this] {
    if (socket_ == SocketState::Releasing) socket_ = SocketState::None;
    loop_.Post([this] { Pump(); });
    return false;
  });
}

void WriteQueue::OnWriteAcquiredChanged() {
  // Passes over the change to true that an acquire brings. An absent value counts as released.
  if (socket_ != SocketState::Releasing || cache_.IsTrue(path_, kCharacteristic, "WriteAcquired"))
    return;
  socket_ = SocketState::None;
  releaseTimer_.Stop();
  Pump();
}

// The sources go before the descriptor they watch, whose number could be reused once closed.
// Callers set `socket_` themselves.
void WriteQueue::CloseSocket() {
  hangup_.reset();
  writable_.reset();
  fd_.Reset();
}

void WriteQueue::Fail(const char* reason) {
  ++generation_;
  // Taken out and failed last, so a Push made from a completion would meet a queue already reset.
  auto held = std::move(pending_);
  pending_.clear();
  CloseSocket();
  releaseTimer_.Stop();
  socket_ = SocketState::None;
  socketRefused_ = false;
  requestInFlight_ = false;
  dbusInFlight_ = 0;
  for (auto& w : held) w.done.Fail(Failure(reason));
}

}  // namespace pandrel::ble::bluez
