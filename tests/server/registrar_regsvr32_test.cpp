// HalvorinFocuser.dll registered and unregistered by regsvr32 under Wine, the
// way an installer does it; the registry is read back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server/registrar_wine_util.h"

namespace {

using namespace registrar_test;

constexpr char kLibKey[] = "TypeLib\\{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}";
// Version, locale and platform lead to the value that holds the library's file, so the check
// covers just the platform this DLL was built for.
const std::string kLibOwnKey = std::string(kLibKey) + "\\1.0\\409\\" + kLibPlatform;
constexpr char kLibHelpDirKey[] = "TypeLib\\{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}\\1.0\\HELPDIR";

// The build gives the DLL's path as a Unix path; Wine's drive Z: is "/".
std::string DllPath() {
  const char* unixPath = std::getenv("HALVORIN_DLL");
  // Unset and empty are treated alike; SetUp turns the empty result into a failed assertion before
  // regsvr32 is run.
  if (!unixPath || !*unixPath) return std::string();
  // "/build/x.dll" becomes "Z:\build\x.dll" once the loop has turned the slashes.
  std::string path = std::string("Z:") + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The quotes keep a path with spaces together as one argument. The tests take 0 as success.
long Regsvr32(const char* options) {
  return RunProcess(std::string("regsvr32.exe ") + options + " \"" + DllPath() + "\"");
}

class Regsvr32Test : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body. Clean runs before the test as well as after it,
  // since a run that was cut short may have left keys behind.
  void SetUp() override {
    ASSERT_FALSE(DllPath().empty()) << "HALVORIN_DLL names the DLL under test";
    ASSERT_NE(GetFileAttributesA(DllPath().c_str()), INVALID_FILE_ATTRIBUTES) << DllPath();
    Clean();
  }
  void TearDown() override { Clean(); }

  // Deletes from the registry of the current Wine prefix, so a registration of this driver made
  // there earlier is lost.
  static void Clean() {
    for (const char* key : {"Halvorin.Focuser.1", "Halvorin.Focuser", kClassKey, kLibKey}) {
      DeleteTree(HKEY_CLASSES_ROOT, key);
    }
    DeleteTree(HKEY_LOCAL_MACHINE, kSettingsKey);
  }
};

TEST_F(Regsvr32Test, RegistersTheClassAndTheTypeLibrary) {
  ASSERT_EQ(Regsvr32("/s"), 0) << "regsvr32 reports success";
  ExpectFocuserEntries(ShortPathOf(DllPath()));
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, kLibOwnKey, nullptr).text, DllPath())
      << "the type library is registered from the DLL itself";
  // The + 1 keeps the backslash: "Z:\build\x.dll" gives "Z:\build\".
  const std::string dir = DllPath().substr(0, DllPath().find_last_of('\\') + 1);
  EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, kLibHelpDirKey, nullptr).text, dir);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsKey))
      << "no display name, and no settings key, without the driver's settings";
}

TEST_F(Regsvr32Test, RegisteringTwiceRebuildsTheClassKey) {
  ASSERT_EQ(Regsvr32("/s"), 0);
  // A stray subkey tells a rebuilt class key from one merely written over: overwriting would leave
  // it in place.
  SetValue(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Foreign", "Owner", "other software");
  ASSERT_EQ(Regsvr32("/s"), 0);
  ExpectFocuserEntries(ShortPathOf(DllPath()));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\Foreign"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kLibOwnKey));
}

TEST_F(Regsvr32Test, UnregisterRemovesClassAndTypeLibrary) {
  ASSERT_EQ(Regsvr32("/s"), 0);
  ASSERT_EQ(Regsvr32("/u /s"), 0) << "unregistration reports success";
  ExpectFocuserEntriesGone();
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kLibKey))
      << "type library unregistered, under both locales";
}

TEST_F(Regsvr32Test, UnregisterWithNothingRegisteredSucceeds) {
  EXPECT_EQ(Regsvr32("/u /s"), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "Halvorin.Focuser.1"));
}

TEST_F(Regsvr32Test, DisplayNameOnceTheSettingsKeyExists) {
  ASSERT_EQ(Regsvr32("/s"), 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsKey));

  // As the driver's settings would have made it; "reg add" leaves an empty
  // default value, which registration replaces.
  ASSERT_EQ(
      RunProcess(std::string("reg.exe add \"HKLM\\") + kSettingsKey + "\" /v COM /d 3 /f /reg:32"),
      0);
  ASSERT_EQ(Regsvr32("/s"), 0);
  const StringValue name = ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr);
  EXPECT_EQ(name.text, "Dorir DOV-A");
  EXPECT_EQ(name.type, static_cast<DWORD>(REG_SZ));
  // 11 characters and the NUL make 12, so the stored size must include the terminator.
  EXPECT_EQ(name.bytes, 12u) << "the text and its NUL";

  ASSERT_EQ(Regsvr32("/u /s"), 0);
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, nullptr).text, "Dorir DOV-A")
      << "unregistration leaves the display name";
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, "COM").text, "3") << "and the settings";
}

}  // namespace
