/*
 * Checks storage from the bottom up: how a key becomes a file name, how the environment picks the
 * folder, then storageGet and storageSet through a test host, with the files on disk examined
 * directly. The fixture points LOCALAPPDATA at a temporary folder, so entries land in its Pandrel
 * subfolder as .dat files; a test that needs another place sets the variables again in its own
 * scope. The last tests read during writes, plant leftover pending files and kill a writing child,
 * to show that an entry holds one whole value.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/platform_files.h"
#include "platform/quorlo_platform.h"
#include "platform/storage.h"
#include "tests/bridge/test_host.h"
#include "tests/platform/temp_dir.h"

// Handed to the spawned child, which thereby inherits LOCALAPPDATA and stores into the same
// temporary folder as the test.
extern char** environ;

namespace {

using pandrel::testing::ReadFile;
using pandrel::testing::ScopedEnv;
using pandrel::testing::TempDir;
using pandrel::testing::WriteFile;
using react::JSValue;
using react::JSValueArray;
namespace fs = std::filesystem;

// ASCII letters, digits, "_" and "-" stay, and other bytes each become one "_". The count goes by
// bytes, not characters: four Cyrillic letters take eight bytes and give eight underscores.
TEST(FileKey, MapsEveryByteByTheTable) {
  const struct {
    std::string key, fileKey;
  } cases[] = {
      {"Theme", "Theme"},
      {"Az09_-", "Az09_-"},
      {"a.b", "a_b"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"a b", "a_b"},
      {"a:b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"..", "__"},
      {"\x01\x7f\x80\xff", "____"},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "________"},  // four Cyrillic letters
      {"\xf0\x9f\x98\x80", "____"},                      // one character outside the BMP
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pandrel::platform::FileKey(c.key), c.fileKey) << c.key;
}

// The first usable variable wins: LOCALAPPDATA, then XDG_DATA_HOME, then HOME with .local/share,
// and last the executable's folder. An empty value counts as unset, and a relative XDG_DATA_HOME
// is passed over.
TEST(StoreDirectory, FollowsTheEnvironment) {
  const std::string app = pandrel::platform::ApplicationDirectory();
  const struct {
    const char *localAppData, *xdgDataHome, *home;
    std::string expected;
  } cases[] = {
      {"/l", "/x", "/h", "/l/Pandrel"},
      {"", "/x", "/h", "/x/Pandrel"},
      {nullptr, "/x", "/h", "/x/Pandrel"},
      {nullptr, nullptr, "/h", "/h/.local/share/Pandrel"},
      {nullptr, "", "/h", "/h/.local/share/Pandrel"},
      {nullptr, "relative", "/h", "/h/.local/share/Pandrel"},
      {nullptr, nullptr, nullptr, app + "/Pandrel"},
      {nullptr, nullptr, "", app + "/Pandrel"},
  };
  for (const auto& c : cases) {
    // All three are set in each round, so the environment the tests are started from cannot decide
    // the result. A null pointer stands for an unset variable.
    ScopedEnv local("LOCALAPPDATA", c.localAppData), xdg("XDG_DATA_HOME", c.xdgDataHome),
        home("HOME", c.home);
    EXPECT_EQ(pandrel::platform::StoreDirectory(), c.expected) << c.expected;
  }
}

TEST(ApplicationDirectory, IsTheExecutablesFolder) {
  EXPECT_EQ(pandrel::platform::ApplicationDirectory(),
            fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(pandrel::platform::DirectoryOf("/opt/pandrel/pandrel"), "/opt/pandrel");
  EXPECT_EQ(pandrel::platform::DirectoryOf("pandrel"), ".");
  // Empty rather than "/", so that adding "/name" to it gives a path with a single slash.
  EXPECT_EQ(pandrel::platform::DirectoryOf("/pandrel"), "");
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Load<QuorloQ5::QuorloPlatform>(); }

  // Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a
  // value. A key with no entry gives null.
  JSValue Get(const std::string& key) {
    auto s = host.CallAndWait("storageGet", JSValueArray{key});
    EXPECT_TRUE(s.resolved);
    return s.value;
  }
  // Expects success even where nothing can be stored: storageSet resolves with null in that case
  // too, so tests of failure have to look at Get or Files.
  void Set(const std::string& key, const std::string& value) {
    auto s = host.CallAndWait("storageSet", JSValueArray{key, value});
    EXPECT_TRUE(s.resolved);
    EXPECT_TRUE(s.value.IsNull());
  }
  // Every file under the temporary folder, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    // Whatever is not a folder is listed, pending files included, so leftovers of a write show up.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
      if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), dir.Path()).string());
    // Directory iteration has no set order; sorting lets the tests compare whole lists.
    std::sort(files.begin(), files.end());
    return files;
  }

  // The order of these members matters: local and store are initialised from dir, and host, being
  // last, is destroyed before the folder it stores into.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.Path().c_str()};
  std::string store = dir / "Pandrel";
  react::testing::TestHost host;
};

TEST_F(StorageTest, ValuesComeBackByteForByte) {
  // Includes line endings, a byte order mark and a zero byte; the explicit length of 12 (6 + 1 +
  // 5) keeps the text after the zero.
  const std::string values[] = {
      "",
      "1",
      "line one\r\nline two\nline three\r",
      "\xef\xbb\xbf{\"theme\":\"dark\"}",
      std::string("before\0after", 12),
      "\xf0\x9f\x98\x80 \xf0\x9d\x84\x9e",
      std::string(100 * 1024, 'v'),
  };
  for (const std::string& value : values) {
    Set("key", value);
    EXPECT_EQ(ReadFile(store + "/key.dat"), value);  // the entry holds the bytes and nothing else
    EXPECT_EQ(Get("key"), JSValue(value));
  }
  // Seven writes under one key leave one file: each replaces the last and leaves no pending file.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Pandrel/key.dat"}));
}

TEST_F(StorageTest, KeysMeetByTheirFileKey) {
  EXPECT_TRUE(Get("a_b").IsNull());
  Set("a.b", "1");
  // Written as "a.b" and read under other spellings: keys with the same file key share one entry.
  for (const char* key : {"a_b", "a/b", "a\\b", "a b", "a:b"})
    EXPECT_EQ(Get(key), JSValue("1")) << key;
  Set("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "cyrillic");
  EXPECT_EQ(ReadFile(store + "/________.dat"), "cyrillic");
}

TEST_F(StorageTest, EmptyKeyIsTheFileDotDat) {
  Set("", "empty key");
  EXPECT_EQ(ReadFile(store + "/.dat"), "empty key");
  EXPECT_EQ(Get(""), JSValue("empty key"));
}

TEST_F(StorageTest, MissingValueArgumentStoresTheEmptyString) {
  auto s = host.CallAndWait("storageSet", JSValueArray{"only"});
  EXPECT_TRUE(s.resolved);
  EXPECT_EQ(Get("only"), JSValue(""));
}

TEST_F(StorageTest, KeyTooLongForTheFileSystemStoresNothing) {
  // With ".dat" the name has 304 bytes, over the 255 that common Linux file systems allow.
  const std::string key(300, 'k');
  Set(key, "value");
  EXPECT_TRUE(Get(key).IsNull());
  EXPECT_TRUE(Files().empty());  // and no temporary file is left behind
}

TEST_F(StorageTest, KeysOfAnyBytesStayInTheStore) {
  // The fixed seed gives the same keys in each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string pieces[] = {"..", "/", "\\",   ":",        std::string(1, '\0'),
                                ".",  "x", "\xff", "\xc3\xa9", " "};
  std::vector<std::string> keys{"../outside", "/etc/passwd", "..\\..\\x", "C:\\x",
                                std::string(10000, '/')};
  for (int i = 0; i < 300; ++i) {
    std::string key;
    // Joins 0 to 11 pieces, which mixes separators, dots, a zero byte and bytes outside ASCII in
    // ways the fixed list does not.
    for (int n = random() % 12; n > 0; --n) key += pieces[random() % std::size(pieces)];
    keys.push_back(key);
  }
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  keys.push_back(every);
  for (const std::string& key : keys) {
    // The results are not compared, since many keys share a file key and some are too long to
    // store; what counts is where the files end up.
    Set(key, "v");
    Get(key);
  }
  for (const std::string& file : Files()) {
    // The parent must be exactly Pandrel, which rules out both subfolders of the store and files
    // beside it.
    EXPECT_EQ(fs::path(file).parent_path(), "Pandrel") << file;
    EXPECT_TRUE(file.ends_with(".dat")) << file;
  }
}

TEST_F(StorageTest, StoreUnderMissingLocalAppDataParentStoresNothing) {
  // Missing parents are not created under LOCALAPPDATA, unlike the XDG folder in the next test.
  ScopedEnv missing("LOCALAPPDATA", (dir / "missing/deeper").c_str());
  Set("k", "v");
  EXPECT_TRUE(Get("k").IsNull());
  EXPECT_TRUE(Files().empty());
}

TEST_F(StorageTest, XdgDataFolderIsCreatedWhenMissing) {
  ScopedEnv unset("LOCALAPPDATA", nullptr), xdg("XDG_DATA_HOME", nullptr),
      home("HOME", (dir / "home").c_str());
  EXPECT_TRUE(Get("k").IsNull());
  EXPECT_TRUE(fs::is_directory(dir / "home/.local/share/Pandrel"));  // a read makes the folders too
  Set("k", "v");
  EXPECT_EQ(ReadFile(dir / "home/.local/share/Pandrel/k.dat"), "v");
}

TEST_F(StorageTest, ApplicationDirectoryStandsInWhenTheDataFolderCannotBeMade) {
  // A plain file where a folder is needed makes creating file/data fail whatever the user's rights
  // are.
  WriteFile(dir / "file", "not a folder");
  ScopedEnv unset("LOCALAPPDATA", nullptr), xdg("XDG_DATA_HOME", (dir / "file/data").c_str());
  // This entry lies outside the temporary folder, so the process id keeps test runs at the same
  // time from sharing it.
  const std::string key = "fallback-" + std::to_string(::getpid());
  const std::string entry = pandrel::platform::ApplicationDirectory() + "/Pandrel/" + key + ".dat";
  Set(key, "beside the executable");
  EXPECT_EQ(ReadFile(entry), "beside the executable");
  EXPECT_EQ(Get(key), JSValue("beside the executable"));
  // The temporary folder's removal does not reach this file.
  fs::remove(entry);
}

TEST_F(StorageTest, EntryThatIsNotAFileReadsAsNone) {
  // Also creates the store folder itself, which mkfifo below needs.
  fs::create_directories(store + "/folder.dat");
  EXPECT_TRUE(Get("folder").IsNull());
  ASSERT_EQ(::mkfifo((store + "/fifo.dat").c_str(), 0600), 0);
  EXPECT_TRUE(Get("fifo").IsNull());  // and does not wait for a writer
}

TEST_F(StorageTest, ReaderSeesTheOldOrTheNewValueNeverAPart) {
  // Differing in both letter and length, so a cut or mixed value equals neither.
  const std::string first(64 * 1024, 'a'), second(192 * 1024, 'b');
  // Stored before the writer starts, so there is an entry from the first read on.
  ASSERT_TRUE(pandrel::platform::WriteEntry("shared", first));
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    // Begins with second, so each write changes the value.
    for (int i = 0; i < 100; ++i) pandrel::platform::WriteEntry("shared", i % 2 ? first : second);
    writing = false;
  });
  int reads = 0, torn = 0;
  while (writing) {
    // A missing entry becomes a text that matches neither value, so a moment without the file
    // counts as torn too.
    const std::string value = pandrel::platform::ReadEntry("shared").value_or("(none)");
    if (value != first && value != second) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Without a single read, the count of torn values would prove nothing.
  EXPECT_GT(reads, 0);
}

// A child that stores two values in turn, as fast as it can, is killed at random moments: the
// entry always holds one of the two whole.
// A writer killed mid-write leaves its pending file; the next write removes it, and only it.
TEST_F(StorageTest, AKilledWritersPendingFileGoesWithTheNextWrite) {
  // Creates the store folder, into which the pending files are then written.
  Set("key", "old");
  const std::string stale = store + "/.pending-stale", locked = store + "/.pending-locked",
                    fresh = store + "/.pending-fresh";
  for (const std::string& file : {stale, locked, fresh}) WriteFile(file, std::string(4096, 'x'));
  // Access time and modification time, both set an hour back.
  const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const std::string& file : {stale, locked})
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), anHourAgo, 0), 0);
  // A writer still at work (slowly) holds its lock; one that has only just made its file is new.
  const int writer = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  // flock locks belong to the open file, not the process, so this one also holds against the
  // module's own open of the file in this same process.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  Set("key", "new");
  ::close(writer);
  // Only the file that was both old and unlocked is gone.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Pandrel/.pending-fresh", "Pandrel/.pending-locked",
                                               "Pandrel/key.dat"}));
  EXPECT_EQ(Get("key"), JSValue("new"));
}

TEST_F(StorageTest, EntrySurvivesKillsMidWrite) {
  constexpr size_t kFirst = 64 * 1024, kSecond = 192 * 1024;
  const std::string first(kFirst, 'a'), second(kSecond, 'b');
  ASSERT_TRUE(pandrel::platform::WriteEntry("crash", first));
  std::mt19937 random(11);
  int seenFirst = 0, seenSecond = 0;
  for (int round = 0; round < 150; ++round) {
    // Kept in named strings because argv holds only pointers into them.
    const std::string sizes[] = {std::to_string(kFirst), std::to_string(kSecond)};
    const char* argv[] = {PANDREL_PLATFORM_HELPER, "store-loop",     "crash",
                          sizes[0].c_str(),        sizes[1].c_str(), nullptr};
    int ready[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
    // its standard output stays open.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // Once the writer is in its loop, it is killed at a random moment of it.
    pollfd wait{ready[0], POLLIN, 0};
    // The child's byte says its first value is stored. Poll also returns when a child that died
    // closes the pipe, which is why its end by a signal is checked below.
    const bool started = ::poll(&wait, 1, 10000) == 1;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child is killed and collected, so a failure leaves no process
    // running.
    ASSERT_TRUE(started) << "the writer did not start";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    // Reads the file itself, not through the module, to see just what the killed writer left.
    const std::string entry = ReadFile(store + "/crash.dat");
    if (entry == first) {
      ++seenFirst;
    } else if (entry == second) {
      ++seenSecond;
    } else {
      FAIL() << "round " << round << ": the entry holds " << entry.size()
             << " bytes of neither value";
    }
  }
  // Both values must turn up over the 150 rounds; otherwise the kills would not have landed at
  // different points of the loop.
  EXPECT_GT(seenFirst, 0);
  EXPECT_GT(seenSecond, 0);
}

}  // namespace
