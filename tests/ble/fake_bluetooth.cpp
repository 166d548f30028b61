/*
 * An in-memory Bluetooth platform whose devices, replies and errors are scripted by the test. Each
 * request is written to a log and answered from the device's description as it stands at that
 * moment, and its completion runs later on a shared thread or is held until the test releases it.
 * The objects handed out share State with FakeBluetooth, so they may outlive it. Events go the
 * other way: the test's call finds the registered cores or links under State's mutex, lets go of
 * it, and runs the handlers on the calling thread. State's mutex is the innermost lock; code
 * holding it takes none of the others.
 */
#include "tests/ble/fake_bluetooth.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/base64.h"
#include "support/task.h"

namespace pandrel::ble::fake {
namespace {

constexpr const char* kClosedError = "The object has been closed.";
constexpr const char* kUnreachable = "The device is unreachable.";
constexpr const char* kRadioOff = "The Bluetooth radio is off.";

// Handlers by token, in the order they were added.
template <class... Args>
struct Handlers {
  std::vector<std::pair<EventToken, std::function<void(Args...)>>> list;
  // Incremented before use, so the first token is 1 and a token is not given out twice by the same
  // list.
  EventToken last = 0;
};

// One opened device object and what hangs on it: closing it refuses its requests; the device is
// held while the object, a service found through it or a handler is open.
struct Link {
  explicit Link(uint64_t address) : address(address) {}
  const uint64_t address;
  std::atomic<bool> closed{false};
  std::atomic<bool> dropped{false};  // the device dropped the link
  std::atomic<int> openServices{0};
  std::atomic<int> handlers{0};  // value and link handlers attached
  std::mutex mutex;
  Handlers<BluetoothConnectionStatus> linkHandlers;
  // With the device closed and one service still open, the counts are openServices 1 and handlers
  // 0, so the device is still held; closing that service lets it go.
  bool Held() const { return !closed || openServices > 0 || handlers > 0; }
};

// The platform's registrations for one characteristic object; they outlive the object.
struct CharacteristicCore {
  CharacteristicCore(std::shared_ptr<Link> link, std::string label)
      : link(std::move(link)), label(std::move(label)) {}
  const std::shared_ptr<Link> link;
  const std::string label;
  std::mutex deliver;  // one value at a time, in order
  Handlers<std::span<const uint8_t>> handlers;

  // Hands the value to each handler on the caller's thread and returns how many there were,
  // counting those that threw. After a dropped link it delivers nothing and returns 0. A handler
  // runs with `deliver` locked, so it must not add or remove handlers on the same characteristic;
  // in return, once a removal has returned, the handler is no longer running.
  size_t Deliver(std::span<const uint8_t> value) {
    std::lock_guard lock(deliver);
    if (link->dropped) return 0;
    for (const auto& [token, handler] : handlers.list) {
      try {
        handler(value);
      } catch (...) {
        // The handler's failure drops this one value.
      }
    }
    return handlers.list.size();
  }
};

struct WatcherCore {
  enum class Status { Stopped, Started, Stopping };
  std::mutex mutex;  // held while delivering, so values and start/stop do not cross
  // Goes Stopped, Started, Stopping and back to Stopped. Stopping lasts until the scheduled
  // completion in StopLocked runs, and Start throws during that time.
  Status status = Status::Stopped;
  std::vector<std::function<void(const AdvertisementReceivedEventArgs&)>> handlers;
  std::vector<std::function<void(const AdvertisementWatcherStoppedEventArgs&)>> stoppedHandlers;
};

// Where operations complete: like a system's thread pool, shared by every fake and never destroyed,
// so the last reference to a fake may go inside a completion.
std::array<pandrel::support::ExecutorThread, 2>& CompletionThreads() {
  // Allocated and never freed, so no destructor has to join these threads, not even when a
  // completion running on one of them drops the last reference to a fake.
  static auto* const threads = new std::array<pandrel::support::ExecutorThread, 2>{
      pandrel::support::ExecutorThread("FakeBluetooth"),
      pandrel::support::ExecutorThread("FakeBluetooth")};
  return *threads;
}

}  // namespace

// Everything the fake's objects share. `mutex` guards the plain members, while cores and links
// have locks of their own; `logged` is signalled after the log grows.
struct FakeBluetooth::State {
  mutable std::mutex mutex;
  mutable std::condition_variable logged;
  std::vector<std::string> log;
  std::vector<DeviceData> devices;
  WatcherErrors watcher;
  std::vector<std::shared_ptr<WatcherCore>> watchers;
  std::vector<std::shared_ptr<CharacteristicCore>> characteristics;
  std::vector<std::shared_ptr<Link>> links;
  bool radioOn = true;
  bool holding = false;
  std::vector<std::function<void()>> held;
  // Counts posted completions to alternate between the two threads. Two completions posted one
  // after the other may therefore run at the same time or finish in either order.
  size_t next = 0;

  bool RadioOn() {
    std::lock_guard lock(mutex);
    return radioOn;
  }

  void Record(std::string line) {
    {
      std::lock_guard lock(mutex);
      log.push_back(std::move(line));
    }
    logged.notify_all();
  }

  // The caller holds `mutex`, so that testing `holding` and queueing are one step against
  // HoldCompletions and ReleaseCompletions.
  void ScheduleLocked(std::function<void()> completion) {
    if (holding) {
      held.push_back(std::move(completion));
    } else {
      auto& threads = CompletionThreads();
      threads[next++ % threads.size()].Post(std::move(completion));
    }
  }

  // A copy of what `read` takes from the device's current description, or nullopt.
  template <class Read>
  auto ReadDevice(uint64_t address, Read read)
      -> std::optional<decltype(read(std::declval<const DeviceData&>()))> {
    // `read` runs under the lock, so it must not call anything that locks State again, and must
    // return a copy rather than a pointer into the device.
    std::lock_guard lock(mutex);
    for (const DeviceData& device : devices)
      if (device.address == address) return read(device);
    return std::nullopt;
  }

  // The first match in service order wins, so a label has to be unique within a device. The
  // pointer is into `device` and holds only as long as State's lock does.
  const CharacteristicData* FindCharacteristic(const DeviceData& device, std::string_view label) {
    for (const ServiceData& service : device.services)
      for (const CharacteristicData& c : service.characteristics)
        if (c.label == label) return &c;
    return nullptr;
  }

  // Under the watcher's lock: it stops, and Stopped reaches its handlers later, on a completion
  // thread; until then the watcher refuses to start.
  static void StopLocked(const std::shared_ptr<State>& state,
                         const std::shared_ptr<WatcherCore>& core,
                         AdvertisementWatcherStoppedEventArgs args) {
    core->status = WatcherCore::Status::Stopping;
    std::lock_guard lock(state->mutex);
    state->ScheduleLocked([state, core, args = std::move(args)] {
      std::vector<std::function<void(const AdvertisementWatcherStoppedEventArgs&)>> handlers;
      {
        std::lock_guard lock(core->mutex);
        // The status changes before the handlers run, and they run on a copy without the lock, so
        // a Stopped handler may start the watcher again.
        core->status = WatcherCore::Status::Stopped;
        handlers = core->stoppedHandlers;
      }
      for (const auto& handler : handlers) {
        try {
          handler(args);
        } catch (...) {
        }
      }
      state->Record("watcher Stopped");  // once delivered
    });
  }

  // Takes a member pointer so that one function serves each scripted watcher error. The text is
  // copied under the lock and thrown after it is released; an empty text means no error.
  void ThrowIfSet(std::string WatcherErrors::*error) {
    std::string text;
    {
      std::lock_guard lock(mutex);
      text = watcher.*error;
    }
    if (!text.empty()) throw PlatformError(text);
  }
};

namespace {

using State = FakeBluetooth::State;

// Records the request and, unless it is refused, schedules its completion, both at once: whoever
// sees the request in the log can release its completion.
template <class T>
pandrel::support::Async<T> Answer(State& state, std::string request, const Link* link,
                                  const Reply& reply, T value) {
  auto [async, completer] = pandrel::support::MakeAsync<T>();
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(state.mutex);
    state.log.push_back(std::move(request));
    // A closed device object is refused before the scripted reply is looked at. A refusal is still
    // logged, but it schedules nothing and is thrown to the caller instead of arriving through the
    // Async.
    if (link && link->closed) {
      refusal = kClosedError;
    } else if (reply.kind == Reply::Kind::Refuse) {
      refusal = reply.error;
    } else {
      // The reply's kind and error are copied into the completion, so changing the device while it
      // is held does not alter an answer already given.
      state.ScheduleLocked([completer = completer, kind = reply.kind, error = reply.error,
                            value = std::move(value)]() mutable {
        switch (kind) {
          case Reply::Kind::Complete:
            completer.Complete(std::move(value));
            break;
          case Reply::Kind::Fail:
            completer.Fail(std::make_exception_ptr(PlatformError(error)));
            break;
          case Reply::Kind::Cancel:
          case Reply::Kind::Refuse:
            completer.Cancel();
            break;
        }
      });
    }
  }
  state.logged.notify_all();
  if (refusal) throw PlatformError(*refusal);
  // A structured binding is not moved implicitly on return, hence the std::move.
  return std::move(async);
}

class FakeWatcher final : public BluetoothLEAdvertisementWatcher {
 public:
  FakeWatcher(std::shared_ptr<State> state, std::shared_ptr<WatcherCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}
  void SetScanningMode(BluetoothLEScanningMode mode) override {
    state_->Record(mode == BluetoothLEScanningMode::Active ? "watcher mode Active"
                                                           : "watcher mode Passive");
    state_->ThrowIfSet(&WatcherErrors::mode);
  }
  void AddReceivedHandler(
      std::function<void(const AdvertisementReceivedEventArgs&)> handler) override {
    state_->Record("watcher handler");
    state_->ThrowIfSet(&WatcherErrors::handler);
    std::lock_guard lock(core_->mutex);
    core_->handlers.push_back(std::move(handler));
  }
  void AddStoppedHandler(
      std::function<void(const AdvertisementWatcherStoppedEventArgs&)> handler) override {
    state_->Record("watcher on Stopped");
    std::lock_guard lock(core_->mutex);
    core_->stoppedHandlers.push_back(std::move(handler));
  }
  pandrel::support::Async<void> Start() override {
    state_->Record("watcher start");
    state_->ThrowIfSet(&WatcherErrors::start);
    std::lock_guard lock(core_->mutex);
    // Starting too early throws at once, whereas a radio that is off is reported through the
    // returned Async. Tests can tell the two kinds of failure apart.
    if (core_->status == WatcherCore::Status::Stopping)
      throw PlatformError("A method was called at an unexpected time.");
    // Read with the watcher's lock held. SetRadio clears the flag before it takes that lock, so
    // either this sees the radio off or SetRadio finds the watcher Started and stops it.
    if (!state_->RadioOn()) {
      auto [async, completer] = pandrel::support::MakeAsync<void>();
      completer.Fail(std::make_exception_ptr(PlatformError(kRadioOff)));
      return std::move(async);
    }
    core_->status = WatcherCore::Status::Started;
    return pandrel::support::Async<void>::FromValue();
  }
  void Stop() override {
    state_->Record("watcher stop");
    state_->ThrowIfSet(&WatcherErrors::stop);
    std::lock_guard lock(core_->mutex);
    // Stopping a watcher that is not Started is only logged and brings no Stopped event.
    if (core_->status == WatcherCore::Status::Started) State::StopLocked(state_, core_, {});
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<WatcherCore> core_;
};

class FakeCharacteristic final : public GattCharacteristic {
 public:
  FakeCharacteristic(std::shared_ptr<State> state, std::shared_ptr<CharacteristicCore> core,
                     Uuid uuid)
      : state_(std::move(state)), core_(std::move(core)), uuid_(uuid) {}
  Uuid GetUuid() const override { return uuid_; }

  pandrel::support::Async<GattCommunicationStatus>
  WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    // Indexed by the enum's numeric value, so the order must follow the enum.
    static constexpr const char* kNames[] = {"None", "Notify", "Indicate"};
    const Reply reply = Current(&CharacteristicData::subscribe).value_or(Reply::Ok());
    const auto status = core_->link->dropped ? GattCommunicationStatus::Unreachable : reply.status;
    auto answer = Answer(*state_, "cccd " + core_->label + " " + kNames[static_cast<int>(value)],
                         core_->link.get(), reply, status);
    // The first value is delivered on the caller's thread before the Async is returned, even if
    // completions are being held. A refused request has already thrown from Answer and does not
    // get here.
    if (value != GattClientCharacteristicConfigurationDescriptorValue::None &&
        status == GattCommunicationStatus::Success && reply.kind == Reply::Kind::Complete) {
      if (auto first = Current(&CharacteristicData::onSubscribe).value_or(std::nullopt))
        core_->Deliver(*first);
    }
    return answer;
  }

  EventToken AddValueChangedHandler(
      std::function<void(std::span<const uint8_t>)> handler) override {
    state_->Record("handler " + core_->label);
    std::lock_guard lock(core_->deliver);
    core_->handlers.list.emplace_back(++core_->handlers.last, std::move(handler));
    ++core_->link->handlers;
    return core_->handlers.last;
  }
  void RemoveValueChangedHandler(EventToken token) override {
    std::lock_guard lock(core_->deliver);
    // erase_if returns how many it removed, so an unknown or already removed token leaves the
    // link's count alone.
    if (std::erase_if(core_->handlers.list, [&](const auto& e) { return e.first == token; }))
      --core_->link->handlers;
  }

  pandrel::support::Async<GattWriteResult> WriteValueWithResultAsync(
      std::vector<uint8_t> value, GattWriteOption option) override {
    Reply reply = Current(&CharacteristicData::write).value_or(Reply::Ok());
    GattWriteResult result{reply.status, reply.status == GattCommunicationStatus::Success
                                             ? std::string()
                                             : reply.error};
    // A dropped link replaces the result but not the reply's kind: a write scripted to fail or
    // cancel still does so.
    if (core_->link->dropped) result = {GattCommunicationStatus::Unreachable, kUnreachable};
    // Bytes 01 02 03 written to label "x" with a response are logged as "write x WithResponse
    // AQID".
    return Answer(*state_,
                  "write " + core_->label +
                      (option == GattWriteOption::WriteWithResponse ? " WithResponse "
                                                                    : " WithoutResponse ") +
                      pandrel::support::Base64Encode(value),
                  core_->link.get(), reply, std::move(result));
  }

 private:
  // Looks the characteristic up by label on every request, so UpdateDevice affects objects already
  // handed out. The lookup gives an optional inside an optional; the outer one is empty when the
  // device is gone, the inner one when the label is, and value_or makes them one.
  template <class T>
  std::optional<T> Current(T CharacteristicData::*which) {
    return state_
        ->ReadDevice(core_->link->address,
                     [&](const DeviceData& device) -> std::optional<T> {
                       const CharacteristicData* c =
                           state_->FindCharacteristic(device, core_->label);
                       if (!c) return std::nullopt;
                       return c->*which;
                     })
        .value_or(std::nullopt);
  }
  std::shared_ptr<State> state_;
  std::shared_ptr<CharacteristicCore> core_;
  const Uuid uuid_;
};

class FakeService final : public GattDeviceService {
 public:
  FakeService(std::shared_ptr<State> state, std::shared_ptr<Link> link, size_t index)
      : state_(std::move(state)), link_(std::move(link)), index_(index) {
    // Counted from construction, so a service inside a completion that is still held already keeps
    // the device held.
    ++link_->openServices;
  }
  // Releasing the last reference closes it, as with any closable object.
  ~FakeService() override { Close(); }

  void Close() override {
    // The exchange lets only the first Close count. An explicit Close followed by the destructor
    // takes openServices from 1 to 0, not to -1.
    if (!closed_.exchange(true)) --link_->openServices;
  }

  pandrel::support::Async<GattCharacteristicsResult> GetCharacteristicsAsync(
      BluetoothCacheMode mode) override {
    // The description may have lost services since this object was made, so the index is checked
    // against the current list.
    auto service = state_->ReadDevice(link_->address, [&](const DeviceData& device) {
      return index_ < device.services.size() ? device.services[index_] : ServiceData{};
    });
    // A closed service throws before Answer, so unlike a closed device it leaves no line in the
    // log.
    if (closed_) throw PlatformError(kClosedError);
    const ServiceData data = service.value_or(ServiceData{});
    GattCharacteristicsResult result{data.enumerate.status, {}};
    if (!data.enumerate.empty && data.enumerate.status == GattCommunicationStatus::Success) {
      for (const CharacteristicData& c : data.characteristics) {
        // Every enumeration makes new cores, and State keeps them after the characteristic objects
        // are gone. Handlers added through an earlier enumeration therefore go on receiving
        // values.
        auto core = std::make_shared<CharacteristicCore>(link_, c.label);
        {
          std::lock_guard lock(state_->mutex);
          state_->characteristics.push_back(core);
        }
        result.characteristics.push_back(
            std::make_shared<FakeCharacteristic>(state_, core, c.uuid));
      }
    }
    return Answer(*state_,
                  "characteristics " + IdText(link_->address) + "#" + std::to_string(index_) +
                      (mode == BluetoothCacheMode::Uncached ? " Uncached" : " Cached"),
                  link_.get(), data.enumerate, std::move(result));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Link> link_;
  const size_t index_;
  std::atomic<bool> closed_{false};
};

class FakeDevice final : public BluetoothLEDevice {
 public:
  FakeDevice(std::shared_ptr<State> state, uint64_t address)
      : state_(std::move(state)), link_(std::make_shared<Link>(address)) {
    std::lock_guard lock(state_->mutex);
    state_->links.push_back(link_);
  }
  ~FakeDevice() override { link_->closed = true; }

  EventToken AddConnectionStatusChangedHandler(
      std::function<void(BluetoothConnectionStatus)> handler) override {
    std::lock_guard lock(link_->mutex);
    link_->linkHandlers.list.emplace_back(++link_->linkHandlers.last, std::move(handler));
    ++link_->handlers;
    return link_->linkHandlers.last;
  }
  void RemoveConnectionStatusChangedHandler(EventToken token) override {
    std::lock_guard lock(link_->mutex);
    if (std::erase_if(link_->linkHandlers.list, [&](const auto& e) { return e.first == token; }))
      --link_->handlers;
  }

  std::string Name() const override {
    return state_->ReadDevice(link_->address, [](const DeviceData& d) { return d.name; })
        .value_or("");
  }

  pandrel::support::Async<GattDeviceServicesResult> GetGattServicesAsync(
      BluetoothCacheMode mode) override {
    // The reply and the service count are taken under one lock, so they belong to the same
    // description.
    struct Snapshot {
      Reply reply;
      size_t services;
    };
    const Snapshot data = state_
                              ->ReadDevice(link_->address,
                                           [](const DeviceData& d) {
                                             return Snapshot{d.enumerate, d.services.size()};
                                           })
                              .value_or(Snapshot{Reply::Ok(), 0});
    GattDeviceServicesResult result{data.reply.status, {}};
    if (!data.reply.empty && data.reply.status == GattCommunicationStatus::Success) {
      for (size_t i = 0; i < data.services; ++i)
        result.services.push_back(std::make_shared<FakeService>(state_, link_, i));
    }
    return Answer(*state_,
                  "services " + IdText(link_->address) +
                      (mode == BluetoothCacheMode::Uncached ? " Uncached" : " Cached"),
                  link_.get(), data.reply, std::move(result));
  }

  void Close() override {
    state_->Record("close " + IdText(link_->address));
    const std::string error =
        state_->ReadDevice(link_->address, [](const DeviceData& d) { return d.closeError; })
            .value_or("");
    // A scripted error leaves the link open: requests are still accepted and Holds still reports
    // the device.
    if (!error.empty()) throw PlatformError(error);
    link_->closed = true;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Link> link_;
};

}  // namespace

FakeBluetooth::FakeBluetooth() : state_(std::make_shared<State>()) {}
FakeBluetooth::~FakeBluetooth() = default;

// Replaces the description with the same address or adds a new one, so ReadDevice's first match is
// the only one. Open objects see the new description on their next request.
void FakeBluetooth::SetDevice(DeviceData device) {
  std::lock_guard lock(state_->mutex);
  auto& devices = state_->devices;
  auto same = std::find_if(devices.begin(), devices.end(),
                           [&](const DeviceData& d) { return d.address == device.address; });
  if (same != devices.end()) {
    *same = std::move(device);
  } else {
    devices.push_back(std::move(device));
  }
}

// `change` runs with State locked, so it must not call back into the fake. An unknown address is
// ignored.
void FakeBluetooth::UpdateDevice(uint64_t address, const std::function<void(DeviceData&)>& change) {
  std::lock_guard lock(state_->mutex);
  for (DeviceData& device : state_->devices)
    if (device.address == address) change(device);
}

void FakeBluetooth::SetWatcher(WatcherErrors watcher) {
  std::lock_guard lock(state_->mutex);
  state_->watcher = std::move(watcher);
}

void FakeBluetooth::Advertise(const AdvertisementReceivedEventArgs& args) {
  std::vector<std::shared_ptr<WatcherCore>> watchers;
  {
    std::lock_guard lock(state_->mutex);
    watchers = state_->watchers;
  }
  for (const auto& watcher : watchers) {
    // Held while the handlers run, so a handler must not start, stop or add handlers to the same
    // watcher. A Stop on another thread waits until this advertisement has been delivered.
    std::lock_guard lock(watcher->mutex);
    if (watcher->status != WatcherCore::Status::Started) continue;
    for (const auto& handler : watcher->handlers) {
      try {
        handler(args);
      } catch (...) {
      }
    }
  }
}

void FakeBluetooth::SetRadio(bool on) {
  std::vector<std::shared_ptr<WatcherCore>> watchers;
  {
    std::lock_guard lock(state_->mutex);
    state_->radioOn = on;
    watchers = state_->watchers;
  }
  // Turning the radio on does not restart the watchers that its loss stopped; they have to be
  // started again.
  if (on) return;
  for (const auto& watcher : watchers) {
    std::lock_guard lock(watcher->mutex);
    if (watcher->status == WatcherCore::Status::Started)
      State::StopLocked(state_, watcher, {BluetoothError::RadioNotAvailable, kRadioOff});
  }
}

// Returns the handlers reached, summed over each core with this address and label. After two
// enumerations with one handler on each, one call delivers twice and returns 2.
size_t FakeBluetooth::Notify(uint64_t address, std::string_view label,
                             std::span<const uint8_t> value) {
  std::vector<std::shared_ptr<CharacteristicCore>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& core : state_->characteristics)
      if (core->link->address == address && core->label == label) targets.push_back(core);
  }
  size_t reached = 0;
  // State is unlocked by now, so a handler can make requests, which take that lock to write the
  // log.
  for (const auto& core : targets) reached += core->Deliver(value);
  return reached;
}

void FakeBluetooth::DropLink(uint64_t address) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(state_->mutex);
    // The exchange picks each link once, so a second drop reports nothing new. A device opened
    // afterwards has a fresh link that is not dropped.
    for (const auto& link : state_->links)
      if (link->address == address && !link->dropped.exchange(true)) links.push_back(link);
  }
  for (const auto& link : links) {
    // Handlers run under the link's lock, so they must not add or remove connection handlers on
    // the same device object.
    std::lock_guard lock(link->mutex);
    for (const auto& [token, handler] : link->linkHandlers.list) {
      try {
        handler(BluetoothConnectionStatus::Disconnected);
      } catch (...) {
      }
    }
  }
}

// True if any link ever opened to this address is still held, so one forgotten service or handler
// is enough even after its device was closed.
bool FakeBluetooth::Holds(uint64_t address) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->links.begin(), state_->links.end(),
                     [&](const auto& link) { return link->address == address && link->Held(); });
}

void FakeBluetooth::HoldCompletions() {
  std::lock_guard lock(state_->mutex);
  // Affects only what is scheduled from now on. That includes a watcher's Stopped event, so a
  // stopped watcher refuses to start until the completions are released.
  state_->holding = true;
}

void FakeBluetooth::ReleaseCompletions(bool reversed, bool keepHolding) {
  std::lock_guard lock(state_->mutex);
  std::vector<std::function<void()>> held;
  held.swap(state_->held);
  if (reversed) std::reverse(held.begin(), held.end());
  // Cleared for the loop, or ScheduleLocked would put each completion straight back into `held`.
  // The lock is kept throughout, so no new request can slip in between. With A, B, C held and
  // `reversed` set, they are posted as C, B, A, alternating between the threads.
  state_->holding = false;
  for (auto& completion : held) state_->ScheduleLocked(std::move(completion));
  state_->holding = keepHolding;
}

size_t FakeBluetooth::HeldCompletions() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::vector<std::string> FakeBluetooth::Log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// The comparison is case-sensitive: "watcher stop" counts the calls to Stop but not the "watcher
// Stopped" lines of delivered events.
size_t FakeBluetooth::Count(std::string_view prefix) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<size_t>(
      std::count_if(state_->log.begin(), state_->log.end(), [&](const std::string& line) {
        return std::string_view(line).substr(0, prefix.size()) == prefix;
      }));
}

bool FakeBluetooth::WaitForCount(std::string_view prefix, size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts the whole log since the last ClearLog, not just lines added during the wait, so it
  // returns at once when enough are there already. At the timeout the result is that of a final
  // count.
  return state_->logged.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(
               std::count_if(state_->log.begin(), state_->log.end(), [&](const std::string& line) {
                 return std::string_view(line).substr(0, prefix.size()) == prefix;
               })) >= count;
  });
}

void FakeBluetooth::ClearLog() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

std::shared_ptr<BluetoothLEAdvertisementWatcher> FakeBluetooth::CreateAdvertisementWatcher() {
  // Logged before the scripted error is thrown, so a failed creation also shows in the log.
  state_->Record("watcher create");
  state_->ThrowIfSet(&WatcherErrors::create);
  auto core = std::make_shared<WatcherCore>();
  {
    std::lock_guard lock(state_->mutex);
    state_->watchers.push_back(core);
  }
  return std::make_shared<FakeWatcher>(state_, std::move(core));
}

pandrel::support::Async<std::shared_ptr<BluetoothLEDevice>>
FakeBluetooth::FromBluetoothAddressAsync(uint64_t address) {
  const std::optional<Reply> reply =
      state_->ReadDevice(address, [](const DeviceData& d) { return d.open; });
  std::shared_ptr<BluetoothLEDevice> device;
  // An unknown address or an empty reply completes with a null device, not with an error. If the
  // request is refused, the device made here is destroyed on the way out, which closes its link,
  // so Holds does not report it.
  if (reply && !reply->empty) device = std::make_shared<FakeDevice>(state_, address);
  // There is no link to check yet, so only the scripted reply can refuse an open.
  return Answer(*state_, "open " + IdText(address), nullptr, reply.value_or(Reply::Ok()),
                std::move(device));
}

}  // namespace pandrel::ble::fake
