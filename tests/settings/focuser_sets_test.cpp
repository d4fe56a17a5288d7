// The focusers' settings sets below one settings directory.
#include "settings/focuser_sets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/file_store.h"
#include "settings/port_map.h"
#include "tests/support/dir_snapshot.h"

namespace fs = std::filesystem;
using namespace focuser_sets;
using test_support::ReadFile;
using test_support::Snapshot;

namespace {

// The parent directory must exist already; if it does not, the stream fails to open and nothing is
// written or reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Joins number and name, as in "1 Guide scope", and keeps List's order, so one comparison covers
// numbering, naming and sorting.
std::vector<std::string> Names(const std::string& top) {
  std::vector<std::string> names;
  for (const FocuserSet& s : List(top)) names.push_back(std::to_string(s.number) + " " + s.name);
  return names;
}

// top_ is the settings directory under test and is not created here. base_ around it gives the
// tests a place for files that lie outside the settings and must survive.
class FocuserSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sets-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << std::strerror(errno);
    base_ = pattern;
    top_ = base_ + "/halvorin";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
  std::string top_;
};

TEST_F(FocuserSetsTest, AnExistingSingleSetIsFocuserZeroUntouched) {
  DriverSettings s;
  s.portIndex = 4;
  s.model = 1;
  ASSERT_TRUE(FileSettingsStore(top_).Save(s));
  ASSERT_TRUE(FileSettingsStore(top_).SaveBacklash({120, kApproachOutward}));
  std::string error;
  ASSERT_TRUE(SetPortLink(top_, 5, "/dev/ttyUSB0", &error)) << error;
  WriteFile(top_ + "/alpaca-uniqueid", "1b6e0c6e-0000-4000-8000-000000000001\n");
  // Taken after the last file is in place and before the first lookup, so any file that List,
  // FindByName or FindByNumber creates or alters shows up as a difference.
  const auto before = Snapshot(top_);

  const std::vector<FocuserSet> sets = List(top_);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].number, 0);
  EXPECT_EQ(sets[0].name, "Halvorin Focuser");
  EXPECT_EQ(sets[0].root, top_);
  // Lookup ignores case: the set is listed as "Halvorin Focuser".
  ASSERT_TRUE(FindByName(top_, "halvorin focuser"));
  EXPECT_EQ(FileSettingsStore(FindByNumber(top_, 0)->root).Load(), s);
  EXPECT_EQ(Snapshot(top_), before) << "looking the sets up must change nothing";

  // Adding a second focuser leaves the first one's files as they were.
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  auto after = Snapshot(top_);
  for (auto it = after.begin(); it != after.end();) {
    // rfind with position 0 matches only at the start, so this tests for the prefix "focusers".
    // Those entries are the new set and the counter; with them dropped, what remains must equal
    // the old snapshot. erase returns the following iterator, so the loop advances in both
    // branches.
    it = it->first.rfind("focusers", 0) == 0 ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
}

TEST_F(FocuserSetsTest, NoDirectoryYetIsOneFocuser) {
  // Focuser 0 is the settings directory itself and is listed even before that directory exists.
  EXPECT_EQ(Names(top_), std::vector<std::string>{"0 Halvorin Focuser"});
  EXPECT_FALSE(fs::exists(top_)) << "listing must not create the directory";
}

TEST_F(FocuserSetsTest, AddedSetsAreCompleteSettingsDirectories) {
  const Outcome a = Add(top_, "Guide scope");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.set.number, 1);
  EXPECT_EQ(a.set.root, top_ + "/focusers/1");
  EXPECT_EQ(ReadFile(a.set.root + "/Name"), "Guide scope");
  // The digit in a name has no bearing on the number: this one is named 3 and gets 2.
  const Outcome b = Add(top_, "Halvorin Focuser 3");
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.set.number, 2);
  EXPECT_EQ(Names(top_), (std::vector<std::string>{"0 Halvorin Focuser", "1 Guide scope",
                                                   "2 Halvorin Focuser 3"}));

  DriverSettings s;
  s.portIndex = 7;
  ASSERT_TRUE(FileSettingsStore(a.set.root).Save(s));
  EXPECT_EQ(FileSettingsStore(top_).Load().portIndex, 0) << "focuser 0 must not see focuser 1's";
  EXPECT_EQ(FileSettingsStore(b.set.root).Load().portIndex, 0);
  EXPECT_EQ(FindByName(top_, "GUIDE SCOPE")->number, 1);
  EXPECT_EQ(FindByNumber(top_, 2)->name, "Halvorin Focuser 3");
  EXPECT_FALSE(FindByNumber(top_, 3));
  // A name has to match in full; the beginning of "Guide scope" finds nothing.
  EXPECT_FALSE(FindByName(top_, "Guide"));
}

// Clients may hold on to a number, so a removed one leaves a gap. After "two" and "three" are gone
// the highest set present is 1, yet the next Add gives 4, which has to come from the counter file
// and not from the directories.
TEST_F(FocuserSetsTest, NumbersAreNeverReusedOrRenumbered) {
  ASSERT_TRUE(Add(top_, "one").ok);
  ASSERT_TRUE(Add(top_, "two").ok);
  ASSERT_TRUE(Add(top_, "three").ok);
  ASSERT_TRUE(Remove(top_, "two").ok);
  EXPECT_EQ(Names(top_), (std::vector<std::string>{"0 Halvorin Focuser", "1 one", "3 three"}));
  ASSERT_TRUE(Remove(top_, "three").ok);
  // The highest went: its number still is not handed out again.
  const Outcome four = Add(top_, "four");
  ASSERT_TRUE(four.ok);
  EXPECT_EQ(four.set.number, 4);
  // Without the counter file the highest present counts.
  fs::remove(top_ + "/focusers/next");
  EXPECT_EQ(Add(top_, "five").set.number, 5);
}

TEST_F(FocuserSetsTest, NamesAreCheckedWithClearErrors) {
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  // The length case is one character over the limit, and "\xff\xfe" is not valid UTF-8. For a name
  // already taken the message quotes the stored spelling, not the one typed. Focuser 0's default
  // name counts as taken although no Name file was written for it.
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {"", "a focuser's name cannot be empty"},
      {std::string(65, 'x'), "a focuser's name has at most 64 characters"},
      {"a/b", "a focuser's name cannot contain \"/\""},
      {"tab\there", "a focuser's name takes printable characters only"},
      {"new\nline", "a focuser's name takes printable characters only"},
      {"\xff\xfe", "a focuser's name takes printable characters only"},
      {" lead", "a focuser's name cannot begin or end with a space"},
      {"guide SCOPE", "there is already a focuser named \"Guide scope\""},
      {"halvorin focuser", "there is already a focuser named \"Halvorin Focuser\""},
  };
  for (const auto& c : cases) {
    const Outcome o = Add(top_, c.name);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  // The two are focuser 0 and "Guide scope".
  EXPECT_EQ(List(top_).size(), 2u) << "no failed add may leave a set behind";
  // 64 characters, some of them beyond ASCII, are fine.
  std::string longest;
  // The accented letter takes two bytes, so a round adds two characters in three bytes. 32 rounds
  // make 64 characters in 96 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 32; ++i) longest += "\xc3\xa9o";  // "éo"
  EXPECT_EQ(NameProblem(longest), "");
  EXPECT_TRUE(Add(top_, longest).ok);
}

TEST_F(FocuserSetsTest, RenameKeepsTheNumberAndTheSettings) {
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  DriverSettings s;
  s.portIndex = 3;
  ASSERT_TRUE(FileSettingsStore(top_ + "/focusers/1").Save(s));
  // The rows run in order and build on each other: set 1 goes from "Guide scope" to "Main" to
  // "main", and focuser 0 becomes "Imaging". "Main" to "main" passes only if a set is not compared
  // with its own name. "MAIN" then fails against set 1, and the failed rows must leave both names
  // as they are.
  const struct {
    std::string from, to;
    bool ok;
    std::string error;
  } cases[] = {
      {"guide scope", "Main", true, ""},
      {"Main", "main", true, ""},  // a change of case only
      {"Halvorin Focuser", "Imaging", true, ""},
      {"Imaging", "MAIN", false, "there is already a focuser named \"main\""},
      {"Nothing", "x", false, "there is no focuser named \"Nothing\""},
      {"main", "a/b", false, "a focuser's name cannot contain \"/\""},
  };
  for (const auto& c : cases) {
    const Outcome o = Rename(top_, c.from, c.to);
    EXPECT_EQ(o.ok, c.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(o.error, c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(Names(top_), (std::vector<std::string>{"0 Imaging", "1 main"}));
  // Focuser 0 keeps its name file directly in the settings directory, not below focusers.
  EXPECT_EQ(ReadFile(top_ + "/Name"), "Imaging");
  EXPECT_EQ(FileSettingsStore(FindByName(top_, "main")->root).Load(), s);
}

TEST_F(FocuserSetsTest, RemoveTakesTheWholeSetAndNothingElse) {
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  const std::string root = top_ + "/focusers/1";
  std::string error;
  ASSERT_TRUE(SetPortLink(root, 1, "/dev/ttyUSB1", &error)) << error;
  // A link inside the set that leads out of it: the link goes, not its target.
  const std::string outside = base_ + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/keep", "precious");
  fs::create_directory_symlink(outside, root + "/escape");
  ASSERT_TRUE(FileSettingsStore(root).Save(DriverSettings{}));

  // Order matters here too: the third row removes the set, so the fourth, which asks for the same
  // name, must no longer find it. Focuser 0 is refused because its directory holds all the other
  // sets.
  const struct {
    std::string name;
    bool ok;
    std::string error;
  } cases[] = {
      {"Halvorin Focuser", false,
       "the first focuser (\"Halvorin Focuser\") cannot be removed; it can be renamed"},
      {"nobody", false, "there is no focuser named \"nobody\""},
      {"GUIDE scope", true, ""},
      {"Guide scope", false, "there is no focuser named \"Guide scope\""},
  };
  for (const auto& c : cases) {
    const Outcome o = Remove(top_, c.name);
    EXPECT_EQ(o.ok, c.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(ReadFile(outside + "/keep"), "precious");
  EXPECT_EQ(Names(top_), std::vector<std::string>{"0 Halvorin Focuser"});
}

TEST_F(FocuserSetsTest, ALinkInPlaceOfASetIsNoSet) {
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  const std::string outside = base_ + "/outside";
  fs::create_directories(outside);
  WriteFile(outside + "/Name", "Elsewhere");
  // If the link were followed, the list would show "7 Elsewhere", and Remove would reach files
  // outside the settings directory.
  fs::create_directory_symlink(outside, top_ + "/focusers/7");
  EXPECT_EQ(Names(top_), (std::vector<std::string>{"0 Halvorin Focuser", "1 Guide scope"}));
  EXPECT_FALSE(Remove(top_, "Elsewhere").ok);
  // "Guide scope" has number 1, so counting real sets alone would give 2. The entry named 7 raises
  // the next number to 8 although it is not listed as a set.
  EXPECT_TRUE(fs::exists(outside + "/Name"));
  // Its number is taken all the same.
  EXPECT_EQ(Add(top_, "next one").set.number, 8);
}

TEST_F(FocuserSetsTest, AHandEditedOrLostNameStillListsTheSet) {
  ASSERT_TRUE(Add(top_, "Guide scope").ok);
  ASSERT_TRUE(Add(top_, "Third").ok);
  // Three ways to a usable name: the trailing newline of an edited file is dropped, a missing file
  // gives "Focuser 2" from the set's number, and an empty one gives focuser 0 its default name.
  WriteFile(top_ + "/focusers/1/Name", "Edited by hand\n");
  fs::remove(top_ + "/focusers/2/Name");
  fs::create_directories(top_);
  WriteFile(top_ + "/Name", "");
  EXPECT_EQ(Names(top_),
            (std::vector<std::string>{"0 Halvorin Focuser", "1 Edited by hand", "2 Focuser 2"}));
}

TEST_F(FocuserSetsTest, AddsAtOnceGetDistinctNumbersAndOneNameOnce) {
  // Each Add opens the lock anew, as another process would.
  std::vector<Outcome> outcomes(12);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([this, i, &outcomes] {
      // Threads 0 to 7 ask for different names and 8 to 11 all ask for "Same", so eight adds must
      // succeed and exactly one of the other four. i is captured by value because the loop goes on
      // changing it.
      outcomes[i] = Add(top_, i < 8 ? "scope " + std::to_string(i) : std::string("Same"));
    });
  }
  // The outcomes may be read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  std::set<int> numbers;
  int same = 0;
  for (const Outcome& o : outcomes) {
    if (o.ok) {
      numbers.insert(o.set.number);
      same += o.set.name == "Same";
    } else {
      EXPECT_EQ(o.error, "there is already a focuser named \"Same\"");
    }
  }
  // A set drops duplicates, so a number given twice would leave fewer than nine. With nine
  // distinct numbers and 9 as the highest, the three refused adds used up none. The list then
  // holds ten, focuser 0 included.
  EXPECT_EQ(same, 1);
  EXPECT_EQ(numbers.size(), 9u) << "a number handed out twice";
  EXPECT_EQ(*numbers.rbegin(), 9);
  EXPECT_EQ(List(top_).size(), 10u);
}

}  // namespace
