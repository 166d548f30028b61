// The module declarations (js/react-native-pandrel/types) against the program: the methods of both
// modules called through the real WebKit host, with the real modules, BlueZ implementation (on the
// sim), store, fonts and imaging; each answer and event checked in the page against the shapes the
// TypeScript compiler read from the declarations. The one stand-in is the file chooser, which needs
// a person: it hands out the test's files in order, as a person picking them would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ble/bluez/bluez_platform.h"
#include "host/module_registrations.h"
#include "host/runtime/wire.h"
#include "platform/dbus/dbus_keep_awake.h"
#include "platform/imaging/wallpaper_imaging.h"
#include "platform/platform_services.h"
#include "support/base64.h"
#include "tests/host/webkit/e2e_support.h"

namespace pandrel::testing {
namespace {

class HandedOutFiles final : public platform::FileChooser {
 public:
  explicit HandedOutFiles(std::deque<std::string> paths) : paths_(std::move(paths)) {}
  std::string ChooseFile(const std::vector<platform::FileFilter>&) override {
    std::lock_guard lock(mutex_);
    if (paths_.empty()) return {};
    std::string path = std::move(paths_.front());
    paths_.pop_front();
    return path;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> paths_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

constexpr const char* kQ5Address = "C4:7C:8D:6A:3A:7C";

// What the page asks the test to do to the sim, as the world would: the device drops its link, the
// adapter is switched off or on.
void CallSim(const char* path, const char* interface, const char* method, GVariant* params) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.bluez", path, interface, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
}

TEST(Declarations, EveryMethodAndEventOfBothModulesAnswersAsDeclared) {
  if (!g_getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "needs the sim (with-sim.sh)";
  AppFolder folder;
  const std::filesystem::path files = folder.Path() / "files";
  std::filesystem::create_directories(files);
  const std::string text = "first line\r\nzweite Zeile \xc3\xa9\n";
  const std::string binary("\x00\x01\xfe\xff firmware", 13);
  Write(files / "notes.txt", text);
  Write(files / "image.bin", binary);
  Write(files / "broken.png", "not an image at all");
  GdkPixbuf* photo = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 480, 300);
  gdk_pixbuf_fill(photo, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(photo, (files / "photo.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(photo);

  const std::filesystem::path store = folder.Path() / "store";
  std::filesystem::create_directories(store);  // as LOCALAPPDATA always is
  g_setenv("LOCALAPPDATA", store.c_str(), TRUE);
  const auto package = host::QuorloPackage({
      .bluetooth = ble::bluez::CreatePlatform(),
      .platform =
          {
              .fileChooser = std::make_shared<HandedOutFiles>(std::deque<std::string>{
                  files / "notes.txt", files / "gone.txt", "", files / "image.bin",
                  files / "gone.bin", "", files / "photo.png", files / "broken.png", ""}),
              .keepAwake = std::make_shared<platform::dbus::DBusKeepAwake>(),
              .wallpaperImaging = std::make_shared<platform::imaging::WallpaperImagingService>(),
          },
  });

  std::string fileTable = "{text:";
  host::runtime::AppendStringLiteral(fileTable, text);
  fileTable += ",binaryBase64:";
  host::runtime::AppendStringLiteral(fileTable, support::Base64Encode(binary));
  fileTable += "}";
  folder.WriteBundle("const SHAPES = " + Read(PANDREL_MODULE_SHAPES) +
                     ";\nconst FILES = " + fileTable + ";\n" + Read(PANDREL_DECLARATIONS_BUNDLE));

  std::string report;
  std::string power = "on";
  bool dropped = false;
  const RunResult result = RunApp(folder, {package}, std::chrono::seconds(120), [&](void* view) {
    if (const std::string asked = EvaluateInPage(view, "window.__power || 'on'"); asked != power) {
      power = asked;
      CallSim("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set",
              g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered",
                            g_variant_new_boolean(power == "on")));
    }
    if (!dropped && EvaluateInPage(view, "window.__dropLink ? 'yes' : ''") == "yes") {
      CallSim("/org/pandrel/Sim", "org.pandrel.Sim1", "DropLink", g_variant_new("(s)", kQ5Address));
      dropped = true;
    }
    report = EvaluateInPage(view, "window.__report ? JSON.stringify(window.__report) : ''");
    return !report.empty();
  });
  g_unsetenv("LOCALAPPDATA");

  EXPECT_FALSE(result.timedOut);
  ASSERT_FALSE(report.empty());
  const react::JSValue parsed = host::runtime::ParseWire(report);
  const auto& problems = parsed.AsObject().at("problems").AsArray();
  for (const auto& problem : problems) ADD_FAILURE() << problem.AsString();
  EXPECT_TRUE(problems.empty()) << report;
}

}  // namespace
}  // namespace pandrel::testing
