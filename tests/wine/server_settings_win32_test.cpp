// The network server's settings on Windows, under Wine: focuser 0 is the COM
// driver's own key and values, everything the server adds lives in subkeys
// the driver never opens, further focusers keep their numbers, and a COM port
// another program holds is reported as such.
#include <windows.h>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "alpaca/run_server_platform.h"
#include "alpaca/unique_id.h"
#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "device/serial_win32.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"
#include "settings/port_map.h"
#include "settings/registry_store.h"
#include "settings/registry_tree.h"

namespace {

// A key of this test's own below HKEY_LOCAL_MACHINE, removed afterwards.
class ServerSettings : public ::testing::Test {
 protected:
  // The key's name joins the running test's name and the process id, so tests of this fixture, and
  // runs going on side by side, do not share a key.
  void SetUp() override {
    root_ = "Software\\HalvorinTest\\" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(GetCurrentProcessId());
    // Clears what an aborted run with the same name and process id may have left; a leftover value
    // would upset the comparisons with defaults and with exact sets of names.
    registry_tree::RemoveTree(root_);
  }
  void TearDown() override { EXPECT_TRUE(registry_tree::RemoveTree(root_)); }

  // The value names of `key`, in the view the driver uses.
  static std::set<std::string> ValueNames(const std::string& key) {
    std::set<std::string> names;
    HKEY h = nullptr;
    // A key that cannot be opened gives the same empty set as a key without values, so a
    // comparison with expected names fails in both cases.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | kSettingsView, &h) !=
        ERROR_SUCCESS) {
      return names;
    }
    for (DWORD i = 0;; ++i) {
      char name[256];
      // RegEnumValueA reads the buffer size from `length` and overwrites it with the length of the
      // name, so it has to be set again for each value.
      DWORD length = sizeof name;
      if (RegEnumValueA(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      names.insert(std::string(name, length));
    }
    RegCloseKey(h);
    return names;
  }

  std::string root_;
};

TEST_F(ServerSettings, FocuserZeroIsTheDriversKeyAndTheServersValuesStayOutOfIt) {
  std::string error;
  EXPECT_EQ(alpaca::SettingsRoot("", &error), kSettingsKeyPath) << "the default is the driver's";
  // The hive prefix and the closing backslash are taken off, which leaves a path relative to
  // HKEY_LOCAL_MACHINE.
  EXPECT_EQ(alpaca::SettingsRoot("HKEY_LOCAL_MACHINE\\Software\\X\\", &error), "Software\\X");
  // A hive with no key after it is refused with an empty result and an error text; it does not
  // fall back to the default key.
  EXPECT_EQ(alpaca::SettingsRoot("HKLM\\", &error), "");
  EXPECT_FALSE(error.empty());

  FileSettingsStore server(root_);
  RegistrySettingsStore driver(HKEY_LOCAL_MACHINE, root_);
  // Either way round, each sees what the other saved.
  const DriverSettings a{4, 1, 1, 1};
  ASSERT_TRUE(server.Save(a));
  EXPECT_EQ(driver.Load(), a);
  // Differs from `a` in three of the four fields, so a Load that still returned the earlier save
  // would show.
  const DriverSettings b{7, 0, 0, 1};
  ASSERT_TRUE(driver.Save(b));
  EXPECT_EQ(server.Load(), b);

  ASSERT_TRUE(server.SaveBacklash({120, kApproachOutward}));
  EXPECT_EQ(server.LoadBacklash(), (BacklashSettings{120, kApproachOutward}));
  // Save accepts both values although neither can be used: on loading, 5000 comes back as
  // kBacklashMax and 7 as kApproachOutward.
  ASSERT_TRUE(server.SaveBacklash({5000, 7}));
  EXPECT_EQ(server.LoadBacklash(), (BacklashSettings{kBacklashMax, kApproachOutward}))
      << "limited as read";
  // The id has to be made before the value names are listed, because UniqueID is one of the three
  // expected in the server's subkey.
  std::string id = alpaca::LoadOrCreateUniqueId(root_, &error);
  ASSERT_TRUE(alpaca::IsUuid(id)) << error;
  EXPECT_EQ(alpaca::LoadOrCreateUniqueId(root_, &error), id) << "made once and kept";

  EXPECT_EQ(ValueNames(root_), (std::set<std::string>{"COM", "Probe", "Model", "Profile"}))
      << "the driver's key holds its four values only";
  EXPECT_EQ(ValueNames(registry_tree::ServerKeyOf(root_)),
            (std::set<std::string>{"Backlash", "Approach", "UniqueID"}));
  EXPECT_EQ(registry_tree::ReadText(registry_tree::ServerKeyOf(root_), "UniqueID", 64), id);
}

TEST_F(ServerSettings, FurtherFocusersAreSubkeysWhoseNumbersAreNeverReused) {
  // A root nothing has been written to still lists one focuser, whose root is the given key
  // itself.
  ASSERT_EQ(focuser_sets::List(root_).size(), 1u);
  EXPECT_EQ(focuser_sets::List(root_)[0].name, focuser_sets::kFirstName);
  EXPECT_EQ(focuser_sets::List(root_)[0].root, root_);

  // The bytes c3 a9 are an accented e in UTF-8, so the name also tests text beyond ASCII.
  const focuser_sets::Outcome guide = focuser_sets::Add(root_, "Guide \xc3\xa9");
  ASSERT_TRUE(guide.ok) << guide.error;
  EXPECT_EQ(guide.set.number, 1);
  EXPECT_EQ(guide.set.root, root_ + "\\Focusers\\1");
  // Only the G differs in case, so this is the same name and is refused. The refusal uses up no
  // number: Spare, added next, gets 2.
  EXPECT_FALSE(focuser_sets::Add(root_, "guide \xc3\xa9").ok) << "names differ in more than case";
  ASSERT_TRUE(focuser_sets::Add(root_, "Spare").ok);

  // Each keeps settings of its own.
  ASSERT_TRUE(FileSettingsStore(guide.set.root).Save({2, 0, 1, 0}));
  EXPECT_EQ(FileSettingsStore(guide.set.root).Load(), (DriverSettings{2, 0, 1, 0}));
  // Focuser 0 has saved nothing yet, so a save for focuser 1 that landed in the root key would
  // show here.
  EXPECT_EQ(FileSettingsStore(root_).Load(), DriverSettings{});

  ASSERT_TRUE(focuser_sets::Rename(root_, "GUIDE \xc3\xa9", "Guide scope").ok);
  ASSERT_TRUE(focuser_sets::Rename(root_, focuser_sets::kFirstName, "Main").ok);
  EXPECT_EQ(focuser_sets::FindByNumber(root_, 0)->name, "Main");
  EXPECT_EQ(focuser_sets::FindByNumber(root_, 1)->name, "Guide scope") << "UTF-8 kept";

  EXPECT_FALSE(focuser_sets::Remove(root_, "Main").ok) << "focuser 0 stays";
  ASSERT_TRUE(focuser_sets::Remove(root_, "Spare").ok);
  EXPECT_FALSE(registry_tree::KeyExists(root_ + "\\Focusers\\2")) << "its settings go with it";
  // Numbers 1 and 2 went to Guide and Spare. Spare is gone, yet the new focuser gets 3, so a
  // number once used for one focuser does not come to mean another.
  const focuser_sets::Outcome next = focuser_sets::Add(root_, "Third");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.set.number, 3) << "2 stays given out";
  ASSERT_EQ(focuser_sets::List(root_).size(), 3u);
  // Index 2 holds focuser number 3: after a removal, a place in the list is no longer the
  // focuser's number.
  EXPECT_EQ(focuser_sets::List(root_)[2].name, "Third");
}

// Opens fail with a Win32 error, as CreateFile leaves it.
class RefusedChannel final : public SerialChannel {
 public:
  explicit RefusedChannel(DWORD error) : error_(error) {}
  bool Open(const char*, uint32_t, int) override {
    // Open can only return false, so the thread's last error is the one trace of why it failed.
    SetLastError(error_);
    return false;
  }
  void Close() override {}
  bool Write(const void*, uint32_t) override { return false; }
  bool Read(void*, uint32_t) override { return false; }
  void Purge() override {}

 private:
  DWORD error_;
};

// Windows refuses a second open of a COM port (access denied, or a sharing
// violation from some drivers); Wine lets it succeed, so the rule is shown
// here on the error the platform gives.
TEST_F(ServerSettings, APortAnotherProgramHoldsIsSaidToBeInUse) {
  struct Case {
    DWORD error;
    bool inUse;
  };
  const Case cases[] = {{ERROR_ACCESS_DENIED, true},
                        {ERROR_SHARING_VIOLATION, true},
                        {ERROR_FILE_NOT_FOUND, false},
                        {ERROR_GEN_FAILURE, false}};
  for (const Case& c : cases) {
    // The text is empty unless the error means that the port is held, and it names the port
    // without its device prefix, as COM3.
    const std::string text = device::PortOpenProblem("\\\\.\\COM3", c.error);
    // rfind from position 0 can match only at the start, so this is a prefix test; comparing it
    // with inUse checks the wording's absence as well as its presence.
    EXPECT_EQ(text.rfind("COM3 is in use by another program", 0) == 0, c.inUse)
        << c.error << ": " << text;
    EXPECT_EQ(text.empty(), !c.inUse) << c.error;
  }

  FileSettingsStore store(root_);
  // Port index 2 is COM3, the name the messages below must carry.
  ASSERT_TRUE(store.Save({2, 0, 0, 0}));
  for (const Case& c : cases) {
    device::Options o;
    o.settings = &store;
    o.settingsRoot = root_;
    o.channels = device::NotingOpenFailures(
        [error = c.error] { return std::unique_ptr<SerialChannel>(new RefusedChannel(error)); });
    device::FocuserDevice focuser(o);
    // The second attempt on the same object must fail with the same kind of message, so nothing
    // left by the first may change the outcome.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const device::Result r = focuser.Connect();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message.rfind("COM3 is in use by another program", 0) == 0, c.inUse)
          << c.error << ": " << r.message;
      if (!c.inUse) {
        EXPECT_EQ(r.message, "Could not open port //./COM3") << "the driver's own message";
      }
      EXPECT_EQ(focuser.Status(), device::LinkStatus::kDisconnected);
      EXPECT_EQ(focuser.LastConnectError(), r.message);
    }
    EXPECT_EQ(focuser.Settings().portIndex, 2) << "nothing else is touched";
  }
}

// Windows keeps no port map: choosing a serial device chooses the COM port.
TEST_F(ServerSettings, ChoosingASerialDeviceSetsTheComSetting) {
  FileSettingsStore store(root_);
  // The three values besides the port are saved with known contents, so the later comparisons show
  // whether choosing a port touches them.
  ASSERT_TRUE(store.Save({2, 1, 1, 0}));
  device::Options o;
  o.settings = &store;
  o.settingsRoot = root_;
  device::FocuserDevice focuser(o);
  EXPECT_EQ(focuser.SerialDevice(), "//./COM3");
  struct Case {
    const char* path;
    device::ErrorCode code;
  };
  const Case refused[] = {{"COM3", device::ErrorCode::kInvalidValue},
                          {"//./COM31", device::ErrorCode::kInvalidValue},  // absent
                          {"//./COM0", device::ErrorCode::kInvalidValue},
                          {"//./LPT1", device::ErrorCode::kInvalidValue},
                          {"/dev/ttyS0", device::ErrorCode::kInvalidValue}};
  // A refused path must leave the saved settings alone, which the comparison after the loop
  // checks.
  for (const Case& c : refused) {
    EXPECT_EQ(focuser.SetSerialDevice(c.path).code, c.code) << c.path;
  }
  EXPECT_EQ(store.Load(), (DriverSettings{2, 1, 1, 0})) << "nothing changed";
  std::string error;
  // Link numbers count from 1, so 3 is the configured port of index 2. The path com7, in lower
  // case, stores index 6, and the device object made earlier reports the change at once.
  ASSERT_TRUE(SetPortLink(root_, 3, "\\\\.\\com7", &error)) << error;
  EXPECT_EQ(store.Load(), (DriverSettings{6, 1, 1, 0})) << "only the port";
  EXPECT_EQ(focuser.SerialDevice(), "//./COM7");
  // COM33 lies beyond COM32, the highest port the settings can name.
  EXPECT_FALSE(SetPortLink(root_, 7, "COM33", &error));
}

TEST(PortPresence, APortWithNoDeviceIsAbsent) {
  // The number passed here counts from 1, unlike the port index in the settings.
  EXPECT_EQ(device::PortPath("", 7), "\\\\.\\COM7");
  EXPECT_EQ(device::PortIdentity("", 31), 0u) << "no COM31 in the prefix";
  EXPECT_EQ(device::PathIdentity(""), 0u);
}

}  // namespace
