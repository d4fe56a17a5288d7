// What an astronomy program finds once the installer has run: built as a
// 32-bit and as a 64-bit program, it creates the driver through both ProgIDs
// and checks that COM handed it the installed DLL of its own bitness, that
// the settings it sees are the one set both bitnesses share, that a session
// against the simulator works, and that the setup dialog shows those
// settings. tests/installer/installer-test runs one group at a time
// (--gtest_filter) in the prefix it installed into.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "focuser_idl.h"
#include "settings/dialog/setup_dialog_ids.h"
#include "tests/dialog/dialog_driver_win32.h"
#include "tests/server/com_test_support.h"
#include "tests/wine/sim_control_win32.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kProgIds[] = {L"Halvorin.Focuser", L"Halvorin.Focuser.1"};
constexpr bool kIs64Bit = sizeof(void*) == 8;
constexpr const char* kOwnDll = kIs64Bit ? "HalvorinFocuser64.dll" : "HalvorinFocuser.dll";
constexpr const char* kInstallFolder = "\\Common Files\\ASCOM\\Focuser\\";
constexpr const char* kSettingsKey = "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser";

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && Lower(text.substr(text.size() - end.size())) == Lower(end);
}

// The long path of the file that holds `code`, as the loader mapped it.
std::string ModuleOf(const void* code) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(code), &module)) {
    return "<no module>";
  }
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  char longPath[MAX_PATH] = {};
  return GetLongPathNameA(path, longPath, MAX_PATH) != 0 ? longPath : path;
}

// The settings as a 32-bit program's HKLM\Software shows them, from either
// bitness.
std::string StoredSetting(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return "<no key>";
  }
  char text[256] = {};
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  const LONG status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? text : "<none>";
}

class Apartment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "a fresh apartment";
    initialized_ = true;
  }
  void TearDown() override {
    focuser_.Reset();
    if (initialized_) CoUninitialize();
  }

  void Create(const wchar_t* progId) {
    CLSID clsid = {};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    ASSERT_EQ(hr, S_OK) << "CLSIDFromProgID(" << Narrow(progId) << "): " << Hex(hr);
    ASSERT_TRUE(IsEqualCLSID(clsid, CLSID_Focuser)) << Narrow(progId) << " names the class";
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser, focuser_.OutVoid());
    ASSERT_EQ(hr, S_OK) << "CoCreateInstance(" << Narrow(progId) << "): " << Hex(hr);
  }

  // A property read by name, as a script host does: through the type
  // library of this bitness.
  HRESULT GetByName(const wchar_t* name, VARIANT* result) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = focuser_->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id);
    if (hr != S_OK) return hr;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VariantInit(result);
    return focuser_->Invoke(id, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, result, nullptr,
                            nullptr);
  }

  bool initialized_ = false;
  ComRef<IFocuser> focuser_;
};

// The setup dialog comes first: its desktop must be taken before this thread
// owns any window, the apartment's included.
HDESK dialogDesktop = nullptr;

class Dialog : public Apartment {
 protected:
  static void SetUpTestSuite() {
    dialogDesktop = dialog_driver::UseOwnDesktop("halvorin-installed");
  }
};

TEST_F(Dialog, ShowsTheSharedSettingsAndCancelKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(Create(L"Halvorin.Focuser"));
  const std::string before = StoredSetting("COM") + "," + StoredSetting("Probe") + "," +
                             StoredSetting("Model") + "," + StoredSetting("Profile");
  ASSERT_EQ(before, "2,1,1,1") << "the settings the test script stored in the shared key";
  const HRESULT hr = dialog_driver::RunDriven(
      dialogDesktop, [&] { return focuser_->SetupDialog(); },
      [&](HWND dlg) {
        char port[64] = {};
        const LRESULT index = SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETCURSEL, 0, 0);
        SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETLBTEXT, index,
                            reinterpret_cast<LPARAM>(port));
        EXPECT_STREQ(port, "COM3");
        EXPECT_TRUE(dialog_driver::Checked(dlg, IDC_PROBE_ATTACHED));
        EXPECT_TRUE(dialog_driver::Checked(dlg, IDC_MODEL_RIVA3));
        EXPECT_TRUE(dialog_driver::Checked(dlg, IDC_PROFILE_B));
        std::this_thread::sleep_for(300ms);  // let the dialog paint
        dialog_driver::RequestScreenshot();
        dialog_driver::Click(dlg, IDC_MODEL_DOVA);
        dialog_driver::Click(dlg, IDCANCEL);
      });
  EXPECT_EQ(hr, S_OK) << Hex(hr);
  EXPECT_EQ(StoredSetting("Model"), "1") << "Cancel wrote nothing";
}

class Registration : public Apartment, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(Registration, CreatesTheInstalledDllOfThisBitness) {
  ASSERT_NO_FATAL_FAILURE(Create(GetParam()));
  const std::string module = ModuleOf(*reinterpret_cast<void* const*>(focuser_.Get()));
  EXPECT_TRUE(EndsWith(module, std::string(kInstallFolder) + kOwnDll)) << module;

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_Focuser, &progId), S_OK);
  EXPECT_EQ(Narrow(progId), "Halvorin.Focuser.1");
  CoTaskMemFree(progId);

  VARIANT absolute;
  const HRESULT hr = GetByName(L"Absolute", &absolute);
  ASSERT_EQ(hr, S_OK) << "Absolute by name: " << Hex(hr);
  EXPECT_EQ(V_VT(&absolute), VT_BOOL);
  EXPECT_EQ(V_BOOL(&absolute), VARIANT_TRUE);
}

INSTANTIATE_TEST_SUITE_P(BothProgIds, Registration, ::testing::ValuesIn(kProgIds));

// The model stored by the test script (HALVORIN_EXPECT_MODEL) decides the
// limits, whichever bitness reads it.
class Settings : public Apartment {};

TEST_F(Settings, TheModelIsThatOfTheSharedKey) {
  const char* model = std::getenv("HALVORIN_EXPECT_MODEL");
  ASSERT_NE(model, nullptr) << "HALVORIN_EXPECT_MODEL names the stored model";
  const bool riv = std::string(model) == "1";
  ASSERT_NO_FATAL_FAILURE(Create(L"Halvorin.Focuser"));
  LONG maxStep = 0;
  ASSERT_EQ(focuser_->get_MaxStep(&maxStep), S_OK);
  EXPECT_EQ(maxStep, riv ? 10000 : 7000);
  float stepSize = 0;
  ASSERT_EQ(focuser_->get_StepSize(&stepSize), S_OK);
  EXPECT_FLOAT_EQ(stepSize, riv ? 2.54f : 2.032f);
  VARIANT byName;
  ASSERT_EQ(GetByName(L"MaxIncrement", &byName), S_OK);
  EXPECT_EQ(V_VT(&byName), VT_I4);
  EXPECT_EQ(V_I4(&byName), riv ? 10000 : 7000);
}

// A night's work against the simulator on COM3 (the script stores COM3 and a
// probe): link, a move followed to its end, compensation on and off, unlink;
// what reached the line is read back from the simulator.
class Session : public Apartment, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(Session, LinkMoveCompensationUnlink) {
  ASSERT_EQ(SimControl("reset"), "ok");
  ASSERT_NO_FATAL_FAILURE(Create(GetParam()));
  ASSERT_EQ(SimControl("clear"), "ok");

  HRESULT hr = focuser_->put_Link(VARIANT_TRUE);
  ASSERT_EQ(hr, S_OK) << "Link = true: " << Hex(hr);
  LONG position = 0;
  ASSERT_EQ(focuser_->get_Position(&position), S_OK);
  EXPECT_EQ(position, 3500) << "the simulator's start";
  ASSERT_EQ(focuser_->Move(700), S_OK);
  VARIANT_BOOL moving = VARIANT_TRUE;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (moving != VARIANT_FALSE && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(focuser_->get_IsMoving(&moving), S_OK);
  }
  EXPECT_EQ(moving, VARIANT_FALSE) << "the move ended within 10 s";
  ASSERT_EQ(focuser_->get_Position(&position), S_OK);
  EXPECT_EQ(position, 700);

  float temperature = 0;
  ASSERT_EQ(focuser_->get_Temperature(&temperature), S_OK);
  EXPECT_NEAR(temperature, 12.0f, 1.0f) << "the simulator's probe";
  hr = focuser_->put_TempComp(VARIANT_TRUE);
  EXPECT_EQ(hr, S_OK) << "TempComp = true: " << Hex(hr);
  hr = focuser_->put_TempComp(VARIANT_FALSE);
  EXPECT_EQ(hr, S_OK) << "TempComp = false: " << Hex(hr);
  ASSERT_EQ(focuser_->put_Link(VARIANT_FALSE), S_OK);

  // The commands reach the simulator through the line, the request through
  // the control port: either may come first.
  const std::string expected = "FMMODE FPOSRO FPOSRO FI2800 FPOSRO FTMPRO FAMODE FMMODE FFMODE ok";
  std::string transcript = SimControl("transcript");
  for (int wait = 0; wait < 40 && transcript != expected; ++wait) {
    Sleep(50);
    transcript = SimControl("transcript");
  }
  EXPECT_EQ(transcript, expected) << "link, position, move, temperature, profile A, manual, unlink";
}

INSTANTIATE_TEST_SUITE_P(BothProgIds, Session, ::testing::ValuesIn(kProgIds));

}  // namespace
