// The writes of one characteristic, in call order. Commands go through the write socket
// (AcquireWrite) when BlueZ offers one and the value fits a packet, everything else as WriteValue;
// requests are held while one is outstanding (BlueZ refuses a second with "InProgress"), and
// everything after a held request waits behind it. Owns its socket, its sources and its timer. Runs
// on the client loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ble/bluetooth.h"
#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/client_loop.h"
#include "ble/bluez/object_cache.h"
#include "support/fd.h"
#include "support/glib_ptr.h"
#include "support/glib_timer.h"
#include "support/task.h"

namespace pandrel::ble::bluez {

struct PendingWrite {
  std::vector<uint8_t> bytes;
  bool command;
  pandrel::support::AsyncCompleter<GattWriteResult> done;
};

class WriteQueue {
 public:
  WriteQueue(ClientLoop& loop, BluezBus& bus, ObjectCache& cache, std::string path)
      : loop_(loop),
        bus_(bus),
        cache_(cache),
        path_(std::move(path)),
        releaseTimer_(loop.Context()) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  void Push(PendingWrite write);
  // bluetoothd reports the socket's release as WriteAcquired false.
  void OnWriteAcquiredChanged();
  // BlueZ or the bus went away: every held write fails with `reason`, the socket is closed.
  void Fail(const char* reason);

 private:
  enum class SocketState { None, Acquiring, Open, Releasing };
  void Pump();
  unsigned PacketMtu() const;
  void Acquire();
  void Release();
  void CloseSocket();
  void WaitWritable();
  static gboolean HungUp(gint, GIOCondition, gpointer data);
  static gboolean Writable(gint, GIOCondition, gpointer data);

  ClientLoop& loop_;
  BluezBus& bus_;
  ObjectCache& cache_;
  const std::string path_;
  std::deque<PendingWrite> pending_;
  bool requestInFlight_ = false;
  int dbusInFlight_ = 0;
  SocketState socket_ = SocketState::None;
  bool socketRefused_ = false;  // WriteValue it is, for this characteristic
  pandrel::support::Fd fd_;
  unsigned mtu_ = 23;
  pandrel::support::Source hangup_, writable_;
  pandrel::support::Timer releaseTimer_;
  unsigned generation_ = 0;  // replies from before the last Fail are stale
};

}  // namespace pandrel::ble::bluez
