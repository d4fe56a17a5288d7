// A compiled client in the multithreaded apartment. The class lives in
// single-threaded apartments, so COM creates the object in a host apartment
// and hands out a proxy built from the registered type library: calls through
// the interface and through IDispatch, and the failures of members, cross the
// apartment boundary. No focuser is attached.
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "tests/server/com_test_support.h"

namespace {

class MtaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  static void TearDownTestSuite() { CoUninitialize(); }

  void SetUp() override {
    const HRESULT hr = CoCreateInstance(CLSID_Focuser, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                                        focuser_.OutVoid());
    ASSERT_EQ(hr, S_OK) << "CoCreateInstance from the multithreaded apartment: " << Hex(hr);
  }

  ComRef<IFocuser> focuser_;
};

TEST_F(MtaClientTest, ThroughTheInterface) {
  const ModelInfo& model = ModelTable[LoadSettings().model];
  LONG maxStep = 0;
  EXPECT_EQ(focuser_->get_MaxStep(&maxStep), S_OK);
  EXPECT_EQ(maxStep, model.maxStep);
  float stepSize = 0;
  EXPECT_EQ(focuser_->get_StepSize(&stepSize), S_OK);
  EXPECT_FLOAT_EQ(stepSize, model.stepSize);
  VARIANT_BOOL absolute = VARIANT_FALSE;
  EXPECT_EQ(focuser_->get_Absolute(&absolute), S_OK);
  EXPECT_EQ(absolute, VARIANT_TRUE);
  EXPECT_EQ(focuser_->put_Link(VARIANT_FALSE), S_OK);

  // Wine's channel does not carry the thread's error object across
  // apartments (Windows does); the result does cross.
  LONG position = 4321;
  EXPECT_EQ(focuser_->get_Position(&position), DISP_E_EXCEPTION);
  EXPECT_EQ(focuser_->Halt(), DISP_E_EXCEPTION);
}

TEST_F(MtaClientTest, ThroughIDispatch) {
  ComRef<IDispatch> dispatch;
  ASSERT_EQ(focuser_->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
  const struct {
    const wchar_t* name;
    DISPID id;
  } names[] = {{L"MaxStep", 3}, {L"position", 6}, {L"Link", 9}, {L"Halt", 16}};
  for (const auto& n : names) {
    LPOLESTR name = const_cast<LPOLESTR>(n.name);
    DISPID id = -77;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id), S_OK) << Narrow(n.name);
    EXPECT_EQ(id, n.id) << Narrow(n.name);
  }

  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(
      dispatch->Invoke(3, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(V_VT(&result), VT_I4);
  EXPECT_EQ(V_I4(&result), ModelTable[LoadSettings().model].maxStep);

  EXCEPINFO exception = {};
  EXPECT_EQ(
      dispatch->Invoke(15, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, &exception, nullptr),
      DISP_E_EXCEPTION);
  EXPECT_EQ(Narrow(exception.bstrDescription), "Not Supported");
  EXPECT_EQ(Narrow(exception.bstrSource), "Halvorin.Focuser.1");
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);
}

}  // namespace
