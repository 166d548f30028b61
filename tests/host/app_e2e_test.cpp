// The staged `pandrel` executable, copied into folders with awkward names and started as a user
// would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/platform/imaging/image_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Closes the window once the application runs, which ends the program.
constexpr char kClosingBundle[] = R"JS(
__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', ({ rootTag }) => {
  rootTag.textContent = 'started';
  window.close();
});
)JS";

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stays open and says it runs: a settings entry appears in the store.
constexpr char kRunningBundle[] = R"JS(
__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', ({ rootTag }) => {
  rootTag.textContent = 'running';
  nativeModuleProxy.QuorloPlatform.storageSet('running', String(Date.now()));
});
)JS";

// GLib's warnings and criticals, and WebKit's fatal errors.
// ("Gtk-CRITICAL **: ..." or "(pandrel:123): GLib-WARNING **: ...", and "** (pandrel:123): ERROR
// ..."). Matched by hand: std::regex sets off GCC 12's false -Wmaybe-uninitialized at -O3.
bool IsGlibComplaint(const std::string& line) {
  const size_t open = line.find("** (");
  const size_t close = open == std::string::npos ? open : line.find(')', open);
  for (const std::string level : {"CRITICAL", "WARNING", "ERROR"}) {
    if (line.find("-" + level + " **") != std::string::npos) return true;
    if (close != std::string::npos && line.compare(close, 3 + level.size(), "): " + level) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> GlibComplaints(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (IsGlibComplaint(line)) lines.push_back(line);
  return lines;
}

// The program's own lines on stderr (libraries may add warnings of their own).
std::vector<std::string> OwnLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("pandrel:", 0) == 0) lines.push_back(line);
  return lines;
}

struct Exit {
  int status = -1;  // -1: still running at the deadline (then killed)
  std::string stderrText;
};

class StagedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root = fs::temp_directory_path() / ("pandrel-app-" + std::to_string(random()));
    app = root / "Programs #2 100% n\xc3\xa4he" / "Pandrel app";
    fs::create_directories(app / "Bundle");
    for (const char* file : {"pandrel", "pandrel-imaging.so", "Pandrel.ico", "Fonts"})
      fs::copy(fs::path(PANDREL_APP_DIR) / file, app / file, fs::copy_options::recursive);
    std::ofstream(app / "Bundle" / "index.windows.bundle") << kClosingBundle;
  }
  void TearDown() override { fs::remove_all(root); }

  pid_t Spawn(const std::string& name) {
    const std::string errFile = (root / (name + ".stderr")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> env{"XDG_DATA_HOME=" + (root / "data").string()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = (app / "pandrel").string();
    // Arguments are ignored, whatever they are.
    std::vector<std::string> args{exe, "--help", "index.windows", "-v"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  Exit Wait(pid_t pid, const std::string& name,
            std::chrono::seconds timeout = std::chrono::seconds(30)) {
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        exit.stderrText = Read(root / (name + ".stderr"));
        return exit;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    exit.stderrText = Read(root / (name + ".stderr"));
    EXPECT_TRUE(GlibComplaints(exit.stderrText).empty()) << exit.stderrText;
    return exit;
  }

  // Waits until the running bundle has written its settings entry.
  bool WaitUntilRunning(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // An entry, not the web view's data folder beside the entries.
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(root / "data" / "Pandrel", ignored))
        if (entry.path().extension() == ".dat") return true;
      if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path root, app;
};

// `parent`'s children, each with its /proc stat line, handed to `each(pid, line, name, state)`.
template <typename Each>
void ForEachChild(pid_t parent, Each each) {
  std::error_code ignored;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ignored)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
        continue;
      each(child, line, std::string_view(line).substr(open + 1, close - open - 1), line[close + 2]);
    }
  }
}

// The running web processes among `parent`'s children.
std::set<pid_t> WebProcessesOf(pid_t parent) {
  std::set<pid_t> found;
  ForEachChild(parent, [&](pid_t child, const std::string&, std::string_view name, char state) {
    if (name.substr(0, 15) == "WebKitWebProces" && state != 'Z') found.insert(child);
  });
  return found;
}

TEST_F(StagedApp, RunsFromAnAwkwardFolderIgnoringArgumentsAndInstallsTheFont) {
  const Exit exit = Wait(Spawn("run"), "run");
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  EXPECT_TRUE(OwnLines(exit.stderrText).empty()) << exit.stderrText;
  EXPECT_TRUE(fs::exists(root / "data" / "fonts" / "fusion_pixel_12px.ttf"));
}

TEST_F(StagedApp, ThePictureDecodersAreNotLoadedBeforeAConversion) {
  std::ofstream(app / "Bundle" / "index.windows.bundle") << kRunningBundle;
  const pid_t pid = Spawn("decoders");
  ASSERT_TRUE(WaitUntilRunning(pid)) << Read(root / "decoders.stderr");
  const std::string maps = Read("/proc/" + std::to_string(pid) + "/maps");
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid, "decoders").status, 0);
  ASSERT_NE(maps.find("/pandrel\n"), std::string::npos) << maps;
  for (const char* library : {"libvips", "pandrel-imaging.so", "libpoppler", "libheif"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST_F(StagedApp, SeveralInstancesRunAtOnce) {
  const pid_t first = Spawn("first");
  const pid_t second = Spawn("second");
  EXPECT_EQ(Wait(first, "first").status, 0);
  EXPECT_EQ(Wait(second, "second").status, 0);
}

TEST_F(StagedApp, AnUnusableIconIsReportedOnceAndTheWindowOpensAnyway) {
  for (const bool directory : {false, true}) {
    fs::remove_all(app / "Pandrel.ico");
    if (directory)
      fs::create_directory(app / "Pandrel.ico");
    else
      std::ofstream(app / "Pandrel.ico") << "not an icon";
    const Exit exit = Wait(Spawn("icon"), "icon");
    EXPECT_EQ(exit.status, 0) << exit.stderrText;
    const std::string expected =
        "pandrel: the window icon " + (app / "Pandrel.ico").string() + " cannot be used: ";
    const auto lines = OwnLines(exit.stderrText);
    ASSERT_EQ(lines.size(), 1u) << exit.stderrText;
    EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  }
}

TEST_F(StagedApp, WithoutAnIconItStartsSilently) {
  fs::remove(app / "Pandrel.ico");
  const Exit exit = Wait(Spawn("noicon"), "noicon");
  EXPECT_EQ(exit.status, 0);
  EXPECT_TRUE(OwnLines(exit.stderrText).empty()) << exit.stderrText;
}

}  // namespace

namespace {

TEST_F(StagedApp, EndingSignalsEndItWithStatusZeroWithinTwoSeconds) {
  std::ofstream(app / "Bundle" / "index.windows.bundle") << kRunningBundle;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    fs::remove_all(root / "data" / "Pandrel");
    const pid_t pid = Spawn("signal");
    ASSERT_TRUE(WaitUntilRunning(pid)) << Read(root / "signal.stderr");
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, signal);
    const Exit exit = Wait(pid, "signal", std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2))
        << strsignal(signal);
    EXPECT_EQ(exit.status, 0) << strsignal(signal) << "\n" << exit.stderrText;
    EXPECT_TRUE(OwnLines(exit.stderrText).empty()) << exit.stderrText;
  }
}

// Whether the process has a handler of its own for `signal` (its SigCgt mask in /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

// A signal while the program is still starting (before its window and page exist) ends it as one
// later does: with status 0, not killed by the signal.
TEST_F(StagedApp, AnEndingSignalDuringStartUpEndsItWithStatusZero) {
  std::ofstream(app / "Bundle" / "index.windows.bundle") << kRunningBundle;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t pid = Spawn("early");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Nothing outside the process says when its first handler is in place but /proc.
    while (!Catches(pid, signal) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, signal);
    const Exit exit = Wait(pid, "early", std::chrono::seconds(10));
    EXPECT_EQ(exit.status, 0) << strsignal(signal) << "\n" << exit.stderrText;
  }
}

// The line that says no web process is started any more until the user presses Retry.
constexpr char kGaveUp[] = "started again until Retry is pressed";

// WebKit's UI process cannot survive a web process that dies before it has told its PID; the
// program then starts again in place (the same process) instead of going down, until the crashes
// come too often and it shows a message of its own.
TEST_F(StagedApp, WebProcessesKilledInTheirFirstSecondNeverEndTheProgram) {
  std::ofstream(app / "Bundle" / "index.windows.bundle") << kRunningBundle;
  const pid_t pid = Spawn("kills");
  std::mt19937 random(std::random_device{}());
  std::set<pid_t> killed;
  for (int round = 0; round < 50; ++round) {
    pid_t victim = 0;
    bool gaveUp = false;  // it says so, and starts no web process any more
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!victim && !gaveUp && std::chrono::steady_clock::now() < deadline) {
      for (const pid_t candidate : WebProcessesOf(pid))
        if (!killed.count(candidate)) victim = candidate;
      gaveUp = Read(root / "kills.stderr").find(kGaveUp) != std::string::npos;
      if (!victim) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!victim && gaveUp) break;
    ASSERT_NE(victim, 0) << "no new web process in round " << round << "\n"
                         << Read(root / "kills.stderr");
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "round " << round << "\n"
                                                 << Read(root / "kills.stderr");
    // Every fifth kill lands within the first 50 ms, before the web process can have told its PID.
    const int limitMs = round % 5 == 0 ? 50 : 1000;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, limitMs)(random)));
    kill(victim, SIGKILL);
    killed.insert(victim);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << Read(root / "kills.stderr");
  kill(pid, SIGTERM);
  const Exit exit = Wait(pid, "kills");
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  int inPlace = 0;
  for (const std::string& line : OwnLines(exit.stderrText)) {
    EXPECT_NE(line.find("the web view's process ended"), std::string::npos) << line;
    inPlace += line.find("starting again") != std::string::npos;
  }
  std::printf("%d of the 50 kills came before the web process had told its PID\n", inPlace);
}

// CPU time the process has used so far, all its threads and earlier images included.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ignored;
  size_t count = 0;
  for ([[maybe_unused]] const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    ++count;
  return count;
}

// The process's descriptors above the standard three that a new image would inherit.
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ignored;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& info : fs::directory_iterator(proc + "/fdinfo", ignored)) {
    if (std::stoi(info.path().filename().string()) <= 2) continue;
    std::ifstream in(info.path());
    std::string name, flags;
    while (in >> name >> flags && name != "flags:") {
    }
    if (name == "flags:" && !(std::stoul(flags, nullptr, 8) & O_CLOEXEC))
      found.push_back(fs::read_symlink(proc + "/fd/" + info.path().filename().string(), ignored));
  }
  return found;
}

// `parent`'s children that ended and were never reaped.
std::vector<std::string> ZombiesOf(pid_t parent) {
  std::vector<std::string> zombies;
  ForEachChild(parent, [&](pid_t, const std::string& line, std::string_view, char state) {
    if (state == 'Z') zombies.push_back(line);
  });
  return zombies;
}

// What a broken WebKit install or a sandbox that cannot start looks like: every web process dies
// as it starts. The program gives up after a few, says so, and then sits still.
TEST_F(StagedApp, WebProcessesThatAlwaysDieAtOnceEndInAMessageNotALoop) {
  std::ofstream(app / "Bundle" / "index.windows.bundle") << kRunningBundle;
  const pid_t pid = Spawn("loop");
  const auto start = std::chrono::steady_clock::now();
  std::set<pid_t> killed;
  size_t killedAfterGivingUp = 0;
  size_t descriptorsAtFirst = 0;
  bool gaveUp = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    // Polled: nothing outside the program says when it starts a process.
    for (const pid_t process : WebProcessesOf(pid)) {
      if (!killed.insert(process).second) continue;
      if (!descriptorsAtFirst) descriptorsAtFirst = OpenDescriptors(pid);
      kill(process, SIGKILL);
      killedAfterGivingUp += gaveUp;
    }
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << Read(root / "loop.stderr");
    gaveUp = gaveUp || Read(root / "loop.stderr").find(kGaveUp) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = CpuSeconds(pid);
  const size_t descriptors = OpenDescriptors(pid);
  const std::vector<std::string> inheritable = InheritableDescriptors(pid);
  const std::vector<std::string> zombies = ZombiesOf(pid);
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  kill(pid, SIGTERM);
  const Exit exit = Wait(pid, "loop", std::chrono::seconds(10));
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  EXPECT_TRUE(gaveUp) << exit.stderrText;
  EXPECT_EQ(killedAfterGivingUp, 0u) << exit.stderrText;
  // Three crashes within a minute, and at most the error page's own process after them.
  EXPECT_LE(killed.size(), 4u) << exit.stderrText;
  int gaveUpLines = 0;
  for (const std::string& line : OwnLines(exit.stderrText))
    gaveUpLines += line.find(kGaveUp) != std::string::npos;
  EXPECT_EQ(gaveUpLines, 1) << exit.stderrText;
  EXPECT_LT(cpu, 10.0) << "of 30 s";  // a loop takes nearly all of it
  // Libraries open some files without close-on-exec (/dev/urandom, /proc/meminfo): this image's
  // own, once each, and none of the images before, which came along with every restart.
  std::string inheritableText;
  for (const std::string& target : inheritable) inheritableText += target + " ";
  std::vector<std::string> sorted = inheritable;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << inheritableText;
  EXPECT_TRUE(zombies.empty()) << zombies[0];
  EXPECT_EQ(name, "pandrel");
  std::printf("%zu web processes, %.1f s of CPU in 30 s, %zu descriptors (%zu at the first)\n",
              killed.size(), cpu, descriptors, descriptorsAtFirst);
}

}  // namespace

namespace {

// Connects to the first Q5 it sees, says so in the store, then runs `then`.
std::string ConnectingBundle(const std::string& then = "") {
  return R"JS(
const B = nativeModuleProxy.QuorloBle;
const P = nativeModuleProxy.QuorloPlatform;
const emitter = __fbBatchedBridge.getCallableModule('RCTDeviceEventEmitter');
__fbBatchedBridge.getCallableModule('AppRegistry').registerRunnable('QuorloQ5', async () => {
  const id = await new Promise((resolve) => {
    const subscription = emitter.addListener('onScanResult', (result) => {
      subscription.remove();
      resolve(result.id);
    });
    B.startScan();
  });
  await B.stopScan();
  if (!(await B.connect(id))) return;
  await P.storageSet('connected', id);
)JS" + then +
         "});\n";
}

// The sim's answer for the default Q5's Connected property: "(<true>,)" or "(<false>,)".
std::string SimDeviceConnected() {
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string command =
      std::string("gdbus call --address '") + (bus ? bus : "") +
      "' --dest org.bluez --object-path /org/bluez/hci0/dev_C4_7C_8D_6A_3A_7C"
      " --method org.freedesktop.DBus.Properties.Get org.bluez.Device1 Connected";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Run under tests/ble/bluez/with-sim.sh: the simulated Q5 on a private bus.
TEST_F(StagedApp, OnTheSimSigtermWhileConnectedLeavesTheDeviceDisconnectedAndExitsZero) {
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the sim (tests/ble/bluez/with-sim.sh)";
  std::ofstream(app / "Bundle" / "index.windows.bundle") << ConnectingBundle();
  const pid_t pid = Spawn("sim");
  ASSERT_TRUE(WaitUntilRunning(pid)) << Read(root / "sim.stderr");
  EXPECT_EQ(SimDeviceConnected(), "(<true>,)");
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  const Exit exit = Wait(pid, "sim", std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  EXPECT_EQ(SimDeviceConnected(), "(<false>,)");  // released, and releasing disconnects
}

}  // namespace

namespace {

// Noise, 7000 x 7000: as large a file as a photo of that size (39 MB as progressive JPEG, 26 MB as
// lossy WebP), decoded in a couple of seconds on a quiet machine.
void SaveLargePhoto(const std::string& path) {
  ASSERT_EQ(VIPS_INIT("app_e2e_tests"), 0);
  VipsImage* noise = nullptr;
  ASSERT_EQ(vips_gaussnoise(&noise, 7000, 7000, "sigma", 60.0, "mean", 128.0, nullptr), 0);
  pandrel::testing::Image grey(noise);
  VipsImage* bytes = nullptr;
  ASSERT_EQ(vips_cast_uchar(grey.get(), &bytes, nullptr), 0);
  pandrel::testing::Image grey8(bytes);
  VipsImage* bands[] = {grey8.get(), grey8.get(), grey8.get()};
  VipsImage* rgb = nullptr;
  ASSERT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  pandrel::testing::Image colour(rgb);
  colour->Type = VIPS_INTERPRETATION_sRGB;
  pandrel::testing::Save(colour.get(), path);
}

bool Run(const std::string& command) {
  return std::system(("timeout 20 " + command + " >/dev/null").c_str()) == 0;
}

// Plays the user in the open-file dialog: "/" opens its location entry, the rest and Enter go
// there.
bool ChooseInDialog(const std::string& path) {
  FILE* search =
      popen("timeout 20 " PANDREL_SEARCH_WINDOW " --sync --onlyvisible --name '^Open File$'", "r");
  if (!search) return false;
  char line[64] = {};
  const bool found = fgets(line, sizeof line, search) != nullptr;
  pclose(search);
  const std::string xid = std::to_string(std::strtoul(line, nullptr, 10));
  return found && Run("xdotool windowfocus --sync " + xid) && Run("xdotool key slash") &&
         Run("xdotool type --delay 20 '" + path.substr(1) + "'") && Run("xdotool key Return");
}

// Bytes the process has read so far, from files and pipes alike.
uint64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  for (uint64_t value = 0; io >> name >> value;)
    if (name == "rchar:") return value;
  return 0;
}

// Whether `pid` has `file` open: the conversion is reading it.
bool HasOpen(pid_t pid, const fs::path& file) {
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    if (fs::read_symlink(fd.path(), ignored) == file) return true;
  return false;
}

// The conversion thread takes a moment to stop; the Bluetooth module goes first and does not wait
// for it, and neither libjpeg's scans nor libwebp's decoding keep it past the two seconds.
TEST_F(StagedApp, OnTheSimSigtermDuringALargeConversionDisconnectsAndExitsZeroWithinTwoSeconds) {
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the sim (tests/ble/bluez/with-sim.sh)";
  std::ofstream(app / "Bundle" / "index.windows.bundle")
      << ConnectingBundle("  P.pickWallpaperRgba240x112();\n");
  struct Picture {
    std::string saved;  // with libvips's options
    double readBefore;  // how much of the file is read before its decoding is well under way
  };
  // libjpeg reads scan after scan from the file; WebP is read whole, then decoded.
  for (const Picture& picture :
       {Picture{"large.jpg[Q=95,interlace]", 0.1}, Picture{"large.webp[Q=80,effort=0]", 1.0}}) {
    const fs::path file = root / picture.saved.substr(0, picture.saved.find('['));
    SaveLargePhoto((root / picture.saved).string());
    fs::remove_all(root / "data" / "Pandrel");
    const pid_t pid = Spawn("convert");
    ASSERT_TRUE(WaitUntilRunning(pid)) << Read(root / "convert.stderr");
    EXPECT_EQ(SimDeviceConnected(), "(<true>,)");
    ASSERT_TRUE(ChooseInDialog(file.string())) << file;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasOpen(pid, file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polled: nothing says so
    ASSERT_TRUE(HasOpen(pid, file)) << file << " never opened\n" << Read(root / "convert.stderr");
    const uint64_t until =
        BytesRead(pid) +
        static_cast<uint64_t>(static_cast<double>(fs::file_size(file)) * picture.readBefore);
    while (BytesRead(pid) < until && HasOpen(pid, file))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(HasOpen(pid, file)) << file << " was converted before it could be stopped";
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    const Exit exit = Wait(pid, "convert", std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, std::chrono::seconds(2)) << file;
    EXPECT_EQ(exit.status, 0) << file << "\n" << exit.stderrText;
    EXPECT_EQ(SimDeviceConnected(), "(<false>,)") << file;
    std::printf("%s: ended %lld ms after SIGTERM\n", file.filename().c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    fs::remove(file);
  }
}

}  // namespace
