/*
 * Everything here moves along one chain of callbacks: WhenReady queues a waiter, Open connects,
 * Opened subscribes to signals and asks who owns BlueZ's name, and the answer starts the load that
 * fills the cache. FinishWaiters ends an attempt, good or bad, for its queued callers. Signals run
 * beside the chain: an owner change or a closed connection goes through Lost, which undoes the
 * ready state and outdates a load under way. Callbacks carry a raw pointer to the bus object, so
 * it must stay alive until its count of calls in flight is back to zero.
 */
#include "ble/bluez/bluez_bus.h"

#include <chrono>

#include "ble/bluez/dbus_errors.h"
#include "support/dbus_connection.h"
#include "support/debug_log.h"

namespace pandrel::ble::bluez {
namespace {

constexpr const char* kBluez = "org.bluez";

// Travels through GDBus as the raw user data of one call; Finished takes ownership back and frees
// it. `inFlight` points into the BluezBus that made the call.
struct PendingCall {
  int* inFlight;
  BluezBus::Reply done;
  std::string logged;  // "object interface.method(arguments)" when the debug log is on
  std::chrono::steady_clock::time_point start;
};

std::string VariantText(GVariant* value) {
  if (!value) return "()";
  pandrel::support::Chars text{g_variant_print(value, FALSE)};
  return pandrel::support::Printable(text.get());
}

// `logged` stays empty while the debug log is off, and Finished tests just that: a log switched on
// in mid-call prints nothing for it, as `start` was never set.
PendingCall* NewCall(int* inFlight, BluezBus::Reply done, const char* object, const char* interface,
                     const char* method, GVariant* params) {
  auto* call = new PendingCall{inFlight, std::move(done), {}, {}};
  if (pandrel::support::DebugLogOn(pandrel::support::kLogBluez)) {
    call->logged = std::string(object) + " " + interface + "." + method + VariantText(params);
    call->start = std::chrono::steady_clock::now();
  }
  return call;
}

void Finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* rawError = nullptr;
  GUnixFDList* rawFds = nullptr;
  // The finish call hands over references to the reply, the descriptor list and the error; the
  // wrappers below release them when this function returns.
  GVariant* rawReply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                       &rawFds, result, &rawError);
  pandrel::support::Variant reply = pandrel::support::Own(rawReply);
  pandrel::support::Object<GUnixFDList> fds(rawFds);
  pandrel::support::Error error(rawError);
  // Counted down before the callback runs, so the callback sees the count without its own call.
  --*call->inFlight;
  if (!call->logged.empty())
    PANDREL_DEBUG(pandrel::support::kLogBluez, "%s -> %s (%.1f ms)", call->logged.c_str(),
                  error ? error->message : VariantText(reply.get()).c_str(),
                  pandrel::support::MillisecondsSince(call->start));
  // All three are lent for the length of the callback; one that wants to keep the reply or the
  // descriptors must take its own reference.
  call->done(reply.get(), fds.get(), error.get());
}

}  // namespace

BluezBus::BluezBus(ClientLoop& loop, ObjectCache& cache, int callTimeoutMs)
    : loop_(loop), cache_(cache), timeout_(callTimeoutMs) {}

BluezBus::~BluezBus() { Unsubscribe(); }

void BluezBus::WhenReady(std::function<void(const std::string*)> done) {
  BLUEZ_ON_LOOP(loop_);
  if (ready_) return done(nullptr);
  waiters_.push_back(std::move(done));
  // Callers arriving during an attempt only queue up, and its one outcome answers them all.
  if (!opening_) Open();
}

// The flag is reset and the list moved out before the first callback, so a waiter that calls
// WhenReady again starts a new attempt and does not grow the list being walked.
void BluezBus::FinishWaiters(const std::string* error) {
  opening_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiters) done(error);
}

void BluezBus::Open() {
  opening_ = true;
  // An earlier attempt may have connected and failed only for want of BlueZ; its connection and
  // subscriptions are still good.
  if (bus_) return AskOwner();
  GError* rawError = nullptr;
  pandrel::support::Chars address{
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError)};
  pandrel::support::Error error(rawError);
  if (!address) {
    const std::string text = "Cannot reach the system bus: " + ErrorOf(error.get()).Text();
    return FinishWaiters(&text);
  }
  // The opening counts as a call in flight, since its callback holds `this`; Opened takes it off
  // again.
  ++callsInFlight_;
  pandrel::support::OpenBusConnectionAsync(
      address.get(), cancel_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* rawError = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &rawError);
        pandrel::support::Error error(rawError);
        static_cast<BluezBus*>(data)->Opened(connection, error.get());
      },
      this);
}

void BluezBus::Opened(GDBusConnection* connection, const GError* error) {
  --callsInFlight_;
  if (!connection) {
    const std::string text = "Cannot reach the system bus: " + ErrorOf(error).Text();
    return FinishWaiters(&text);
  }
  bus_.reset(connection);
  // With exit-on-close set, GDBus would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // Unsubscribe works on `bus_`, so the connection is dropped last. With `bus_` null the next Open
  // connects afresh.
  closedHandler_ = g_signal_connect(
      connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* self = static_cast<BluezBus*>(data);
        self->Lost(kBusClosed);
        self->Unsubscribe();
        self->bus_.reset();
      }),
      this);
  // Subscribed before asking, so an owner change just after the answer is not missed.
  Subscribe();
  AskOwner();
}

// Asked each time BlueZ is missing: its NameOwnerChanged may still be on the way.
void BluezBus::AskOwner() {
  ++callsInFlight_;
  // Sunk because the arguments are used twice, for the log text and for the call; the reference is
  // dropped at the end.
  GVariant* params = g_variant_ref_sink(g_variant_new("(s)", kBluez));
  auto* call = NewCall(
      &callsInFlight_,
      [this](GVariant* reply, GUnixFDList*, const GError* error) {
        if (!opening_) return;  // learnt otherwise meanwhile
        if (error) {
          const std::string text = kNoBluez;
          return FinishWaiters(&text);
        }
        const gchar* owner;
        g_variant_get(reply, "(&s)", &owner);
        // An owner the signal delivered first is kept.
        if (owner_.empty()) owner_ = owner;
        LoadObjects(false);
      },
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", params);
  g_dbus_connection_call_with_unix_fd_list(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", params, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_, nullptr,
      cancel_.get(), Finished, call);
  g_variant_unref(params);
}

void BluezBus::LoadObjects(bool back) {
  opening_ = true;
  // Tells a late reply from the current one: a first load takes 1, Lost moves the count to 2 and
  // the next load takes 3, so the reply carrying 1 is dropped.
  const unsigned generation = ++loadGeneration_;
  Call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
       G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
       [this, generation, back](GVariant* reply, GUnixFDList*, const GError* error) {
         if (generation != loadGeneration_) return;  // BlueZ left or came back again meanwhile
         if (error) {
           const std::string text = "BlueZ did not list its objects: " + ErrorOf(error).Text();
           return FinishWaiters(&text);
         }
         cache_.Load(reply);
         // Set before the waiters run, so that a WhenReady from inside one is answered at once.
         ready_ = true;
         FinishWaiters(nullptr);
         if (back && events.back) events.back();
       });
}

// An empty `owner` means the name was given up. From ":1.5" to "" only Lost runs; from "" to
// ":1.9" a load starts, unless an attempt is under way, whose GetNameOwner answer starts it; from
// ":1.5" straight to ":1.9" both happen.
void BluezBus::OwnerChanged(const std::string& owner) {
  if (owner == owner_) return;  // already learnt from GetNameOwner
  if (!owner_.empty()) Lost(kBluezLeft);
  // Must follow Lost, which empties `owner_`.
  owner_ = owner;
  // A BlueZ that came back: load its objects; what was running resumes once they are in.
  if (!owner_.empty() && !opening_) LoadObjects(true);
}

void BluezBus::Lost(const char* reason) {
  ready_ = false;
  owner_.clear();
  // Outdates a load still in flight, whose reply would otherwise fill the cache with objects of
  // the BlueZ that left.
  ++loadGeneration_;
  if (opening_) {
    const std::string text = reason;
    FinishWaiters(&text);
  }
  cache_.Clear();
  if (events.gone) events.gone(reason);
}

void BluezBus::Call(const std::string& path, const char* interface, const char* method,
                    GVariant* params, const GVariantType* replyType, Reply done, bool cancellable) {
  BLUEZ_ON_LOOP(loop_);
  if (!bus_) {
    // Takes over floating arguments so they are freed although nothing is sent. `done` then runs
    // before Call returns, unlike on the normal path.
    pandrel::support::Variant dropped = pandrel::support::Sink(params);
    pandrel::support::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, kBusClosed));
    return done(nullptr, nullptr, error.get());
  }
  ++callsInFlight_;
  pandrel::support::Variant arguments = pandrel::support::Sink(params);
  auto* call =
      NewCall(&callsInFlight_, std::move(done), path.c_str(), interface, method, arguments.get());
  // Without a cancellable, Cancel does not touch the call; it ends by reply, error or timeout.
  g_dbus_connection_call_with_unix_fd_list(bus_.get(), kBluez, path.c_str(), interface, method,
                                           arguments.get(), replyType, G_DBUS_CALL_FLAGS_NONE,
                                           timeout_, nullptr, cancellable ? cancel_.get() : nullptr,
                                           Finished, call);
}

void BluezBus::Subscribe() {
  auto subscribe = [this](const char* sender, const char* interface, const char* member,
                          const char* arg0, GDBusSignalCallback callback) {
    subscriptions_.push_back(
        g_dbus_connection_signal_subscribe(bus_.get(), sender, interface, member, nullptr, arg0,
                                           G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  };
  subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", kBluez,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
              // g_variant_get requires a matching type, so a signal of another shape is dropped
              // first.
              if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
              const gchar *name, *from, *to;
              g_variant_get(params, "(&s&s&s)", &name, &from, &to);
              static_cast<BluezBus*>(data)->OwnerChanged(to);
            });
  subscribe(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
              auto* self = static_cast<BluezBus*>(data);
              // Until the load is in, changes are skipped: there is nothing to apply them to, and
              // Load brings the whole state.
              if (self->ready_) self->cache_.OnInterfacesAdded(params);
            });
  subscribe(kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
              auto* self = static_cast<BluezBus*>(data);
              if (self->ready_) self->cache_.OnInterfacesRemoved(params);
            });
  subscribe(kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
              auto* self = static_cast<BluezBus*>(data);
              // The signal's body does not name its object, so the path goes along.
              if (self->ready_) self->cache_.OnPropertiesChanged(path, params);
            });
}

// May run repeatedly: the list is emptied and the handler id zeroed, and without a connection it
// does nothing.
void BluezBus::Unsubscribe() {
  if (!bus_) return;
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  subscriptions_.clear();
  if (closedHandler_) g_signal_handler_disconnect(bus_.get(), std::exchange(closedHandler_, 0));
}

// Lasting: the cancellable is not reset, so later cancellable calls end as cancelled too.
// Cancelled calls still pass through Finished and leave the count.
void BluezBus::Cancel() { g_cancellable_cancel(cancel_.get()); }

void BluezBus::Close() {
  // First, so that closing the connection here does not reach the "closed" handler and report a
  // loss through `events.gone`.
  Unsubscribe();
  if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  bus_.reset();
}

}  // namespace pandrel::ble::bluez
