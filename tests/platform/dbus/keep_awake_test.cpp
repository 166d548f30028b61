// DBusKeepAwake against python3-dbusmock services on two private buses standing for the session
// and the system bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/js_value.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/quorlo_platform.h"
#include "support/dbus_connection.h"
#include "tests/platform/temp_dir.h"

// POSIX leaves this declaration to the program. Children are spawned with it, so they see the
// private bus addresses the fixture puts in the environment.
extern char** environ;

namespace {

using pandrel::testing::ScopedEnv;
using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
using namespace std::chrono_literals;

// The mock portal's Inhibit answers with this path whatever it is asked, and a mock request object
// is added there to record the Close calls.
constexpr const char* kPortalRequest = "/org/freedesktop/portal/desktop/request/1_1/pandrel";

// A child process, killed and reaped when it goes.
class Child {
 public:
  // args[0] must be a full path, as posix_spawn does not search PATH. A stdoutFd of -1 leaves the
  // child with our standard output.
  explicit Child(const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy at descriptor 1 does not inherit close-on-exec, so callers can pass an O_CLOEXEC
    // descriptor and the child still keeps its output.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Kill(); }
  void Kill() {
    // Also keeps kill() from getting -1 or 0, which would signal every process we may signal, or
    // our own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second Kill(), such as the destructor's after an explicit one, do nothing; the
    // reaped id may by then belong to another process.
    pid_ = -1;
  }
  bool Started() const noexcept { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A dbus-daemon of our own; Address() is where it listens.
class PrivateBus {
 public:
  explicit PrivateBus(const TempDir& dir, const std::string& name) {
    std::string config = pandrel::testing::ReadFile(PANDREL_SESSION_BUS_CONF);
    // The template must contain @DIR@ (5 characters): without it find() gives npos and replace()
    // throws.
    config.replace(config.find("@DIR@"), 5, dir.Path().string());
    WriteFile(dir / (name + ".conf"), config);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                 "--config-file=" + dir / (name + ".conf"), "--print-address=1"},
        out[1]);
    ::close(out[1]);
    // Our copy of the write end is closed by now, so a daemon that exits early ends the wait with
    // a hang-up: read() returns 0 and the address stays empty. Otherwise the wait is at most 10
    // seconds.
    pollfd p{out[0], POLLIN, 0};
    char buffer[512];
    if (::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
      if (n > 0) address_.assign(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
    EXPECT_FALSE(address_.empty()) << "dbus-daemon did not start";
  }
  const std::string& Address() const noexcept { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Value = std::unique_ptr<GVariant, Unref>;

Connection ConnectTo(const std::string& address) {
  return Connection(pandrel::support::OpenBusConnection(address.c_str(), nullptr).release());
}

// Takes over args if they are floating, as g_variant_new returns them. An error, a reply not of
// the given type, or no answer in 5 seconds fails the test and returns null, so callers that read
// the reply check it first.
Value Call(GDBusConnection* bus, const char* service, const char* path, const char* interface,
           const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  Value reply(g_dbus_connection_call_sync(bus, service, path, interface, method, args,
                                          G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                          nullptr, &error));
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

// Tests the condition at least once, then about every 20 ms. The deadline is looked at only
// between tries, so a slow condition can overrun it.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = ConnectTo(sessionBus.Address());
    system = ConnectTo(systemBus.Address());
    ASSERT_TRUE(session && system);
  }

  // Starts a dbusmock service and waits until it owns its name.
  void Mock(GDBusConnection* bus, std::vector<std::string> args, const char* name) {
    args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the mocks log every call
    mocks.push_back(std::make_unique<Child>(args, quiet));
    ::close(quiet);
    ASSERT_TRUE(mocks.back()->Started());
    // Methods can be added to the mock only once it owns its name. A failed query passes no error
    // out and counts as "not yet".
    ASSERT_TRUE(WaitFor([&] {
      Value owned(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
      gboolean has = FALSE;
      if (owned) g_variant_get(owned.get(), "(b)", &has);
      return has == TRUE;
    })) << name
        << " did not appear";
  }
  // Works on the session bus only. `in` and `out` are D-Bus signatures, and `code` is Python whose
  // `ret` becomes the reply; empty code just records the call.
  void AddMethod(const char* service, const char* path, const char* interface, const char* method,
                 const char* in, const char* out, const char* code) {
    Call(session.get(), service, path, "org.freedesktop.DBus.Mock", "AddMethod",
         g_variant_new("(sssss)", interface, method, in, out, code), "()");
  }
  void StartPortal() {
    Mock(session.get(),
         {"--session", "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.Inhibit"},
         "org.freedesktop.portal.Desktop");
    AddMethod("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o",
              (std::string("ret = dbus.ObjectPath('") + kPortalRequest + "')").c_str());
    GVariantBuilder methods;
    g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
    g_variant_builder_add(&methods, "(ssss)", "Close", "", "", "");
    // The request needs an object of its own for Close to reach. The nullptr stands for an empty
    // property map, and g_variant_new uses up the builder.
    Call(session.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
         "org.freedesktop.DBus.Mock", "AddObject",
         g_variant_new("(ssa{sv}a(ssss))", kPortalRequest, "org.freedesktop.portal.Request",
                       nullptr, &methods),
         "()");
  }
  void StartScreenSaver() {
    Mock(session.get(),
         {"--session", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver"},
         "org.freedesktop.ScreenSaver");
    // The cookie 42 is what the release must hand back, seen later as "UnInhibit[<uint32 42>]".
    AddMethod("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
              "org.freedesktop.ScreenSaver", "Inhibit", "ss", "u", "ret = 42");
    AddMethod("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
              "org.freedesktop.ScreenSaver", "UnInhibit", "u", "", "");
  }
  // The template brings its own methods, ListInhibitors among them, so none are added here.
  void StartLogind() { Mock(system.get(), {"--template", "logind"}, "org.freedesktop.login1"); }

  // The calls a mock object recorded, as "Method(args)" in GVariant text.
  std::vector<std::string> Calls(const char* service, const char* path) {
    std::vector<std::string> calls;
    // After a failed call the list is empty, but Call has already recorded the failure, so a check
    // for "no calls" cannot pass unnoticed.
    Value reply = Call(session.get(), service, path, "org.freedesktop.DBus.Mock", "GetCalls",
                       nullptr, "(a(tsav))");
    if (!reply) return calls;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(tsav))", &iter);
    guint64 time = 0;
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    // The loop releases the previous args on each round and at the end, so leaving it early would
    // leak one; `method` points into the reply.
    while (g_variant_iter_loop(iter, "(t&s@av)", &time, &method, &args)) {
      gchar* text = g_variant_print(args, FALSE);
      calls.push_back(std::string(method) + text);
      g_free(text);
    }
    g_variant_iter_free(iter);
    return calls;
  }
  // logind's inhibitors as "what who mode".
  std::vector<std::string> Inhibitors() {
    std::vector<std::string> list;
    Value reply = Call(system.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, "(a(ssssuu))");
    if (!reply) return list;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The strings are borrowed from the reply and copied into the list. Reason, uid and pid are
    // left out, so tests can compare whole entries.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      list.push_back(std::string(what) + " " + who + " " + mode);
    g_variant_iter_free(iter);
    return list;
  }

  // The order matters: the buses write their configuration into dir, and the environment needs
  // their addresses. Destruction runs backwards, so the mocks go first and the daemons outlive the
  // connections.
  TempDir dir;
  PrivateBus sessionBus{dir, "session"};
  PrivateBus systemBus{dir, "system"};
  ScopedEnv sessionAddress{"DBUS_SESSION_BUS_ADDRESS", sessionBus.Address().c_str()};
  ScopedEnv systemAddress{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.Address().c_str()};
  Connection session, system;
  std::vector<std::unique_ptr<Child>> mocks;
};

// Compared as a whole list, so a second inhibitor held at the same time fails the test too.
const std::vector<std::string> kSleepIdle{"sleep:idle Pandrel block"};

TEST_F(KeepAwakeTest, PortalInhibitsIdleAndSuspendOnceAndReleasesOnFalse) {
  StartPortal();
  StartScreenSaver();
  StartLogind();
  const char* portal = "org.freedesktop.portal.Desktop";
  {
    pandrel::platform::dbus::DBusKeepAwake keepAwake;
    for (int i = 0; i < 3; ++i) keepAwake.SetKeepAwake(true);
    ASSERT_TRUE(
        WaitFor([&] { return Calls(portal, "/org/freedesktop/portal/desktop").size() == 1; }));
    const std::string inhibit = Calls(portal, "/org/freedesktop/portal/desktop")[0];
    // In the portal's flags 12 is 4 (suspend) + 8 (idle). Only the start of the text is compared,
    // which leaves the wording of the reason free.
    EXPECT_EQ(inhibit.rfind("Inhibit[<''>, <uint32 12>, <{'reason':", 0), 0u) << inhibit;
    keepAwake.SetKeepAwake(false);
    ASSERT_TRUE(WaitFor([&] { return Calls(portal, kPortalRequest).size() == 1; }));
    EXPECT_EQ(Calls(portal, kPortalRequest), (std::vector<std::string>{"Close[]"}));
    keepAwake.SetKeepAwake(true);
    keepAwake.SetKeepAwake(true);
  }  // going releases the second inhibition
  // Read without waiting, so the destructor must have sent its release before it returned. Five
  // calls with true in two stretches make two Inhibits, and both Closes land on the same request
  // path.
  EXPECT_EQ(Calls(portal, "/org/freedesktop/portal/desktop").size(), 2u);
  EXPECT_EQ(Calls(portal, kPortalRequest).size(), 2u);
  // With the portal there, nothing else is asked.
  EXPECT_TRUE(Calls("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver").empty());
  EXPECT_TRUE(Inhibitors().empty());
}

TEST_F(KeepAwakeTest, WithoutPortalScreenSaverAndLogindInhibitOnceAndReleaseOnFalse) {
  StartScreenSaver();
  StartLogind();
  const char* saver = "org.freedesktop.ScreenSaver";
  const char* saverPath = "/org/freedesktop/ScreenSaver";
  pandrel::platform::dbus::DBusKeepAwake keepAwake;
  for (int i = 0; i < 3; ++i) keepAwake.SetKeepAwake(true);
  ASSERT_TRUE(WaitFor([&] { return Inhibitors() == kSleepIdle; }));
  std::this_thread::sleep_for(200ms);  // time for any further (wrong) inhibition
  EXPECT_EQ(Inhibitors(), kSleepIdle);
  const auto calls = Calls(saver, saverPath);
  // Fatal, because calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Inhibit[<'Pandrel'>, <'", 0), 0u) << calls[0];
  keepAwake.SetKeepAwake(false);
  ASSERT_TRUE(WaitFor([&] { return Inhibitors().empty(); }));
  // The two services are released separately, so the empty logind list does not show that
  // UnInhibit has arrived.
  ASSERT_TRUE(WaitFor([&] { return Calls(saver, saverPath).size() == 2; }));
  EXPECT_EQ(Calls(saver, saverPath)[1], "UnInhibit[<uint32 42>]");
}

TEST_F(KeepAwakeTest, LogindAloneStillKeepsTheSystemAwake) {
  StartLogind();
  pandrel::platform::dbus::DBusKeepAwake keepAwake;
  keepAwake.SetKeepAwake(true);
  ASSERT_TRUE(WaitFor([&] { return Inhibitors() == kSleepIdle; }));
  keepAwake.SetKeepAwake(false);
  EXPECT_TRUE(WaitFor([&] { return Inhibitors().empty(); }));
}

TEST_F(KeepAwakeTest, InhibitionEndsWithTheProcess) {
  StartLogind();
  // The helper finds the mock through the inherited DBUS_SYSTEM_BUS_ADDRESS.
  Child holder({PANDREL_PLATFORM_HELPER, "keep-awake"});
  ASSERT_TRUE(WaitFor([&] { return Inhibitors() == kSleepIdle; }));
  // SIGKILL lets no cleanup code run, so the inhibitor has to end through the kernel closing the
  // process's descriptors.
  holder.Kill();
  EXPECT_TRUE(WaitFor([&] { return Inhibitors().empty(); }));
}

// A page that crashed, was reloaded or closed cannot switch it off any more: its module does.
TEST_F(KeepAwakeTest, AKeepAwakeEndsWithTheModuleInstanceThatAskedForIt) {
  StartLogind();
  react::MethodResultCallback ignore = [](const auto&) {};
  auto module = std::make_unique<QuorloQ5::QuorloPlatform>(pandrel::platform::PlatformServices{
      nullptr, std::make_shared<pandrel::platform::dbus::DBusKeepAwake>(), nullptr});
  module->setKeepScreenOn(true, react::ReactPromise<void>(
                                    std::make_shared<react::JSValueTreeWriter>(), ignore, ignore));
  ASSERT_TRUE(WaitFor([&] { return Inhibitors() == kSleepIdle; }));
  // No setKeepScreenOn(false) comes first: destroying the module alone has to release the
  // inhibitor.
  module.reset();
  EXPECT_TRUE(WaitFor([&] { return Inhibitors().empty(); }));  // with the service still there
}

TEST(KeepAwakeWithoutBuses, NeitherFailsNorHangs) {
  TempDir dir;
  // Nothing listens at this path in the fresh folder, so connecting to either bus fails.
  const std::string nowhere = "unix:path=" + dir / "no-bus";
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str());
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
  const auto start = std::chrono::steady_clock::now();
  {
    pandrel::platform::dbus::DBusKeepAwake keepAwake;
    keepAwake.SetKeepAwake(true);
    keepAwake.SetKeepAwake(false);
    keepAwake.SetKeepAwake(true);
  }
  // The inner block ends before this, so the 5 seconds cover the destructor as well as the three
  // switches.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
