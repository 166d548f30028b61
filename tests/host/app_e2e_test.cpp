// The staged `pandrel` executable, copied into folders with awkward names and started as a user would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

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
    for (const char* file : {"pandrel", "Pandrel.ico", "Fonts"})
      fs::copy(fs::path(PANDREL_APP_DIR) / file, app / file, fs::copy_options::recursive);
    std::ofstream(app / "Bundle" / "index.windows.bundle") << kClosingBundle;
  }
  void TearDown() override { fs::remove_all(root); }

  pid_t Spawn(const std::string& name) {
    const std::string errFile = (root / (name + ".stderr")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

  Exit Wait(pid_t pid, const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30)) {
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
    return exit;
  }

  fs::path root, app;
};

TEST_F(StagedApp, RunsFromAnAwkwardFolderIgnoringArgumentsAndInstallsTheFont) {
  const Exit exit = Wait(Spawn("run"), "run");
  EXPECT_EQ(exit.status, 0) << exit.stderrText;
  EXPECT_TRUE(OwnLines(exit.stderrText).empty()) << exit.stderrText;
  EXPECT_TRUE(fs::exists(root / "data" / "fonts" / "fusion_pixel_12px.ttf"));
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
    if (directory) fs::create_directory(app / "Pandrel.ico");
    else std::ofstream(app / "Pandrel.ico") << "not an icon";
    const Exit exit = Wait(Spawn("icon"), "icon");
    EXPECT_EQ(exit.status, 0) << exit.stderrText;
    const std::string expected = "pandrel: the window icon " + (app / "Pandrel.ico").string() + " cannot be used: ";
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
