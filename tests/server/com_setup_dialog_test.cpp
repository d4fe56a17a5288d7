// The setup dialog of the registered DLL, opened by a client the way
// astronomy software does: SetupDialog through the virtual table and through
// IDispatch, on a single-threaded apartment, while a second thread finds the
// window, reads what it shows and presses its buttons. The settings live in
// the registry key that every reader shares; what is there before the test is
// put back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "settings/dialog/setup_dialog_ids.h"
#include "tests/dialog/dialog_driver_win32.h"
#include "tests/server/com_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSettingsKey = "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser";
constexpr const char* kValueNames[] = {"COM", "Probe", "Model", "Profile"};

constexpr int kPortList = IDC_PORT_LIST;
constexpr int kProbeAttached = IDC_PROBE_ATTACHED;
constexpr int kModelDovA = IDC_MODEL_DOVA;
constexpr int kModelRivA3 = IDC_MODEL_RIVA3;
constexpr int kProfileA = IDC_PROFILE_A;
constexpr int kProfileB = IDC_PROFILE_B;

// The slot of SetupDialog: IUnknown's three, IDispatch's four, then StepSize.
constexpr int kSetupDialogSlot = 8;
constexpr DISPID kSetupDialogDispid = 2;
constexpr DISPID kLinkDispid = 9;

using dialog_driver::Checked;
using dialog_driver::Click;
using dialog_driver::Enabled;
using dialog_driver::RequestScreenshot;

// The dialog's own desktop is taken before the apartment (and its hidden
// window) exists, since a thread that owns a window cannot change desktops.
HDESK testDesktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testDesktop = dialog_driver::UseOwnDesktop("halvorin-com-dialog-test"); }
};

const auto* const desktopEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Both bitnesses of the driver keep their settings in the 32-bit view.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// Everything the settings key holds, value by value: name to type and bytes.
struct KeyContents {
  bool exists = false;
  std::map<std::string, std::pair<DWORD, std::string>> values;
};

KeyContents ReadKey() {
  KeyContents contents;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ | kView, &key) != ERROR_SUCCESS) {
    return contents;
  }
  contents.exists = true;
  for (DWORD i = 0;; ++i) {
    char name[256] = {};
    DWORD nameLength = sizeof name;
    BYTE data[1024] = {};
    DWORD dataLength = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) !=
        ERROR_SUCCESS) {
      break;
    }
    contents.values[name] = {type, std::string(reinterpret_cast<char*>(data), dataLength)};
  }
  RegCloseKey(key);
  return contents;
}

// The four settings as the registry holds them, "-" for a missing or
// non-text value, so that a failure shows them side by side.
std::string StoredTexts() {
  const KeyContents contents = ReadKey();
  std::string out;
  for (const char* name : kValueNames) {
    const auto found = contents.values.find(name);
    out += out.empty() ? "" : ",";
    if (found == contents.values.end() || found->second.first != REG_SZ) {
      out += "-";
    } else {
      out += found->second.second.c_str();  // up to the terminating NUL
    }
  }
  return out;
}

void WriteTexts(const std::vector<std::string>& texts) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE | kView,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << "the settings key can be written";
  for (size_t i = 0; i < texts.size() && i < std::size(kValueNames); ++i) {
    RegSetValueExA(key, kValueNames[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(texts[i].c_str()),
                   static_cast<DWORD>(texts[i].size() + 1));
  }
  RegCloseKey(key);
}

// Puts the four settings back as they were, absent ones included.
class SettingsRestorer {
 public:
  SettingsRestorer() : before_(ReadKey()) {}
  ~SettingsRestorer() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE | kView, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    for (const char* name : kValueNames) {
      const auto found = before_.values.find(name);
      if (found == before_.values.end()) {
        RegDeleteValueA(key, name);
      } else {
        const std::string& data = found->second.second;
        RegSetValueExA(key, name, 0, found->second.first,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
      }
    }
    RegCloseKey(key);
    if (!before_.exists) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, kView, 0);
  }
  SettingsRestorer(const SettingsRestorer&) = delete;
  SettingsRestorer& operator=(const SettingsRestorer&) = delete;

 private:
  KeyContents before_;
};

std::string SelectedPort(HWND dlg) {
  const LRESULT index = SendDlgItemMessageA(dlg, kPortList, CB_GETCURSEL, 0, 0);
  char text[64] = {};
  if (index == CB_ERR || SendDlgItemMessageA(dlg, kPortList, CB_GETLBTEXT, index,
                                             reinterpret_cast<LPARAM>(text)) == CB_ERR) {
    return "<none>";
  }
  return text;
}

// What the dialog shows, in one line, so a failure names every control.
std::string Shown(HWND dlg) {
  std::string shown = SelectedPort(dlg);
  shown += Checked(dlg, kModelDovA) ? " DOV-A" : "";
  shown += Checked(dlg, kModelRivA3) ? " RIV-A3" : "";
  shown += Checked(dlg, kProbeAttached) ? " probe" : " no-probe";
  shown += Checked(dlg, kProfileA) ? " A" : "";
  shown += Checked(dlg, kProfileB) ? " B" : "";
  shown += Enabled(dlg, kProfileA) ? " A-enabled" : " A-disabled";
  shown += Enabled(dlg, kProfileB) ? " B-enabled" : " B-disabled";
  return shown;
}

// Runs `open` on this thread, which shows the dialog modally, while `drive`
// works it from a second one.
HRESULT RunDriven(const std::function<HRESULT()>& open, const std::function<void(HWND)>& drive) {
  return dialog_driver::RunDriven(testDesktop, open, drive);
}

class ComSetupDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "a fresh apartment";
    initialized_ = true;
    CLSID clsid = {};
    ASSERT_EQ(CLSIDFromProgID(L"Halvorin.Focuser", &clsid), S_OK) << "the ProgID is registered";
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser, focuser_.OutVoid());
    ASSERT_EQ(hr, S_OK) << "CoCreateInstance(\"Halvorin.Focuser\"): " << Hex(hr);
  }
  void TearDown() override {
    focuser_.Reset();
    if (initialized_) CoUninitialize();
  }

  // SetupDialog called by its slot in the virtual table, not by name.
  HRESULT SetupDialogBySlot() {
    using Method = HRESULT(STDMETHODCALLTYPE*)(IFocuser*);
    Method* table = *reinterpret_cast<Method**>(focuser_.Get());
    return table[kSetupDialogSlot](focuser_.Get());
  }

  HRESULT Invoke(DISPID id, WORD flags, VARIANT* result) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXCEPINFO exception = {};
    UINT argumentError = 0;
    return focuser_->Invoke(id, IID_NULL, 0x409, flags, &none, result, &exception, &argumentError);
  }

  // Link through the vtable and through IDispatch; "false" only if both say so.
  std::string LinkReads() {
    VARIANT_BOOL byTable = 1;
    const HRESULT tableResult = focuser_->get_Link(&byTable);
    VARIANT byName;
    VariantInit(&byName);
    const HRESULT nameResult = Invoke(kLinkDispid, DISPATCH_PROPERTYGET, &byName);
    if (tableResult != S_OK || nameResult != S_OK) {
      return "get_Link " + Hex(tableResult) + ", Invoke " + Hex(nameResult);
    }
    if (V_VT(&byName) != VT_BOOL) return "Invoke gave type " + std::to_string(V_VT(&byName));
    if (byTable != VARIANT_FALSE || V_BOOL(&byName) != VARIANT_FALSE) return "true";
    return "false";
  }

  bool initialized_ = false;
  ComRef<IFocuser> focuser_;
};

TEST_F(ComSetupDialog, OkSavesTheChoicesCancelKeepsTheStoreAndNoLinkIsMade) {
  SettingsRestorer restorer;
  WriteTexts({"4", "1", "0", "1"});
  ASSERT_EQ(StoredTexts(), "4,1,0,1") << "the settings the dialog starts from";
  ASSERT_EQ(LinkReads(), "false") << "a new object is not linked";
  const KeyContents before = ReadKey();

  // 1. Through the virtual table; the port and the model are changed and OK
  // pressed.
  HRESULT hr = RunDriven([&] { return SetupDialogBySlot(); },
                         [&](HWND dlg) {
                           EXPECT_EQ(Shown(dlg), "COM5 DOV-A probe B A-enabled B-enabled")
                               << "the stored COM 4, Model 0, Probe 1 and Profile 1";
                           std::this_thread::sleep_for(300ms);  // let the dialog paint
                           RequestScreenshot();
                           SendDlgItemMessageA(dlg, kPortList, CB_SETCURSEL, 11, 0);
                           Click(dlg, kModelRivA3);
                           EXPECT_EQ(Shown(dlg), "COM12 RIV-A3 probe B A-enabled B-enabled")
                               << "the changed port and model";
                           Click(dlg, IDOK);
                         });
  EXPECT_EQ(hr, S_OK) << "SetupDialog by vtable slot " << kSetupDialogSlot
                      << " after OK: " << Hex(hr);
  EXPECT_EQ(StoredTexts(), "11,1,1,1") << "OK saved COM12 and Dorir RIV-A3, the rest as shown";

  // 2. Through IDispatch, with the probe cleared in the store meanwhile: the
  // dialog reads the store afresh, and Cancel throws away every change.
  WriteTexts({"11", "0", "1", "1"});
  const std::string beforeCancel = StoredTexts();
  VARIANT result;
  VariantInit(&result);
  hr = RunDriven([&] { return Invoke(kSetupDialogDispid, DISPATCH_METHOD, &result); },
                 [&](HWND dlg) {
                   EXPECT_EQ(Shown(dlg), "COM12 RIV-A3 no-probe B A-disabled B-disabled")
                       << "the store as it is now, profile buttons disabled without a probe";
                   SendDlgItemMessageA(dlg, kPortList, CB_SETCURSEL, 2, 0);
                   Click(dlg, kModelDovA);
                   Click(dlg, kProbeAttached);
                   Click(dlg, kProfileA);
                   EXPECT_EQ(Shown(dlg), "COM3 DOV-A probe A A-enabled B-enabled")
                       << "every control changed before Cancel";
                   Click(dlg, IDCANCEL);
                 });
  EXPECT_EQ(hr, S_OK) << "SetupDialog by Invoke(DISPID 2, DISPATCH_METHOD) after Cancel: "
                      << Hex(hr);
  EXPECT_EQ(V_VT(&result), VT_EMPTY) << "a method without a result leaves it empty";
  EXPECT_EQ(StoredTexts(), beforeCancel) << "Cancel writes nothing";

  // 3. Neither call linked the object, and the key holds only what was
  // written: the same value names, types and other values as at the start.
  EXPECT_EQ(LinkReads(), "false") << "Link after both dialogs";
  KeyContents expected = before;
  expected.values["COM"] = {REG_SZ, std::string("11", 3)};
  expected.values["Probe"] = {REG_SZ, std::string("0", 2)};
  expected.values["Model"] = {REG_SZ, std::string("1", 2)};
  const KeyContents after = ReadKey();
  EXPECT_TRUE(after.exists);
  EXPECT_EQ(after.values.size(), expected.values.size()) << "no value added or removed";
  for (const auto& [name, value] : expected.values) {
    const auto found = after.values.find(name);
    ASSERT_NE(found, after.values.end()) << "value \"" << name << "\" is still there";
    EXPECT_EQ(found->second.first, value.first) << "type of \"" << name << "\"";
    EXPECT_EQ(found->second.second, value.second) << "data of \"" << name << "\"";
  }
}

}  // namespace
