/*
 * Checks how FileSettingsStore keeps settings as one small text file per value, using real files
 * in a temporary tree. A test gets a new top_ from mkdtemp and works in root_ below it, which does
 * not exist until Put, Load, Save or the test itself makes it. Put and Get go around the store to
 * plant and read raw bytes, and Show turns loaded values into one string so that a whole result
 * compares at once. EnvironmentTest also keeps and restores the variables that choose the default
 * directory, and BacklashStoreTest reuses the fixture for the two backlash values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/file_store.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// The fields come in the order DriverSettings is brace-initialised, so DriverSettings{2, 1, 1, 0}
// shows as "{2,1,1,0}" and the expected strings can be read against the saved values.
std::string Show(const DriverSettings& s) {
  std::ostringstream out;
  out << "{" << s.portIndex << "," << s.probeAttached << "," << s.model << "," << s.profile << "}";
  return out.str();
}

// SetUp leaves root_ uncreated on purpose: the tests check whether the store makes it, and a test
// may point root_ elsewhere before it builds a store.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, so the tree's path does not depend on the working
    // directory. mkdtemp replaces the X characters in place and therefore needs the string's own
    // writable buffer.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/settings-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << std::strerror(errno);
    top_ = pattern;
    // Open to others, so a test may look at it as another user.
    chmod(top_.c_str(), 0755);
    root_ = top_ + "/halvorin";
  }
  void TearDown() override {
    std::error_code ignored;
    // A directory left at 0555 by a test would keep an ordinary user from deleting its files, so
    // write permission comes back first. The iterator yields a directory before it descends, so
    // the chmod takes effect in time. Links are skipped because chmod would act on their targets.
    for (const auto& entry : fs::recursive_directory_iterator(top_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        chmod(entry.path().c_str(), 0755);
    }
    fs::remove_all(top_, ignored);
  }

  // Replaces whatever the file held. The temporary stream is destroyed, and the file thereby
  // closed, before Put returns, so a store may read it at once.
  void Put(const std::string& name, const std::string& bytes) {
    fs::create_directories(root_);
    std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives nullopt and an empty file gives an empty string, so
  // comparing with a text also checks that the file exists.
  std::optional<std::string> Get(const std::string& name) const {
    std::ifstream in(root_ + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Takes whatever lies in root_, directories and leftover temporary files included, which is what
  // lets an exact comparison catch them. It throws if root_ does not exist.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename());
    return names;
  }

  std::string top_, root_;
};

TEST_F(FileStoreTest, AbsentDirectoryReadsZerosAndIsCreated) {
  // Two parents are missing as well, so creating just the last directory would not be enough.
  root_ = top_ + "/a/b/halvorin";
  FileSettingsStore store(root_);
  EXPECT_EQ(Show(store.Load()), "{0,0,0,0}");
  struct stat st;
  ASSERT_EQ(stat(root_.c_str(), &st), 0) << "Load creates the directory and its parents";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private configuration directory";
  EXPECT_TRUE(Entries().empty()) << "Load writes no values";
}

TEST_F(FileStoreTest, ReadsEachFileByTheTextRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A port number is held to 0..31 and model and profile to 0..1, while Probe passes through as 5
  // or -1. Probe's 4294967296 is 2^32 and must stop at the largest int, not wrap to 0. In "3\0009"
  // the octal escape ends after three digits, giving the bytes 3, NUL and 9, and reading stops at
  // the NUL. The zero-filled texts mark the length limit: 255 zeros and a 9 make 256 bytes and
  // read as 9, one byte more reads as 0.
  const std::vector<Case> cases = {
      {"COM", "40", "{31,0,0,0}"},
      {"COM", "-3", "{0,0,0,0}"},
      {"COM", "7", "{7,0,0,0}"},
      {"COM", " 12abc", "{12,0,0,0}"},
      {"COM", "abc", "{0,0,0,0}"},
      {"COM", "7\n", "{7,0,0,0}"},
      {"COM", std::string("3\0009", 3), "{3,0,0,0}"},
      {"COM", std::string(255, '0') + "9", "{9,0,0,0}"},
      {"COM", std::string(256, '0') + "9", "{0,0,0,0}"},
      {"Model", "2", "{0,0,1,0}"},
      {"Profile", "-1", "{0,0,0,0}"},
      {"Profile", "1", "{0,0,0,1}"},
      {"Probe", "5", "{0,5,0,0}"},
      {"Probe", "-1", "{0,-1,0,0}"},
      {"Probe", "4294967296", "{0,2147483647,0,0}"},
  };
  for (const Case& c : cases) {
    // Without this, a COM file from an earlier case would still be there when the Model, Profile
    // and Probe cases are read.
    fs::remove_all(root_);
    Put(c.name, c.bytes);
    EXPECT_EQ(Show(FileSettingsStore(root_).Load()), c.expected)
        << c.name << " holding \"" << c.bytes.substr(0, 20) << "\" (" << c.bytes.size()
        << " bytes)";
  }
}

TEST_F(FileStoreTest, OverlongValueReadsZeroAndLeavesTheOthers) {
  // 300 digits are over the 256 bytes a value may have, so COM becomes 0, not the 31 that a merely
  // large number such as 40 is limited to.
  Put("COM", std::string(300, '5'));
  Put("Probe", "1");
  Put("Model", "1");
  Put("Profile", "1");
  EXPECT_EQ(Show(FileSettingsStore(root_).Load()), "{0,1,1,1}");
}

TEST_F(FileStoreTest, ValueThatIsNoRegularFileReadsZero) {
  fs::create_directories(root_ + "/COM");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a store that
  // opened it plainly would hang the test.
  ASSERT_EQ(mkfifo((root_ + "/Probe").c_str(), 0644), 0) << std::strerror(errno);
  Put("Model", "1");
  EXPECT_EQ(Show(FileSettingsStore(root_).Load()), "{0,0,1,0}")
      << "a directory or a FIFO reads as 0, without blocking";
}

TEST_F(FileStoreTest, SaveWritesDecimalTextAndLoadReturnsIt) {
  FileSettingsStore store(root_);
  ASSERT_TRUE(store.Save(DriverSettings{2, 1, 1, 0}));
  EXPECT_EQ(Get("COM"), "2");
  EXPECT_EQ(Get("Probe"), "1");
  EXPECT_EQ(Get("Model"), "1");
  EXPECT_EQ(Get("Profile"), "0");
  EXPECT_EQ(Entries(), (std::set<std::string>{"COM", "Probe", "Model", "Profile"}))
      << "no temporary file is left behind";
  EXPECT_EQ(Show(store.Load()), "{2,1,1,0}");
}

TEST_F(FileStoreTest, SaveStoresValuesUnlimitedAndLoadLimitsThem) {
  FileSettingsStore store(root_);
  // Limits belong to reading: the files keep -1, 2 and 5 as given, and Load turns them into 0, 1
  // and 1. Probe's -1 comes back as it is.
  ASSERT_TRUE(store.Save(DriverSettings{-1, -1, 2, 5}));
  EXPECT_EQ(Get("COM"), "-1");
  EXPECT_EQ(Get("Model"), "2");
  EXPECT_EQ(Get("Profile"), "5");
  EXPECT_EQ(Show(store.Load()), "{0,-1,1,1}");
}

TEST_F(FileStoreTest, SaveReplacesASymlinkInsteadOfWritingThroughIt) {
  const std::string outside = top_ + "/outside";
  std::ofstream(outside) << "keep";
  fs::create_directories(root_);
  fs::create_symlink(outside, root_ + "/COM");
  ASSERT_TRUE(FileSettingsStore(root_).Save(DriverSettings{3, 0, 0, 0}));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep")
      << "the link's target is untouched";
  EXPECT_FALSE(fs::is_symlink(root_ + "/COM"));
  EXPECT_EQ(Get("COM"), "3");
}

TEST_F(FileStoreTest, SaveReplacesEachFileInsteadOfRewritingIt) {
  FileSettingsStore store(root_);
  // All four values start as 1, so one expected text serves for every old file below.
  ASSERT_TRUE(store.Save(DriverSettings{1, 1, 1, 1}));
  // A second name for each old file shows whether its contents were rewritten
  // in place, which a reader could catch half done.
  for (const char* name : kSettingNames) {
    // A hard link shares the file itself, not its name. Were COM rewritten in place, old-COM would
    // read 12; when a new file takes the name, old-COM still reads 1.
    ASSERT_EQ(link((root_ + "/" + name).c_str(), (top_ + "/old-" + name).c_str()), 0)
        << name << ": " << std::strerror(errno);
  }
  ASSERT_TRUE(store.Save(DriverSettings{12, 0, 0, 0}));
  for (const char* name : kSettingNames) {
    std::ifstream in(top_ + "/old-" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1")
        << name << ": the old file keeps the old text; a new one took its name";
  }
  EXPECT_EQ(Show(store.Load()), "{12,0,0,0}");
}

TEST_F(FileStoreTest, AFailedWriteOfOneValueLeavesTheOthersWritten) {
  // A value that is a directory with something in it cannot be replaced.
  fs::create_directories(root_ + "/Probe/inside");
  FileSettingsStore store(root_);
  EXPECT_TRUE(store.Save(DriverSettings{6, 1, 1, 1})) << "one failed value does not fail Save";
  EXPECT_EQ(Get("COM"), "6");
  EXPECT_EQ(Get("Model"), "1") << "the values after the failed one are still written";
  EXPECT_EQ(Get("Profile"), "1");
  EXPECT_TRUE(fs::is_directory(root_ + "/Probe/inside")) << "the obstacle is left alone";
  EXPECT_EQ(Entries(), (std::set<std::string>{"COM", "Probe", "Model", "Profile"}))
      << "the failed value's temporary file is removed";
  EXPECT_EQ(Show(store.Load()), "{6,0,1,1}") << "Probe is unreadable and reads as 0";
}

TEST_F(FileStoreTest, DirectoryThatCannotBeCreatedReadsZerosAndSaveFails) {
  // A regular file where a parent directory should be stops creation even for root, which
  // permission bits would not.
  std::ofstream(top_ + "/file") << "x";
  FileSettingsStore store(top_ + "/file/halvorin");
  EXPECT_EQ(Show(store.Load()), "{0,0,0,0}");
  EXPECT_FALSE(store.Save(DriverSettings{2, 1, 1, 0}));
  EXPECT_FALSE(FileSettingsStore("").Save(DriverSettings{2, 1, 1, 0})) << "an empty root";
  EXPECT_EQ(Show(FileSettingsStore("").Load()), "{0,0,0,0}");
}

// Takes the effective identity of an unprivileged user while it lives, so
// that the permission bits hold even when the tests run as root.
class Unprivileged {
 public:
  // The group goes first, because once the effective user is no longer root the process may not
  // change its group. An ordinary user needs no switch and returns at once.
  Unprivileged() {
    if (geteuid() != 0) return;
    group_ = setegid(65534) == 0;
    user_ = seteuid(65534) == 0;
  }
  // Undone in reverse: the user must be root again before the group can be set back. This works
  // because seteuid changed just the effective user and the real one is still root. The flags keep
  // it from undoing a step that did not succeed.
  ~Unprivileged() {
    if (user_) seteuid(0);
    if (group_) setegid(0);
  }
  // True after a successful switch and also when the tests were started by an ordinary user.
  bool ok() const { return geteuid() != 0; }

 private:
  bool group_ = false;
  bool user_ = false;
};

TEST_F(FileStoreTest, ReadOnlyDirectoryStillLoadsAndSaveWritesNothing) {
  ASSERT_TRUE(FileSettingsStore(root_).Save(DriverSettings{7, 1, 1, 1}));
  // 0555 still lets others list and enter the directory but takes away creating, renaming and
  // deleting in it. The values have to be saved before this.
  ASSERT_EQ(chmod(root_.c_str(), 0555), 0);
  const std::set<std::string> before = Entries();
  {
    // The inner block ends the borrowed identity before the checks below it. GTEST_SKIP and a
    // failed ASSERT return from the test, and the destructor then restores the identity ahead of
    // TearDown.
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "no unprivileged identity to test permissions with";
    const std::string probe = root_ + "/probe";
    // Tries the denial directly, since a Save that fails proves little unless the directory really
    // refuses new files. If the file does get created it is removed again, and the assertion below
    // stops the test.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
    }
    ASSERT_LT(fd, 0) << "the directory must deny creating files here";
    FileSettingsStore store(root_);
    EXPECT_EQ(Show(store.Load()), "{7,1,1,1}") << "values are read without write access";
    EXPECT_FALSE(store.Save(DriverSettings{2, 0, 0, 0}));
  }
  EXPECT_EQ(Get("COM"), "7") << "nothing written by the failed Save";
  EXPECT_EQ(Entries(), before) << "no temporary file either";
}

// The environment belongs to the whole process, so the old values are kept before a test changes
// them and put back afterwards; otherwise later tests would look in the wrong directories.
class EnvironmentTest : public FileStoreTest {
 protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    Keep("XDG_CONFIG_HOME");
    Keep("HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : kept_) {
      // A variable that was unset must be unset again; setting it to an empty text would leave a
      // different state.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    FileStoreTest::TearDown();
  }
  void Keep(const std::string& name) {
    // The text is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    const char* value = std::getenv(name.c_str());
    kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST_F(EnvironmentTest, DefaultDirectoryFollowsTheXdgBase) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DefaultSettingsDirectory(), "/cfg/halvorin");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(DefaultSettingsDirectory(), "/home/someone/.config/halvorin")
      << "a relative XDG_CONFIG_HOME is ignored";
  // Empty and unset differ for getenv, which gives an empty text for one and null for the other,
  // so both are tried; both fall back to .config below HOME.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(DefaultSettingsDirectory(), "/home/someone/.config/halvorin");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultSettingsDirectory(), "/home/someone/.config/halvorin");
}

TEST_F(EnvironmentTest, LoadAndSaveSettingsUseTheDirectoryOfTheMoment) {
  setenv("XDG_CONFIG_HOME", (top_ + "/one").c_str(), 1);
  ASSERT_TRUE(SaveSettings(DriverSettings{4, 1, 1, 0}));
  EXPECT_EQ(Show(LoadSettings()), "{4,1,1,0}");
  // Points Get at the directory SaveSettings should have chosen, which shows that the variable was
  // followed and not merely that Load and Save agree with each other.
  root_ = top_ + "/one/halvorin";
  EXPECT_EQ(Get("COM"), "4");
  setenv("XDG_CONFIG_HOME", (top_ + "/two").c_str(), 1);
  EXPECT_EQ(Show(LoadSettings()), "{0,0,0,0}") << "a new directory, nothing stored yet";
  EXPECT_TRUE(fs::is_directory(top_ + "/two/halvorin"));
}

}  // namespace

namespace {

class BacklashStoreTest : public FileStoreTest {};

TEST_F(BacklashStoreTest, ReadAndLimitedLikeTheOtherValues) {
  struct Case {
    const char* backlash;  // file text; null: no file
    const char* approach;
    BacklashSettings expected;
  };
  const std::string tooLong(300, '7');  // longer than a value may be
  // Numbers outside the range go to its nearest end: -5 steps become 0, 1000 becomes kBacklashMax,
  // and an approach of 2 becomes kApproachOutward. 99999999999 does not fit 32 bits and must still
  // end at the maximum. The 300 sevens break the length rule instead and read as 0, without
  // affecting the approach beside them.
  const Case cases[] = {
      {nullptr, nullptr, {0, kApproachInward}},
      {"120", "1", {120, kApproachOutward}},
      {" 40\n", "0", {40, kApproachInward}},
      {"-5", "-1", {0, kApproachInward}},
      {"1000", "2", {kBacklashMax, kApproachOutward}},
      {"99999999999", "1", {kBacklashMax, kApproachOutward}},
      {"abc", "x", {0, kApproachInward}},
      {tooLong.c_str(), "1", {0, kApproachOutward}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    if (c.backlash) Put("Backlash", c.backlash);
    if (c.approach) Put("Approach", c.approach);
    const BacklashSettings got = FileSettingsStore(root_).LoadBacklash();
    EXPECT_EQ(c.expected.steps, got.steps) << (c.backlash ? c.backlash : "(none)");
    EXPECT_EQ(c.expected.approach, got.approach) << (c.approach ? c.approach : "(none)");
  }
}

TEST_F(BacklashStoreTest, SavedBesideTheFourWithoutTouchingThem) {
  FileSettingsStore store(root_);
  ASSERT_TRUE(store.Save(DriverSettings{2, 1, 1, 0}));
  ASSERT_TRUE(store.SaveBacklash(BacklashSettings{150, kApproachOutward}));
  EXPECT_EQ(Get("Backlash"), "150");
  EXPECT_EQ(Get("Approach"), "1");
  EXPECT_EQ(Entries(),
            (std::set<std::string>{"COM", "Probe", "Model", "Profile", "Backlash", "Approach"}))
      << "one file each, no temporary file left";
  EXPECT_EQ(Show(store.Load()), "{2,1,1,0}") << "the driver's values are unchanged";
  // The other direction: Save of the four driver values must neither remove nor reset the two
  // backlash files.
  ASSERT_TRUE(store.Save(DriverSettings{3, 0, 0, 1}));
  EXPECT_EQ((BacklashSettings{150, kApproachOutward}), store.LoadBacklash())
      << "saving the four leaves the backlash alone";
}

TEST_F(BacklashStoreTest, SaveFailsWhereNothingCanBeWritten) {
  std::ofstream(top_ + "/file") << "x";
  EXPECT_FALSE(FileSettingsStore(top_ + "/file/halvorin").SaveBacklash({10, 0}));
  EXPECT_FALSE(FileSettingsStore("").SaveBacklash({10, 0}));
  EXPECT_EQ((BacklashSettings{}), FileSettingsStore("").LoadBacklash());
}

}  // namespace
