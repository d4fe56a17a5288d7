/*
 * These tests run RegistrySettingsStore against the real registry, below a key in
 * HKEY_CURRENT_USER that the fixture clears before and deletes after each test. Helpers plant raw
 * values of chosen type and length, read raw values back, and swap the key's access list, so that
 * the store's text rules, written form and handling of refused access can be checked separately.
 * The last test stands outside the fixture and uses the driver's own key below HKEY_LOCAL_MACHINE.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <sstream>
#include <string>
#include <vector>

#include "settings/registry_store.h"
#include "settings/settings.h"

namespace {

// The order is COM, Probe, Model, Profile, the same as in the expected texts below.
std::string Show(const DriverSettings& s) {
  std::ostringstream out;
  out << "{" << s.portIndex << "," << s.probeAttached << "," << s.model << "," << s.profile << "}";
  return out.str();
}

struct RawValue {
  // The starting result means not found, so Get reports a key that cannot be opened in the same
  // way as a missing value.
  LONG result = ERROR_FILE_NOT_FOUND;
  DWORD type = 0;
  std::string bytes;
};

// Each test works on its own key below HKEY_CURRENT_USER, gone afterwards.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id keep tests and simultaneous runs on separate keys.
    subkey_ = std::string("Software\\HalvorinSettingsTest\\") + info->name() + "." +
              std::to_string(GetCurrentProcessId());
    // A run that ended early may have left a key under a reused process id; the result is ignored
    // since usually there is none.
    RegDeleteTreeA(HKEY_CURRENT_USER, subkey_.c_str());
  }
  void TearDown() override {
    // Some tests leave the key read-only or closed to everyone, and it could not be deleted in
    // that state. Full access is granted first; for an absent key this fails harmlessly.
    SetAccess("D:P(A;;KA;;;WD)");
    RegDeleteTreeA(HKEY_CURRENT_USER, subkey_.c_str());
  }

  RegistrySettingsStore Store() const { return RegistrySettingsStore(HKEY_CURRENT_USER, subkey_); }

  bool KeyExists() const {
    HKEY key;
    // Opening, unlike creating, leaves an absent key absent, so the check does not disturb what it
    // measures.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_QUERY_VALUE, &key) != 0)
      return false;
    RegCloseKey(key);
    return true;
  }

  void Put(const char* name, DWORD type, const std::string& bytes) {
    HKEY key;
    // A failed assertion here leaves only Put, not the test that called it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is passed exactly as given and no NUL is added, so a test can store text without a
    // terminator.
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS)
        << name;
    RegCloseKey(key);
  }
  void PutText(const char* name, const std::string& text) {
    // Taking one byte more than the text's size includes its terminating NUL, as REG_SZ data is
    // usually stored.
    Put(name, REG_SZ, std::string(text.c_str(), text.size() + 1));
  }

  RawValue Get(const char* name) const {
    RawValue v;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return v;
    char data[1024];
    // count goes in as the buffer's size and comes back as the number of bytes stored, including
    // any NUL.
    DWORD count = sizeof data;
    v.result = RegQueryValueExA(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(data), &count);
    if (v.result == ERROR_SUCCESS) v.bytes.assign(data, count);
    RegCloseKey(key);
    return v;
  }

  // Replaces the key's access list; the owner keeps the right to change it back.
  bool SetAccess(const char* sddl) {
    HKEY key;
    // Only WRITE_DAC is asked for, because Windows grants the owner that right even when the
    // access list allows nothing else.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, WRITE_DAC, &key) != 0) return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // If the conversion fails, the second call is skipped and sd stays null, which LocalFree
    // accepts.
    bool ok =
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr) &&
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
    LocalFree(sd);
    RegCloseKey(key);
    return ok;
  }

  LONG OpenForReadAndWrite() const {
    HKEY key;
    // Both rights are requested together, so a key that allows only reading refuses the whole
    // open. If the key is absent, this call creates it.
    const LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0,
                                   KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(key);
    return r;
  }

  std::string subkey_;
};

TEST_F(RegistryStoreTest, AbsentKeyReadsZerosAndIsCreated) {
  // This makes sure that the key found later was made by Load and not left over.
  ASSERT_FALSE(KeyExists());
  EXPECT_EQ(Show(Store().Load()), "{0,0,0,0}");
  EXPECT_TRUE(KeyExists()) << "Load creates the key";
  EXPECT_EQ(Get("COM").result, ERROR_FILE_NOT_FOUND) << "Load writes no values";
}

TEST_F(RegistryStoreTest, ReadsWhateverBytesAValueHoldsAsText) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    std::string expected;
  };
  const DWORD one = 1, seven = '7';
  // The type does not matter, only the bytes. The DWORD 1 is stored as 01 00 00 00, which starts
  // with no digit and reads as 0, while the DWORD 55 starts with the character '7' followed by a
  // NUL and reads as 7. The NUL counts towards the 256-byte limit: 254 zeros, a 4 and a NUL make
  // 256 bytes and read as 4, and one more zero gives 0.
  const std::vector<Case> cases = {
      {"COM", REG_SZ, std::string("40", 3), "{31,0,0,0}"},
      {"COM", REG_SZ, std::string("-3", 3), "{0,0,0,0}"},
      {"COM", REG_SZ, std::string("7", 2), "{7,0,0,0}"},
      {"COM", REG_SZ, std::string(" 12abc", 7), "{12,0,0,0}"},
      {"COM", REG_SZ, std::string("abc", 4), "{0,0,0,0}"},
      {"Model", REG_SZ, std::string("2", 2), "{0,0,1,0}"},
      {"Profile", REG_SZ, std::string("-1", 3), "{0,0,0,0}"},
      {"Probe", REG_SZ, std::string("5", 2), "{0,5,0,0}"},
      {"Probe", REG_SZ, std::string("-1", 3), "{0,-1,0,0}"},
      {"COM", REG_DWORD, std::string(reinterpret_cast<const char*>(&one), 4), "{0,0,0,0}"},
      {"COM", REG_DWORD, std::string(reinterpret_cast<const char*>(&seven), 4), "{7,0,0,0}"},
      {"COM", REG_SZ, "9", "{9,0,0,0}"},
      {"COM", REG_BINARY, "12", "{12,0,0,0}"},
      {"COM", REG_EXPAND_SZ, std::string("6", 2), "{6,0,0,0}"},
      {"COM", REG_MULTI_SZ, std::string("3\0004\0\0", 5), "{3,0,0,0}"},
      {"COM", REG_BINARY, std::string("3\0009", 3), "{3,0,0,0}"},
      {"COM", REG_BINARY, std::string(255, '0') + "8", "{8,0,0,0}"},
      {"COM", REG_BINARY, std::string(256, '0') + "8", "{0,0,0,0}"},
      {"COM", REG_SZ, std::string(254, '0') + "4" + '\0', "{4,0,0,0}"},
      {"COM", REG_SZ, std::string(255, '0') + "4" + '\0', "{0,0,0,0}"},
      {"Probe", REG_SZ, std::string("4294967296", 11), "{0,2147483647,0,0}"},
  };
  for (const Case& c : cases) {
    // The key is dropped so that the values of the previous case do not count in this one.
    RegDeleteTreeA(HKEY_CURRENT_USER, subkey_.c_str());
    Put(c.name, c.type, c.bytes);
    EXPECT_EQ(Show(Store().Load()), c.expected)
        << c.name << " of type " << c.type << " holding \"" << c.bytes.substr(0, 20) << "\" ("
        << c.bytes.size() << " bytes)";
  }
}

TEST_F(RegistryStoreTest, OverlongValueReadsZeroAndLeavesTheOthers) {
  // With its NUL this value has 301 bytes. Cut short it would be limited to 31, so 0 shows that it
  // was refused as a whole.
  PutText("COM", std::string(300, '5'));
  PutText("Probe", "1");
  PutText("Model", "1");
  PutText("Profile", "1");
  EXPECT_EQ(Show(Store().Load()), "{0,1,1,1}");
}

TEST_F(RegistryStoreTest, SaveWritesRegSzTextWithItsNulCounted) {
  // The empty name stands for the key's default value, planted here to prove later that Save
  // leaves it alone.
  PutText("", "Dorir DOV-A");
  RegistrySettingsStore store = Store();
  ASSERT_TRUE(store.Save(DriverSettings{2, 1, 1, 0}));
  // A count of 2 on a one-character literal takes in the literal's own NUL, giving the exact two
  // bytes expected in the registry.
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"COM", std::string("2", 2)},
      {"Probe", std::string("1", 2)},
      {"Model", std::string("1", 2)},
      {"Profile", std::string("0", 2)}};
  for (const auto& [name, bytes] : expected) {
    const RawValue v = Get(name);
    EXPECT_EQ(v.result, ERROR_SUCCESS) << name;
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ)) << name;
    EXPECT_EQ(v.bytes.size(), 2u) << name << ": the text and its NUL";
    EXPECT_EQ(v.bytes, bytes) << name;
  }
  EXPECT_EQ(Get("").bytes, std::string("Dorir DOV-A", 12)) << "the default value is untouched";
  EXPECT_EQ(Show(store.Load()), "{2,1,1,0}");
}

TEST_F(RegistryStoreTest, SaveStoresValuesUnlimitedAndLoadLimitsThem) {
  RegistrySettingsStore store = Store();
  // The port, model and profile are out of range but are stored as they are; Load then turns -1, 2
  // and 5 into 0, 1 and 1, and leaves the probe at -1.
  ASSERT_TRUE(store.Save(DriverSettings{-1, -1, 2, 5}));
  EXPECT_EQ(Get("COM").bytes, std::string("-1", 3));
  EXPECT_EQ(Get("Model").bytes, std::string("2", 2));
  EXPECT_EQ(Get("Profile").bytes, std::string("5", 2));
  EXPECT_EQ(Show(store.Load()), "{0,-1,1,1}");
}

TEST_F(RegistryStoreTest, ReadOnlyKeyStillLoadsAndSaveWritesNothing) {
  ASSERT_TRUE(Store().Save(DriverSettings{7, 1, 1, 1}));
  // The P flag shuts out entries inherited from the parent key, which might otherwise still grant
  // writing.
  ASSERT_TRUE(SetAccess("D:P(A;;KR;;;WD)")) << "Everyone may read only";
  // This confirms that the system refuses the combined access, without which the failed Save below
  // would prove nothing.
  ASSERT_EQ(OpenForReadAndWrite(), ERROR_ACCESS_DENIED)
      << "the key must refuse read and write access here";
  RegistrySettingsStore store = Store();
  EXPECT_EQ(Show(store.Load()), "{7,1,1,1}") << "values are read through a read-only open";
  EXPECT_FALSE(store.Save(DriverSettings{2, 0, 0, 0}));
  SetAccess("D:P(A;;KA;;;WD)");
  EXPECT_EQ(Get("COM").bytes, std::string("7", 2)) << "nothing written by the failed Save";
  EXPECT_EQ(Get("Probe").bytes, std::string("1", 2));
}

TEST_F(RegistryStoreTest, KeyThatCannotBeOpenedReadsZeros) {
  ASSERT_TRUE(Store().Save(DriverSettings{7, 1, 1, 1}));
  // A protected list with no entries grants nobody access, yet the owner can still replace it, and
  // TearDown depends on that.
  ASSERT_TRUE(SetAccess("D:P")) << "nobody may open the key";
  RegistrySettingsStore store = Store();
  EXPECT_EQ(Show(store.Load()), "{0,0,0,0}");
  EXPECT_FALSE(store.Save(DriverSettings{2, 0, 0, 0}));
}

TEST(DefaultRegistryStore, LivesBelowLocalMachine) {
  EXPECT_STREQ(kSettingsKeyPath, "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser");
  EXPECT_EQ(DefaultSettingsDirectory(), "") << "the registry holds the settings on Windows";
  // The result is ignored because the machine may already hold settings. If the key does not exist
  // yet, the process needs the right to create it below HKEY_LOCAL_MACHINE.
  LoadSettings();
  HKEY key;
  // This call opens without creating, so success proves that the key was already there.
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key),
      ERROR_SUCCESS)
      << "LoadSettings creates the driver's key, in the 32-bit view for both bitnesses";
  RegCloseKey(key);
}

}  // namespace
