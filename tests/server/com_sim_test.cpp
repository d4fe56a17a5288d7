// The registered DLL against the simulator on COM3: what reaches the line
// when a driver object is released, linked or not.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "tests/server/com_test_support.h"
#include "tests/wine/sim_control_win32.h"

namespace {

using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// The simulator's transcript once it reads `expected`, or as it stands after
// two seconds: the commands reach it through the line, the request through
// the control port, and either may come first.
std::string Transcript(const std::string& expected) {
  std::string transcript = SimControl("transcript");
  for (int wait = 0; wait < 40 && transcript != expected; ++wait) {
    Sleep(50);
    transcript = SimControl("transcript");
  }
  return transcript;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    saved_ = LoadSettings();
    DriverSettings settings = saved_;
    settings.portIndex = 2;  // COM3
    settings.probeAttached = 0;
    ASSERT_TRUE(SaveSettings(settings)) << "the settings key is writable";
    ASSERT_EQ(SimControl("reset"), "ok");
  }
  void TearDown() override {
    SaveSettings(saved_);
    CoUninitialize();
  }

  void NewFocuser(ComRef<IFocuser>* focuser) {
    const HRESULT hr = CoCreateInstance(CLSID_Focuser, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                                        focuser->OutVoid());
    ASSERT_EQ(hr, S_OK) << Hex(hr);
  }

  // Through IDispatch, as a script client links.
  HRESULT PutLink(IFocuser* focuser, bool on) {
    VARIANT value;
    V_VT(&value) = VT_BOOL;
    V_BOOL(&value) = on ? VARIANT_TRUE : VARIANT_FALSE;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &put, 1, 1};
    return focuser->Invoke(9, IID_NULL, 0x409, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                           nullptr);
  }

  // The DLL's own answer, from the copy COM loaded.
  HRESULT CanUnloadNow() {
    HMODULE module = GetModuleHandleW(L"HalvorinFocuser.dll");
    if (module == nullptr) return S_OK;
    auto canUnload = reinterpret_cast<CanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return canUnload();
  }

  DriverSettings saved_;
};

TEST_F(SimTest, ReleasingALinkedObjectHandsTheFocuserBack) {
  ComRef<IFocuser> focuser;
  NewFocuser(&focuser);
  ASSERT_EQ(PutLink(focuser.Get(), true), S_OK) << "Link written through Invoke";
  VARIANT_BOOL linked = VARIANT_FALSE;
  ASSERT_EQ(focuser->get_Link(&linked), S_OK);
  EXPECT_EQ(linked, VARIANT_TRUE) << "the write through Invoke ran put_Link";
  EXPECT_EQ(Transcript("FMMODE ok"), "FMMODE ok");
  EXPECT_NE(SimControl("state").find("mode=serial"), std::string::npos) << SimControl("state");

  ASSERT_EQ(SimControl("clear"), "ok");
  focuser.Reset();
  EXPECT_EQ(Transcript("FFMODE ok"), "FFMODE ok") << "the last Release unlinks";
  EXPECT_NE(SimControl("state").find("mode=manual"), std::string::npos) << SimControl("state");
  EXPECT_EQ(CanUnloadNow(), S_OK) << "the object gave its lock back";
}

TEST_F(SimTest, ReleasingAnUnlinkedObjectSendsNothing) {
  ComRef<IFocuser> focuser;
  NewFocuser(&focuser);
  ASSERT_EQ(PutLink(focuser.Get(), true), S_OK);
  ASSERT_EQ(PutLink(focuser.Get(), false), S_OK);
  EXPECT_EQ(Transcript("FMMODE FFMODE ok"), "FMMODE FFMODE ok");
  ASSERT_EQ(SimControl("clear"), "ok");
  focuser.Reset();
  Sleep(200);  // long enough for a stray command to arrive
  EXPECT_EQ(SimControl("transcript"), "ok") << "nothing on the line";
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

}  // namespace
