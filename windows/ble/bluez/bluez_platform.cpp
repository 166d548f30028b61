#include "bluez_platform.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "glib_ptr.h"
#include "glib_timer.h"

namespace ble::bluez {

std::optional<GattCommunicationStatus> StatusForError(std::string_view name, std::string_view message) {
  using S = GattCommunicationStatus;
  if (name == "org.bluez.Error.NotConnected") return S::Unreachable;
  if (name == "org.bluez.Error.Failed" && message == "Not connected") return S::Unreachable;
  if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.NotAuthorized") return S::AccessDenied;
  if (name == "org.bluez.Error.NotSupported" || name == "org.bluez.Error.InvalidValueLength" ||
      name == "org.bluez.Error.InvalidOffset") {
    return S::ProtocolError;
  }
  // An ATT error answer that bluetoothd has no name of its own for.
  if (name == "org.bluez.Error.Failed" && message.rfind("Operation failed with ATT error", 0) == 0) {
    return S::ProtocolError;
  }
  return std::nullopt;
}

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kBattery = "org.bluez.Battery1";
constexpr const char* kNoBluez = "BlueZ is not running: nothing owns org.bluez on the system bus.";
constexpr const char* kClosed = "The device object is closed.";

struct DbusError {
  std::string name, message;
  std::string Text() const { return message.empty() ? name : message; }
};

DbusError ErrorOf(const GError* error) {
  DbusError result;
  if (gchar* name = g_dbus_error_get_remote_error(error)) {
    result.name = name;
    g_free(name);
  }
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  result.message = copy->message;
  g_error_free(copy);
  while (!result.message.empty() && g_ascii_isspace(result.message.back())) result.message.pop_back();
  return result;
}

// For sequenced-packet sockets a zero-length read is an empty record or the end; the end shows here.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

// g_source_set_callback takes fd-source callbacks through the generic function type.
GSourceFunc FdCallback(GUnixFDSourceFunc callback) {
  return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback));
}

std::string AddressText(uint64_t address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(address >> 40 & 0xFF),
                unsigned(address >> 32 & 0xFF), unsigned(address >> 24 & 0xFF), unsigned(address >> 16 & 0xFF),
                unsigned(address >> 8 & 0xFF), unsigned(address & 0xFF));
  return text;
}

std::optional<uint64_t> ParseAddress(const char* text) {
  unsigned b[6];
  char end;
  if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6) {
    return std::nullopt;
  }
  uint64_t address = 0;
  for (unsigned byte : b) address = address << 8 | byte;
  return address;
}

std::vector<uint8_t> BytesOf(GVariant* value) {
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return std::vector<uint8_t>(data, data + size);
}

using Properties = std::map<std::string, glibptr::Variant>;

bool Contains(GVariant* dict, const char* key) { return glibptr::Own(g_variant_lookup_value(dict, key, nullptr)) != nullptr; }

void Merge(Properties& into, GVariant* dict) {
  GVariantIter iter;
  const gchar* key;
  GVariant* value;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) into[key] = glibptr::Own(value);
}

// One device object's life: once it is closed, handlers of characteristics found through it fall silent.
struct Session {
  bool closed = false;
};

enum class Delivery { None, Value, Socket };

// The ValueChanged handlers of one characteristic object.
struct Subscriber {
  std::shared_ptr<Session> session;
  std::vector<std::function<void(std::span<const uint8_t>)>> handlers;
  Delivery via = Delivery::None;
};

struct WatcherCore {
  bool running = false;
  std::vector<std::function<void(const AdvertisementReceivedEventArgs&)>> handlers;
};

struct PendingWrite {
  std::vector<uint8_t> bytes;
  bool command;
  pandrel::AsyncCompleter<GattCommunicationStatus> done;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Create(Options options) {
    return std::shared_ptr<Client>(new Client(options), [](Client* c) { c->Release(); });
  }

  const Options options;

  bool OnThread() const { return std::this_thread::get_id() == threadId_; }

  void Post(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `work` on the client thread and returns its result (inline when already there).
  template <class F>
  auto Sync(F work) -> decltype(work()) {
    using R = decltype(work());
    if (OnThread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();  // every step on the thread is bounded by a call timeout
  }

  // ---- scanning ----
  void AddWatcher(const std::shared_ptr<WatcherCore>& core) { watchers_.push_back(core); }
  void RemoveWatcher(const std::shared_ptr<WatcherCore>& core) {
    if (core->running) StopDiscovery(*core, true);
    std::erase(watchers_, core);
  }

  void StartDiscovery(WatcherCore& core) {
    EnsureConnected();
    const std::string adapter = AdapterPath();
    GVariant* powered = Prop(adapter, kAdapter, "Powered");
    if (!powered || !g_variant_get_boolean(powered)) {
      throw PlatformError("The Bluetooth adapter " + adapter.substr(adapter.rfind('/') + 1) + " is powered off.");
    }
    if (!discovering_) {
      SyncCall(adapter, kAdapter, "SetDiscoveryFilter", DiscoveryFilter());
      try {
        SyncCall(adapter, kAdapter, "StartDiscovery", nullptr);
      } catch (const DbusCallError& e) {
        // BlueZ counts discovery per client: this connection's is already on.
        if (e.error.name != "org.bluez.Error.InProgress") throw;
      }
      discovering_ = true;
    }
    core.running = true;
  }

  void StopDiscovery(WatcherCore& core, bool quiet) {
    core.running = false;
    for (auto& w : watchers_) {
      if (w->running) return;
    }
    if (!discovering_) return;
    discovering_ = false;
    try {
      SyncCall(adapterPath_, kAdapter, "StopDiscovery", nullptr);
    } catch (const DbusCallError& e) {
      if (!quiet) throw PlatformError(e.what());
    }
  }

  // ---- devices ----
  std::optional<std::string> DevicePath(uint64_t address) {
    EnsureConnected();
    const std::string adapter = AdapterPath();
    const std::string text = AddressText(address);
    for (auto& [path, interfaces] : objects_) {
      auto it = interfaces.find(kDevice);
      if (it == interfaces.end()) continue;
      GVariant* a = Find(it->second, "Address");
      GVariant* owner = Find(it->second, "Adapter");
      if (a && g_ascii_strcasecmp(g_variant_get_string(a, nullptr), text.c_str()) == 0 &&
          (!owner || adapter == g_variant_get_string(owner, nullptr))) {
        return path;
      }
    }
    return std::nullopt;
  }

  std::string Text(const std::string& path, const char* interface, const char* property) {
    GVariant* v = Prop(path, interface, property);
    return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  }
  bool Flag(const std::string& path, const char* interface, const char* property) {
    GVariant* v = Prop(path, interface, property);
    return v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  }

  GattDeviceServicesResult Services(const std::string& device, const std::shared_ptr<Session>& session);
  bool ListsBatteryService(const std::string& device) {
    GVariant* uuids = Prop(device, kDevice, "UUIDs");
    if (!uuids || !g_variant_is_of_type(uuids, G_VARIANT_TYPE_STRING_ARRAY)) return false;
    const std::string battery = Uuid::FromShort(0x180F).ToString();
    for (gsize i = 0; i < g_variant_n_children(uuids); ++i) {
      glibptr::Variant item = glibptr::Own(g_variant_get_child_value(uuids, i));
      if (g_ascii_strcasecmp(g_variant_get_string(item.get(), nullptr), battery.c_str()) == 0) return true;
    }
    return false;
  }
  GattCharacteristicsResult Characteristics(const std::string& service, const std::shared_ptr<Session>& session);

  // Connects when needed and calls `done` once BlueZ has resolved the services, or with the error.
  void Resolve(const std::string& device, const std::shared_ptr<Session>& session,
               std::function<void(std::exception_ptr)> done) {
    EnsureConnected();
    if (auto closing = disconnecting_.find(device); closing != disconnecting_.end()) {
      // The last session's Disconnect is still under way: until its link is down, Connected and
      // ServicesResolved still describe that link.
      closing->second.waiting.push_back([this, device, session, done](std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
          if (session->closed) throw PlatformError(kClosed);
          Resolve(device, session, done);
        } catch (...) {
          done(std::current_exception());
        }
      });
      return;
    }
    if (!Prop(device, kDevice, "Address")) throw PlatformError("BlueZ no longer knows the device.");
    if (Flag(device, kDevice, "Connected") && Flag(device, kDevice, "ServicesResolved")) return done(nullptr);
    auto wait = std::shared_ptr<ResolveWait>(new ResolveWait{device, session, std::move(done), glibptr::Timer(context_), glibptr::Timer(context_)});
    resolveWaits_.push_back(wait);
    auto startTimer = [this, wait] {
      if (wait->timer.Running()) return;
      wait->timer.Start(static_cast<unsigned>(options.servicesResolvedTimeout.count()), [this, wait] {
        const auto seconds = std::chrono::duration<double>(options.servicesResolvedTimeout).count();
        char text[96];
        std::snprintf(text, sizeof text, "BlueZ did not resolve the device's services within %.1f s.", seconds);
        FinishResolve(wait, std::make_exception_ptr(PlatformError(text)));
        return false;
      });
    };
    if (Flag(device, kDevice, "Connected")) return startTimer();
    Call(device, kDevice, "Connect", nullptr, nullptr,
         [this, wait, startTimer](GVariant*, GUnixFDList*, const GError* error) {
           if (!error) return startTimer();
           const DbusError e = ErrorOf(error);
           // Another client's connect is under way: its outcome comes as property changes.
           if (e.name == "org.bluez.Error.InProgress" || e.name == "org.bluez.Error.AlreadyConnected") {
             return startTimer();
           }
           FinishResolve(wait, std::make_exception_ptr(PlatformError(e.Text())));
         });
  }

  void Close(const std::string& device, const std::shared_ptr<Session>& session) {
    if (session->closed) return;
    session->closed = true;
    for (auto it = notifySockets_.begin(); it != notifySockets_.end();) {
      if (it->subscriber->session == session) {
        CloseSocket(*it);
        it = notifySockets_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& wait : std::vector(resolveWaits_.begin(), resolveWaits_.end())) {
      if (wait->session == session) FinishResolve(wait, std::make_exception_ptr(PlatformError(kClosed)));
    }
    if (bus_ && !bluezOwner_.empty() && !disconnecting_.count(device)) {
      disconnecting_.emplace(device, Disconnecting{{}, std::make_unique<glibptr::Timer>(context_)});
      // bluetoothd answers once the link is down and sends Connected false after the answer.
      Call(device, kDevice, "Disconnect", nullptr, nullptr, [this, device](GVariant*, GUnixFDList*, const GError* error) {
        if (error || !Flag(device, kDevice, "Connected")) return Disconnected(device);
        auto closing = disconnecting_.find(device);
        if (closing == disconnecting_.end()) return;
        closing->second.timer->Start(2000, [this, device] {
          Disconnected(device);
          return false;
        });
      });
    }
  }

  // The link of a closed session is down: connects that waited for it go on.
  void Disconnected(const std::string& device, std::exception_ptr error = nullptr) {
    auto closing = disconnecting_.find(device);
    if (closing == disconnecting_.end()) return;
    auto waiting = std::move(closing->second.waiting);
    disconnecting_.erase(closing);
    for (auto& resume : waiting) resume(error);
  }

  // ---- notifications ----
  void Subscribe(const std::string& key, const std::shared_ptr<Subscriber>& subscriber) {
    auto& list = subscribers_[key];
    std::erase_if(list, [](const std::weak_ptr<Subscriber>& w) { return w.expired(); });
    list.push_back(subscriber);
  }

  // Notifications on: the notify socket where BlueZ offers one (every notification its own datagram,
  // none merged), else StartNotify and "Value" changes. Clients cannot write the Client
  // Characteristic Configuration descriptor themselves: bluetoothd writes it for both.
  void EnableNotify(const std::string& path, bool battery, const std::shared_ptr<Subscriber>& subscriber,
                    GattClientCharacteristicConfigurationDescriptorValue value,
                    pandrel::AsyncCompleter<GattCommunicationStatus> done) {
    using S = GattCommunicationStatus;
    if (subscriber->session->closed) return done.Fail(std::make_exception_ptr(PlatformError(kClosed)));
    EnsureConnected();
    if (value == GattClientCharacteristicConfigurationDescriptorValue::None) {
      const Delivery was = std::exchange(subscriber->via, Delivery::None);
      for (auto it = notifySockets_.begin(); it != notifySockets_.end(); ++it) {
        if (it->subscriber == subscriber) {
          CloseSocket(*it);
          notifySockets_.erase(it);
          break;
        }
      }
      if (was == Delivery::Value && !battery) {
        Call(path, kCharacteristic, "StopNotify", nullptr, nullptr, [](GVariant*, GUnixFDList*, const GError*) {});
      }
      return done.Complete(S::Success);
    }
    if (battery) {
      // bluetoothd's battery plugin keeps the battery level notifying and reports it as Battery1.
      subscriber->via = Delivery::Value;
      return done.Complete(S::Success);
    }
    if (!Prop(path, kCharacteristic, "UUID")) return done.Complete(S::Unreachable);
    auto startNotify = [this, path, subscriber, done] {
      Call(path, kCharacteristic, "StartNotify", nullptr, nullptr,
           [subscriber, done](GVariant*, GUnixFDList*, const GError* error) {
             if (!error) {
               subscriber->via = Delivery::Value;
               return done.Complete(S::Success);
             }
             Answer(done, ErrorOf(error));
           });
    };
    if (!Prop(path, kCharacteristic, "NotifyAcquired")) return startNotify();
    Call(path, kCharacteristic, "AcquireNotify", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         nullptr, [this, subscriber, done, startNotify](GVariant* reply, GUnixFDList* fds, const GError* error) {
           if (error) {
             const DbusError e = ErrorOf(error);
             // Someone else holds the notify socket or notifies already: StartNotify still works.
             if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotSupported" ||
                 e.name == "org.freedesktop.DBus.Error.UnknownMethod") {
               return startNotify();
             }
             return Answer(done, e);
           }
           gint32 handle = 0;
           guint16 mtu = 0;
           g_variant_get(reply, "(hq)", &handle, &mtu);
           const int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
           if (fd < 0) return done.Fail(std::make_exception_ptr(PlatformError("BlueZ sent no notify socket.")));
           if (subscriber->session->closed) {
             close(fd);
             return done.Fail(std::make_exception_ptr(PlatformError(kClosed)));
           }
           OpenNotifySocket(subscriber, fd);
           subscriber->via = Delivery::Socket;
           done.Complete(S::Success);
         });
  }

  // ---- writes ----
  // Requests are held per characteristic while one is outstanding (BlueZ refuses a second with
  // "InProgress"), and everything after a held request waits behind it, so call order is kept.
  void QueueWrite(const std::string& path, PendingWrite write) {
    writes_[path].pending.push_back(std::move(write));
    Pump(path);
  }

 private:
  struct DbusCallError : PlatformError {
    explicit DbusCallError(DbusError e) : PlatformError(e.Text()), error(std::move(e)) {}
    DbusError error;
  };
  struct ResolveWait {
    std::string device;
    std::shared_ptr<Session> session;
    std::function<void(std::exception_ptr)> done;
    glibptr::Timer timer;
    // Running once ServicesResolved is true: bluetoothd may still be announcing GATT objects.
    glibptr::Timer settle;
    std::chrono::steady_clock::time_point resolvedAt{};
  };
  struct Disconnecting {
    std::vector<std::function<void(std::exception_ptr)>> waiting;
    std::unique_ptr<glibptr::Timer> timer;
  };
  struct NotifySocket {
    std::shared_ptr<Subscriber> subscriber;
    int fd;
    GSource* source;
  };
  enum class WriteSocket { None, Acquiring, Open, Releasing };
  struct WriteQueue {
    std::deque<PendingWrite> pending;
    bool requestInFlight = false;
    int dbusInFlight = 0;
    WriteSocket socket = WriteSocket::None;
    bool socketRefused = false;
    int fd = -1;
    unsigned mtu = 23;
    GSource* hangup = nullptr;
    GSource* writable = nullptr;
    std::unique_ptr<glibptr::Timer> releaseTimer;
  };
  using Reply = std::function<void(GVariant* reply, GUnixFDList* fds, const GError* error)>;

  explicit Client(Options o) : options(o), context_(g_main_context_new()) {
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
      threadId_ = std::this_thread::get_id();
      g_main_context_push_thread_default(context_);
      started.set_value();
      g_main_loop_run(loop_);
      Teardown();
      g_main_context_pop_thread_default(context_);
      if (deleteOnExit_) delete this;
    });
    started.get_future().wait();
  }

  ~Client() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The last reference went. From the client's own thread (a handler let it go) the thread ends
  // itself and deletes the client once its loop has returned.
  void Release() {
    if (OnThread()) {
      deleteOnExit_ = true;
      g_main_loop_quit(loop_);
      thread_.detach();
      return;
    }
    Post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    delete this;
  }

  void Teardown() {
    g_cancellable_cancel(cancel_);
    Gone("The Bluetooth platform was shut down.");
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_signal_handlers_disconnect_by_data(bus_, this);
    }
    // Let cancelled calls return so nothing they hold is left behind.
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (callsInFlight_ > 0 && g_get_monotonic_time() < deadline) g_main_context_iteration(context_, TRUE);
    writes_.clear();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    g_object_unref(cancel_);
  }

  // ---- connection and object cache ----
  void EnsureConnected() {
    if (!bus_) {
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      if (address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      if (!bus_) {
        glibptr::Error owned(error);
        throw PlatformError("Cannot reach the system bus: " + ErrorOf(error).Text());
      }
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                         static_cast<Client*>(data)->BusClosed();
                       }),
                       this);
      Watch();
    }
    // Asked each time BlueZ is missing: its NameOwnerChanged may still be on the way.
    if (bluezOwner_.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBluez),
                                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, Timeout(), nullptr, nullptr);
      if (reply) {
        const gchar* owner;
        g_variant_get(reply, "(&s)", &owner);
        bluezOwner_ = owner;
        g_variant_unref(reply);
      }
    }
    if (bluezOwner_.empty()) throw PlatformError(kNoBluez);
    if (!loaded_) Load();
  }

  void Watch() {
    auto subscribe = [this](const char* sender, const char* interface, const char* member, const char* arg0,
                            GDBusSignalCallback callback) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, sender, interface, member, nullptr, arg0,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
    };
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", kBluez,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
                const gchar *name, *from, *to;
                g_variant_get(params, "(&s&s&s)", &name, &from, &to);
                static_cast<Client*>(data)->OwnerChanged(to);
              });
    subscribe(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) { static_cast<Client*>(data)->InterfacesAdded(params); });
    subscribe(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) { static_cast<Client*>(data)->InterfacesRemoved(params); });
    subscribe(kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
              [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                 gpointer data) { static_cast<Client*>(data)->PropertiesChanged(path, params); });
  }

  void Load() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                                                  "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                  G_DBUS_CALL_FLAGS_NONE, Timeout(), nullptr, &error);
    if (!reply) {
      glibptr::Error owned(error);
      throw PlatformError("BlueZ did not list its objects: " + ErrorOf(error).Text());
    }
    objects_.clear();
    GVariant* objects = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    const gchar* path;
    GVariant* interfaces;
    g_variant_iter_init(&iter, objects);
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      AddInterfaces(path, interfaces);
      g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    g_variant_unref(reply);
    loaded_ = true;
  }

  void AddInterfaces(const std::string& path, GVariant* interfaces) {
    GVariantIter iter;
    const gchar* name;
    GVariant* props;
    g_variant_iter_init(&iter, interfaces);
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
      Merge(objects_[path][name], props);
      g_variant_unref(props);
    }
  }

  void OwnerChanged(const char* owner) {
    if (bluezOwner_ == owner) return;  // already learnt from GetNameOwner
    if (!bluezOwner_.empty()) Gone("BlueZ left the system bus.");
    bluezOwner_ = owner;
    if (bluezOwner_.empty()) return;
    try {
      Load();
    } catch (const PlatformError&) {
      return;  // the next operation tries again
    }
    // A BlueZ that came back has forgotten this client's discovery: ask again.
    for (auto& w : watchers_) {
      if (!w->running) continue;
      try {
        const std::string adapter = AdapterPath();
        Call(adapter, kAdapter, "SetDiscoveryFilter", DiscoveryFilter(), nullptr, [](GVariant*, GUnixFDList*, const GError*) {});
        Call(adapter, kAdapter, "StartDiscovery", nullptr, nullptr, [](GVariant*, GUnixFDList*, const GError*) {});
        discovering_ = true;
      } catch (const PlatformError&) {
      }
      break;
    }
  }

  void BusClosed() {
    Gone("The connection to the system bus was closed.");
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    subscriptions_.clear();
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  // BlueZ (or the bus) went away: every wait ends with `reason`; D-Bus calls in flight fail by themselves.
  void Gone(const char* reason) {
    auto error = std::make_exception_ptr(PlatformError(reason));
    for (auto& wait : std::vector(resolveWaits_.begin(), resolveWaits_.end())) FinishResolve(wait, error);
    while (!disconnecting_.empty()) Disconnected(disconnecting_.begin()->first, error);
    for (auto& s : notifySockets_) CloseSocket(s);
    notifySockets_.clear();
    std::vector<pandrel::AsyncCompleter<GattCommunicationStatus>> held;
    for (auto& [path, q] : writes_) {
      for (auto& w : q.pending) held.push_back(w.done);
      q.pending.clear();
      CloseWriteSocket(q);
      q.socket = WriteSocket::None;
      q.socketRefused = false;
    }
    objects_.clear();
    loaded_ = false;
    bluezOwner_.clear();
    discovering_ = false;
    for (auto& done : held) done.Fail(error);
  }

  void InterfacesAdded(GVariant* params) {
    const gchar* path;
    GVariant* interfaces;
    g_variant_get(params, "(&o@a{sa{sv}})", &path, &interfaces);
    AddInterfaces(path, interfaces);
    const bool device = Contains(interfaces, kDevice);
    g_variant_unref(interfaces);
    if (device && Prop(path, kDevice, "RSSI")) Advertised(path);
    const std::string_view object = path;
    for (auto& wait : std::vector(resolveWaits_.begin(), resolveWaits_.end())) {
      if (wait->settle.Running() && object.starts_with(wait->device + "/")) Settle(wait);
    }
  }

  void InterfacesRemoved(GVariant* params) {
    const gchar* path;
    GVariantIter* names;
    g_variant_get(params, "(&oas)", &path, &names);
    const gchar* name;
    bool device = false;
    auto it = objects_.find(path);
    while (g_variant_iter_next(names, "&s", &name)) {
      if (it != objects_.end()) it->second.erase(name);
      device = device || std::strcmp(name, kDevice) == 0;
    }
    g_variant_iter_free(names);
    if (it != objects_.end() && it->second.empty()) objects_.erase(it);
    if (device) {
      Disconnected(path);
      for (auto& wait : std::vector(resolveWaits_.begin(), resolveWaits_.end())) {
        if (wait->device == path) {
          FinishResolve(wait, std::make_exception_ptr(PlatformError("BlueZ removed the device.")));
        }
      }
    }
  }

  void PropertiesChanged(const std::string& path, GVariant* params) {
    const gchar* interface;
    GVariant* changed;
    GVariantIter* invalidated;
    g_variant_get(params, "(&s@a{sv}as)", &interface, &changed, &invalidated);
    glibptr::Variant owned = glibptr::Own(changed);
    auto object = objects_.find(path);
    if (object == objects_.end() || !object->second.count(interface)) {
      g_variant_iter_free(invalidated);
      return;
    }
    Properties& props = object->second[interface];
    Merge(props, changed);
    const gchar* name;
    while (g_variant_iter_next(invalidated, "&s", &name)) props.erase(name);
    g_variant_iter_free(invalidated);
    auto has = [&](const char* key) { return Contains(changed, key); };

    if (std::strcmp(interface, kDevice) == 0) {
      if ((has("RSSI") || has("Name") || has("ManufacturerData") || has("ServiceData") || has("TxPower")) &&
          Prop(path, kDevice, "RSSI")) {
        Advertised(path);
      }
      if (has("ServicesResolved") && Flag(path, kDevice, "ServicesResolved")) ResolvedChanged(path, nullptr);
      if (has("Connected") && !Flag(path, kDevice, "Connected")) {
        ResolvedChanged(path, std::make_exception_ptr(PlatformError("The device disconnected before its services were resolved.")));
        Disconnected(path);  // after: a connect that waited for this starts its own wait
      }
    } else if (std::strcmp(interface, kCharacteristic) == 0) {
      if (GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
        glibptr::Variant v = glibptr::Own(value);
        Deliver(path, BytesOf(value));
      }
      if (has("WriteAcquired") && !Flag(path, kCharacteristic, "WriteAcquired")) {
        auto q = writes_.find(path);
        if (q != writes_.end() && q->second.socket == WriteSocket::Releasing) {
          q->second.socket = WriteSocket::None;
          q->second.releaseTimer.reset();
          Pump(path);
        }
      }
    } else if (std::strcmp(interface, kBattery) == 0) {
      if (GVariant* value = g_variant_lookup_value(changed, "Percentage", G_VARIANT_TYPE_BYTE)) {
        const uint8_t level = g_variant_get_byte(value);
        g_variant_unref(value);
        Deliver(BatteryKey(path), {level});
      }
    }
  }

 public:
  static std::string BatteryKey(const std::string& device) { return device + "#battery"; }

 private:
  void Advertised(const std::string& path) {
    if (adapterPath_.empty() || path.rfind(adapterPath_ + "/", 0) != 0) return;
    AdvertisementReceivedEventArgs args;
    args.localName = Text(path, kDevice, "Name");
    const auto address = ParseAddress(Text(path, kDevice, "Address").c_str());
    if (!address) return;
    args.bluetoothAddress = *address;
    GVariant* rssi = Prop(path, kDevice, "RSSI");
    args.rawSignalStrengthInDBm = rssi ? g_variant_get_int16(rssi) : 0;
    for (size_t i = 0; i < watchers_.size(); ++i) {
      auto watcher = watchers_[i];
      if (!watcher->running) continue;
      for (size_t h = 0; h < watcher->handlers.size(); ++h) {
        try {
          watcher->handlers[h](args);
        } catch (...) {
          // A failing handler loses this one advertisement.
        }
      }
    }
  }

  void ResolvedChanged(const std::string& device, std::exception_ptr error) {
    for (auto& wait : std::vector(resolveWaits_.begin(), resolveWaits_.end())) {
      if (wait->device != device) continue;
      if (error) {
        FinishResolve(wait, error);
      } else {
        wait->resolvedAt = std::chrono::steady_clock::now();
        Settle(wait);
      }
    }
  }

  // bluetoothd can set ServicesResolved before its last InterfacesAdded for the device's GATT
  // objects (tens of milliseconds later): the services are taken once no object has come for a
  // short while, a second at most.
  void Settle(const std::shared_ptr<ResolveWait>& wait) {
    constexpr auto kQuiet = std::chrono::milliseconds(60);
    constexpr auto kAtMost = std::chrono::seconds(1);
    if (std::chrono::steady_clock::now() - wait->resolvedAt >= kAtMost) return FinishResolve(wait, nullptr);
    wait->settle.Start(static_cast<unsigned>(kQuiet.count()), [this, wait] {
      FinishResolve(wait, nullptr);
      return false;
    });
  }

  void FinishResolve(const std::shared_ptr<ResolveWait>& wait, std::exception_ptr error) {
    auto it = std::find(resolveWaits_.begin(), resolveWaits_.end(), wait);
    if (it == resolveWaits_.end()) return;
    resolveWaits_.erase(it);
    wait->timer.Stop();
    wait->settle.Stop();
    auto done = std::move(wait->done);
    done(error);
  }

  void Deliver(const std::string& key, const std::vector<uint8_t>& bytes) {
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    auto list = it->second;  // handlers may subscribe more while we deliver
    std::erase_if(it->second, [](const std::weak_ptr<Subscriber>& w) { return w.expired(); });
    for (auto& weak : list) {
      auto s = weak.lock();
      if (s && s->via == Delivery::Value) Deliver(*s, bytes);
    }
  }

  static void Deliver(Subscriber& s, std::span<const uint8_t> bytes) {
    if (s.session->closed) return;
    for (size_t i = 0; i < s.handlers.size(); ++i) {
      try {
        s.handlers[i](bytes);
      } catch (...) {
        // A failing handler drops this one value.
      }
    }
  }

  void OpenNotifySocket(const std::shared_ptr<Subscriber>& subscriber, int fd) {
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    notifySockets_.push_back(NotifySocket{subscriber, fd, source});
    auto* entry = &notifySockets_.back();
    g_source_set_callback(
        source, FdCallback(+[](gint fd, GIOCondition condition, gpointer data) -> gboolean {
          auto* s = static_cast<NotifySocket*>(data);
          static uint8_t buffer[65536];
          for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero is an empty notification or the end; the end also shows as a hang-up on the next poll.
            if (n > 0 || (n == 0 && !(condition & G_IO_HUP) && !PeerClosed(fd))) {
              auto subscriber = s->subscriber;  // the handler may close the device
              Deliver(*subscriber, std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
              if (subscriber->session->closed) return G_SOURCE_REMOVE;
              if (n == 0) return G_SOURCE_CONTINUE;
              continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(condition & (G_IO_HUP | G_IO_ERR))) {
              return G_SOURCE_CONTINUE;
            }
            // BlueZ closed it: the link or the notification session ended.
            s->subscriber->via = Delivery::None;
            close(std::exchange(s->fd, -1));
            return G_SOURCE_REMOVE;
          }
        }),
        entry, nullptr);
    g_source_attach(source, context_);
  }

  static void CloseSocket(NotifySocket& s) {
    g_source_destroy(s.source);
    g_source_unref(s.source);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
  }

  // ---- write queue ----
  void Pump(const std::string& path) {
    using S = GattCommunicationStatus;
    WriteQueue& q = writes_[path];
    while (!q.pending.empty() && !q.requestInFlight) {
      PendingWrite& w = q.pending.front();
      const bool viaSocket = w.command && !q.socketRefused && Prop(path, kCharacteristic, "WriteAcquired") &&
                             w.bytes.size() + 3 <= PacketMtu(path, q);
      if (viaSocket) {
        if (q.socket == WriteSocket::None) {
          if (q.dbusInFlight == 0) AcquireWrite(path, q);
          return;
        }
        if (q.socket != WriteSocket::Open || q.dbusInFlight > 0) return;
        const ssize_t n = send(q.fd, w.bytes.data(), w.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          WaitWritable(path, q);
          return;
        }
        auto done = w.done;
        q.pending.pop_front();
        if (n < 0) CloseWriteSocket(q);
        done.Complete(n < 0 ? S::Unreachable : S::Success);
        continue;
      }
      // bluetoothd refuses WriteValue while this client holds the write socket.
      if (q.socket == WriteSocket::Open) return ReleaseWrite(path, q);
      if (q.socket != WriteSocket::None) return;
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&opts, "{sv}", "type", g_variant_new_string(w.command ? "command" : "request"));
      GVariant* params = g_variant_new("(@ay@a{sv})",
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, w.bytes.data(), w.bytes.size(), 1),
                                       g_variant_builder_end(&opts));
      const bool command = w.command;
      auto done = w.done;
      q.pending.pop_front();
      ++q.dbusInFlight;
      if (!command) q.requestInFlight = true;
      Call(path, kCharacteristic, "WriteValue", params, nullptr,
           [this, path, command, done](GVariant*, GUnixFDList*, const GError* error) {
             WriteQueue& q = writes_[path];
             if (q.dbusInFlight > 0) --q.dbusInFlight;
             if (!command) q.requestInFlight = false;
             if (error) {
               Answer(done, ErrorOf(error));
             } else {
               done.Complete(GattCommunicationStatus::Success);
             }
             Pump(path);
           });
    }
  }

  unsigned PacketMtu(const std::string& path, const WriteQueue& q) {
    if (q.socket == WriteSocket::Open) return q.mtu;
    GVariant* mtu = Prop(path, kCharacteristic, "MTU");
    return mtu ? g_variant_get_uint16(mtu) : 23;
  }

  void AcquireWrite(const std::string& path, WriteQueue& q) {
    q.socket = WriteSocket::Acquiring;
    Call(path, kCharacteristic, "AcquireWrite", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         nullptr, [this, path](GVariant* reply, GUnixFDList* fds, const GError* error) {
           WriteQueue& q = writes_[path];
           int fd = -1;
           guint16 mtu = 23;
           if (!error) {
             gint32 handle = 0;
             g_variant_get(reply, "(hq)", &handle, &mtu);
             fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
           }
           if (q.socket != WriteSocket::Acquiring) {  // BlueZ went away meanwhile
             if (fd >= 0) close(fd);
             return Pump(path);
           }
           if (fd < 0) {
             q.socket = WriteSocket::None;
             q.socketRefused = true;  // WriteValue it is, for this characteristic
             return Pump(path);
           }
           q.socket = WriteSocket::Open;
           q.fd = fd;
           q.mtu = mtu;
           q.hangup = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
           auto* context = new std::pair<Client*, std::string>(this, path);
           g_source_set_callback(
               q.hangup, FdCallback(+[](gint, GIOCondition, gpointer data) -> gboolean {
                 auto* c = static_cast<std::pair<Client*, std::string>*>(data);
                 WriteQueue& q = c->first->writes_[c->second];
                 CloseWriteSocket(q);
                 q.socket = WriteSocket::None;
                 c->first->Pump(c->second);
                 return G_SOURCE_REMOVE;
               }),
               context, [](gpointer data) { delete static_cast<std::pair<Client*, std::string>*>(data); });
           g_source_attach(q.hangup, context_);
           Pump(path);
         });
  }

  void WaitWritable(const std::string& path, WriteQueue& q) {
    if (q.writable) return;
    q.writable = g_unix_fd_source_new(q.fd, G_IO_OUT);
    auto* context = new std::pair<Client*, std::string>(this, path);
    g_source_set_callback(
        q.writable, FdCallback(+[](gint, GIOCondition, gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<Client*, std::string>*>(data);
          WriteQueue& q = c->first->writes_[c->second];
          g_source_unref(std::exchange(q.writable, nullptr));
          c->first->Pump(c->second);
          return G_SOURCE_REMOVE;
        }),
        context, [](gpointer data) { delete static_cast<std::pair<Client*, std::string>*>(data); });
    g_source_attach(q.writable, context_);
  }

  void ReleaseWrite(const std::string& path, WriteQueue& q) {
    CloseWriteSocket(q);
    q.socket = WriteSocket::Releasing;
    // bluetoothd reports the release as WriteAcquired false; should that not come, go on anyway.
    q.releaseTimer = std::make_unique<glibptr::Timer>(context_);
    q.releaseTimer->Start(1000, [this, path] {
      WriteQueue& q = writes_[path];
      if (q.socket == WriteSocket::Releasing) q.socket = WriteSocket::None;
      Pump(path);
      return false;
    });
  }

  static void CloseWriteSocket(WriteQueue& q) {
    for (GSource** s : {&q.hangup, &q.writable}) {
      if (*s) {
        g_source_destroy(*s);
        g_source_unref(std::exchange(*s, nullptr));
      }
    }
    if (q.fd >= 0) close(std::exchange(q.fd, -1));
  }

  // A BlueZ error as the write's or the subscription's outcome: a status where it is the device's or
  // the link's answer, an error otherwise.
  static void Answer(const pandrel::AsyncCompleter<GattCommunicationStatus>& done, const DbusError& e) {
    if (auto status = StatusForError(e.name, e.message)) return done.Complete(*status);
    done.Fail(std::make_exception_ptr(PlatformError(e.Text())));
  }

  // ---- helpers ----
  int Timeout() const { return static_cast<int>(options.callTimeout.count()); }

  static GVariant* DiscoveryFilter() {
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    // Every advertisement again, not only changed data. Any filter lowers bluetoothd's RSSI report
    // threshold from 8 dBm to zero. No RSSI value: with one, the kernel drops every report whose
    // controller gives no RSSI (127), as virtual controllers do.
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
    return g_variant_new("(@a{sv})", g_variant_builder_end(&filter));
  }

  // The lowest-numbered adapter (hci2 before hci10), so that a machine with several always uses the
  // same one.
  std::string AdapterPath() {
    const std::string* lowest = nullptr;
    for (auto& [path, interfaces] : objects_) {
      if (!interfaces.count(kAdapter)) continue;
      if (!lowest || path.size() < lowest->size() || (path.size() == lowest->size() && path < *lowest)) lowest = &path;
    }
    if (!lowest) throw PlatformError("No Bluetooth adapter: BlueZ reports none.");
    return adapterPath_ = *lowest;
  }

  static GVariant* Find(const Properties& props, const char* name) {
    auto it = props.find(name);
    return it == props.end() ? nullptr : it->second.get();
  }

  GVariant* Prop(const std::string& path, const char* interface, const char* property) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto it = object->second.find(interface);
    return it == object->second.end() ? nullptr : Find(it->second, property);
  }

  glibptr::Variant SyncCall(const std::string& path, const char* interface, const char* method, GVariant* params) {
    if (!bus_) throw PlatformError("The connection to the system bus was closed.");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kBluez, path.c_str(), interface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, Timeout(), nullptr, &error);
    if (!reply) {
      glibptr::Error owned(error);
      throw DbusCallError(ErrorOf(error));
    }
    return glibptr::Own(reply);
  }

  void Call(const std::string& path, const char* interface, const char* method, GVariant* params, GUnixFDList* fds,
            Reply done) {
    if (!bus_) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection to the system bus was closed.");
      done(nullptr, nullptr, error);
      g_error_free(error);
      return;
    }
    ++callsInFlight_;
    auto* pending = new std::pair<Client*, Reply>(this, std::move(done));
    g_dbus_connection_call_with_unix_fd_list(
        bus_, kBluez, path.c_str(), interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, Timeout(), fds,
        cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<Client*, Reply>> p(static_cast<std::pair<Client*, Reply>*>(data));
          GError* error = nullptr;
          GUnixFDList* outFds = nullptr;
          GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &outFds, result,
                                                                            &error);
          --p->first->callsInFlight_;
          p->second(reply, outFds, error);
          if (reply) g_variant_unref(reply);
          if (outFds) g_object_unref(outFds);
          if (error) g_error_free(error);
        },
        pending);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id threadId_;
  bool deleteOnExit_ = false;
  GCancellable* cancel_ = g_cancellable_new();
  int callsInFlight_ = 0;

  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::string bluezOwner_;
  bool loaded_ = false;
  std::map<std::string, std::map<std::string, Properties>> objects_;
  std::string adapterPath_;
  std::map<std::string, Disconnecting> disconnecting_;
  bool discovering_ = false;
  std::vector<std::shared_ptr<WatcherCore>> watchers_;
  std::list<std::shared_ptr<ResolveWait>> resolveWaits_;
  std::map<std::string, std::vector<std::weak_ptr<Subscriber>>> subscribers_;
  std::list<NotifySocket> notifySockets_;
  std::map<std::string, WriteQueue> writes_;

  std::shared_ptr<Client> Shared() { return shared_from_this(); }
};

// ---- the interface's objects ----

class Characteristic final : public GattCharacteristic {
 public:
  Characteristic(std::shared_ptr<Client> client, std::shared_ptr<Session> session, std::string path, Uuid uuid,
                 bool battery)
      : client_(std::move(client)),
        path_(std::move(path)),
        uuid_(uuid),
        battery_(battery),
        subscriber_(std::make_shared<Subscriber>(Subscriber{std::move(session), {}, Delivery::None})) {
    client_->Subscribe(path_, subscriber_);  // constructed on the client thread
  }

  Uuid GetUuid() const override { return uuid_; }

  pandrel::Async<GattCommunicationStatus> WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue value) override {
    auto made = pandrel::MakeAsync<GattCommunicationStatus>();
    auto done = made.second;
    client_->Post([client = client_, path = path_, battery = battery_, subscriber = subscriber_, value, done] {
      try {
        client->EnableNotify(path, battery, subscriber, value, done);
      } catch (...) {
        done.Fail(std::current_exception());
      }
    });
    return std::move(made.first);
  }

  void AddValueChangedHandler(std::function<void(std::span<const uint8_t>)> handler) override {
    client_->Sync([&] { subscriber_->handlers.push_back(std::move(handler)); });
  }

  pandrel::Async<GattCommunicationStatus> WriteValueWithOptionAsync(std::vector<uint8_t> value,
                                                                     GattWriteOption option) override {
    // The battery level is read-only, as the device would answer.
    if (battery_) return pandrel::Async<GattCommunicationStatus>::FromValue(GattCommunicationStatus::AccessDenied);
    auto made = pandrel::MakeAsync<GattCommunicationStatus>();
    auto done = made.second;
    client_->Post([client = client_, path = path_, write = PendingWrite{std::move(value), option == GattWriteOption::WriteWithoutResponse, done}]() mutable {
      client->QueueWrite(path, std::move(write));
    });
    return std::move(made.first);
  }

 private:
  std::shared_ptr<Client> client_;
  std::string path_;
  Uuid uuid_;
  bool battery_;
  std::shared_ptr<Subscriber> subscriber_;
};

class Service final : public GattDeviceService {
 public:
  Service(std::shared_ptr<Client> client, std::shared_ptr<Session> session, std::string path)
      : client_(std::move(client)), session_(std::move(session)), path_(std::move(path)) {}

  // BlueZ's GATT cache cannot be bypassed over D-Bus, so Uncached reads what bluetoothd resolved on
  // this connection.
  pandrel::Async<GattCharacteristicsResult> GetCharacteristicsAsync(BluetoothCacheMode) override {
    auto made = pandrel::MakeAsync<GattCharacteristicsResult>();
    auto done = made.second;
    client_->Post([client = client_, session = session_, path = path_, done] {
      done.Complete(client->Characteristics(path, session));
    });
    return std::move(made.first);
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Session> session_;
  std::string path_;
};

GattDeviceServicesResult Client::Services(const std::string& device, const std::shared_ptr<Session>& session) {
  GattDeviceServicesResult result;
  bool batteryService = false;
  // Paths carry the attribute handle in fixed-width hex, so path order is handle order.
  for (auto& [path, interfaces] : objects_) {
    auto it = interfaces.find(kService);
    if (it == interfaces.end()) continue;
    GVariant* owner = Find(it->second, "Device");
    if (!owner || device != g_variant_get_string(owner, nullptr)) continue;
    if (auto uuid = Uuid::Parse(Text(path, kService, "UUID")); uuid && uuid->ShortCode() == 0x180F) batteryService = true;
    result.services.push_back(std::make_shared<Service>(Shared(), session, path));
  }
  // bluetoothd's battery plugin claims the battery service (its UUID stays in the device's UUIDs) and
  // shows the level as Battery1 instead, which may appear only once the plugin has read the level.
  if (!batteryService && (Prop(device, kBattery, "Percentage") || ListsBatteryService(device))) {
    result.services.push_back(std::make_shared<Service>(Shared(), session, BatteryKey(device)));
  }
  return result;
}

GattCharacteristicsResult Client::Characteristics(const std::string& service, const std::shared_ptr<Session>& session) {
  GattCharacteristicsResult result;
  if (session->closed) {
    result.status = GattCommunicationStatus::Unreachable;
    return result;
  }
  if (service.size() > 8 && service.ends_with("#battery")) {
    result.characteristics.push_back(std::make_shared<Characteristic>(Shared(), session, service, Uuid::FromShort(0x2A19), true));
    return result;
  }
  if (!Prop(service, kService, "UUID")) {
    result.status = GattCommunicationStatus::Unreachable;
    return result;
  }
  for (auto& [path, interfaces] : objects_) {
    auto it = interfaces.find(kCharacteristic);
    if (it == interfaces.end()) continue;
    GVariant* owner = Find(it->second, "Service");
    if (!owner || service != g_variant_get_string(owner, nullptr)) continue;
    auto uuid = Uuid::Parse(Text(path, kCharacteristic, "UUID"));
    if (!uuid) continue;
    result.characteristics.push_back(std::make_shared<Characteristic>(Shared(), session, path, *uuid, false));
  }
  return result;
}

class Device final : public BluetoothLEDevice {
 public:
  Device(std::shared_ptr<Client> client, std::string path, std::string name)
      : client_(std::move(client)), path_(std::move(path)), name_(std::move(name)), session_(std::make_shared<Session>()) {}
  ~Device() override = default;

  std::string Name() const override { return name_; }

  // Connects, waits for bluetoothd to resolve the services (BlueZ's cache cannot be bypassed over
  // D-Bus: Uncached is what it resolved on this connection), then lists them in handle order.
  pandrel::Async<GattDeviceServicesResult> GetGattServicesAsync(BluetoothCacheMode) override {
    auto made = pandrel::MakeAsync<GattDeviceServicesResult>();
    auto done = made.second;
    client_->Post([client = client_, path = path_, session = session_, done] {
      try {
        if (session->closed) throw PlatformError(kClosed);
        // The wait is the client's own: it must not hold the client.
        client->Resolve(path, session, [c = client.get(), path, session, done](std::exception_ptr error) {
          if (error) return done.Fail(error);
          done.Complete(c->Services(path, session));
        });
      } catch (...) {
        done.Fail(std::current_exception());
      }
    });
    return std::move(made.first);
  }

  void Close() override {
    client_->Sync([&] { client_->Close(path_, session_); });
  }

 private:
  std::shared_ptr<Client> client_;
  std::string path_;
  std::string name_;
  std::shared_ptr<Session> session_;
};

class Watcher final : public BluetoothLEAdvertisementWatcher {
 public:
  explicit Watcher(std::shared_ptr<Client> client) : client_(std::move(client)), core_(std::make_shared<WatcherCore>()) {
    client_->Sync([&] { client_->AddWatcher(core_); });
  }
  ~Watcher() override {
    client_->Sync([&] { client_->RemoveWatcher(core_); });
  }
  // BlueZ's LE discovery scans actively, so scan responses with names come in any case.
  void SetScanningMode(BluetoothLEScanningMode) override {}
  void AddReceivedHandler(std::function<void(const AdvertisementReceivedEventArgs&)> handler) override {
    client_->Sync([&] { core_->handlers.push_back(std::move(handler)); });
  }
  void Start() override {
    client_->Sync([&] { client_->StartDiscovery(*core_); });
  }
  void Stop() override {
    client_->Sync([&] { client_->StopDiscovery(*core_, false); });
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<WatcherCore> core_;
};

class Platform final : public BluetoothPlatform {
 public:
  explicit Platform(Options options) : client_(Client::Create(options)) {}

  std::shared_ptr<BluetoothLEAdvertisementWatcher> CreateAdvertisementWatcher() override {
    return std::make_shared<Watcher>(client_);
  }

  pandrel::Async<std::shared_ptr<BluetoothLEDevice>> FromBluetoothAddressAsync(uint64_t address) override {
    auto made = pandrel::MakeAsync<std::shared_ptr<BluetoothLEDevice>>();
    auto done = made.second;
    client_->Post([client = client_, address, done] {
      try {
        auto path = client->DevicePath(address);
        if (!path) return done.Complete(nullptr);
        done.Complete(std::make_shared<Device>(client, *path, client->Text(*path, kDevice, "Name")));
      } catch (...) {
        done.Fail(std::current_exception());
      }
    });
    return std::move(made.first);
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<BluetoothPlatform> CreatePlatform(Options options) { return std::make_shared<Platform>(options); }

}  // namespace ble::bluez
