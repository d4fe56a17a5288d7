// A compiled client of the registered DLL, in a single-threaded apartment:
// interfaces and identity, IDispatch through the type information, and the
// error object of a failed member. No focuser is attached.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/server/com_test_support.h"

namespace {

// Each test gets a new object from the registered class, while the apartment is entered once for
// the whole suite. The fixture's reference goes with the fixture, before the suite leaves the
// apartment.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  static void TearDownTestSuite() { CoUninitialize(); }

  void SetUp() override {
    const HRESULT hr = CoCreateInstance(CLSID_Focuser, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                                        focuser_.OutVoid());
    ASSERT_EQ(hr, S_OK) << "CoCreateInstance of the registered class: " << Hex(hr);
    // The error object belongs to the thread and outlives the call that set it, so one left by an
    // earlier test is dropped here.
    SetErrorInfo(0, nullptr);
  }

  // Invoke with positional arguments given in call order.
  HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               EXCEPINFO* exception) {
    // DISPPARAMS wants the arguments last first. The copies are shallow: a string in an argument
    // still belongs to the caller, who clears it once.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    // Automation expects the new value of a property put as a named argument with the identifier
    // DISPID_PROPERTYPUT. A put without arguments goes out with no name at all, which the refusal
    // test uses to get DISP_E_PARAMNOTFOUND.
    if (flags == DISPATCH_PROPERTYPUT && !reversed.empty()) {
      params.rgdispidNamedArgs = &put;
      params.cNamedArgs = 1;
    }
    UINT argumentError = 0;
    return focuser_->Invoke(id, IID_NULL, 0x409, flags, &params, result, exception, &argumentError);
  }

  ComRef<IFocuser> focuser_;
};

// Only the type tag and the matching member are set. That is enough for an argument, because the
// tag tells the reader which member is valid.
VARIANT Long(LONG value) {
  VARIANT v;
  V_VT(&v) = VT_I4;
  V_I4(&v) = value;
  return v;
}

VARIANT Bool(bool value) {
  VARIANT v;
  V_VT(&v) = VT_BOOL;
  // VARIANT_TRUE is -1 and not 1, so a C++ bool has to be translated, not copied.
  V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// The returned value owns a newly allocated string, so whoever builds one has to pass it to
// VariantClear after its last use.
VARIANT Text(const wchar_t* value) {
  VARIANT v;
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(value);
  return v;
}

// True when the thread holds an error object; takes it.
bool TakeErrorObject() {
  IErrorInfo* info = nullptr;
  // With no error object GetErrorInfo returns S_FALSE, which counts as success, so the result is
  // compared with S_OK itself. A successful call also takes the object off the thread.
  const bool held = GetErrorInfo(0, &info) == S_OK && info != nullptr;
  if (info != nullptr) info->Release();
  return held;
}

// Runs outside the fixture, so it enters and leaves the apartment itself.
TEST(ProgIds, BothNameTheClass) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (const wchar_t* progId : {L"Halvorin.Focuser", L"Halvorin.Focuser.1"}) {
    CLSID clsid = {};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Narrow(progId);
    EXPECT_EQ(GuidText(clsid), GuidText(CLSID_Focuser)) << Narrow(progId);
  }
  CoUninitialize();
}

TEST_F(ClientTest, OneIdentityAndASeparateErrorInfoPointer) {
  // Later counts are taken relative to this one, so the test does not depend on how many
  // references the fixture's creation left.
  const ULONG before = RefCount(focuser_.Get());
  ComRef<IUnknown> unknown;
  ComRef<IDispatch> dispatch;
  ASSERT_EQ(focuser_->QueryInterface(IID_IUnknown, unknown.OutVoid()), S_OK);
  ASSERT_EQ(focuser_->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
  // COM compares objects by their IUnknown pointer, so each query for it has to give the same
  // address, whichever interface it starts from.
  EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(focuser_.Get()));
  EXPECT_EQ(static_cast<IUnknown*>(dispatch.Get()), static_cast<IUnknown*>(focuser_.Get()));
  EXPECT_EQ(RefCount(focuser_.Get()), before + 2) << "each answer adds one reference";

  ComRef<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(focuser_->QueryInterface(IID_ISupportErrorInfo, errorInfo.OutVoid()), S_OK);
  EXPECT_NE(static_cast<void*>(errorInfo.Get()), static_cast<void*>(focuser_.Get()))
      << "a second interface pointer";
  ComRef<IUnknown> back;
  ASSERT_EQ(errorInfo->QueryInterface(IID_IUnknown, back.OutVoid()), S_OK);
  EXPECT_EQ(back.Get(), unknown.Get()) << "its IUnknown is the object's identity";
  // The four are unknown, dispatch, errorInfo and back. The last two came from or through the
  // second pointer, so a count of its own would leave this one at before + 2.
  EXPECT_EQ(RefCount(focuser_.Get()), before + 4) << "both pointers share one count";

  // Starts as a non-null value that is never dereferenced, so the null check below proves that the
  // failing query wrote to it.
  void* out = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
  EXPECT_EQ(focuser_->QueryInterface(IID_IStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
  EXPECT_EQ(errorInfo->QueryInterface(IID_IStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr) << "null written through the second pointer too";
  EXPECT_EQ(errorInfo->QueryInterface(IID_IFocuser, nullptr), E_POINTER);
  EXPECT_EQ(focuser_->QueryInterface(IID_IFocuser, nullptr), E_POINTER);

  // The "no" answer is S_FALSE, which SUCCEEDED accepts, so a client has to compare with S_OK.
  // Only the interface whose members set error objects answers yes here.
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IFocuser), S_OK);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
}

TEST_F(ClientTest, TypeInformation) {
  UINT count = 0;
  EXPECT_EQ(focuser_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(focuser_->GetTypeInfoCount(nullptr), E_POINTER);
  EXPECT_EQ(focuser_->GetTypeInfo(0, 0x409, nullptr), E_POINTER);

  ComRef<ITypeInfo> first, fifth;
  ASSERT_EQ(focuser_->GetTypeInfo(0, 0x409, first.Out()), S_OK);
  // Index 5 lies past the reported count of 1 and the locale is neutral, yet both are accepted and
  // lead to the same pointer.
  ASSERT_EQ(focuser_->GetTypeInfo(5, 0, fifth.Out()), S_OK);
  EXPECT_EQ(first.Get(), fifth.Get()) << "every index gives the same type information";
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(first->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(GuidText(attr->guid), GuidText(IID_IFocuser));
  // The attribute block belongs to the type information and has to be handed back to it, not
  // freed, while that object is still held.
  first->ReleaseTypeAttr(attr);

  ComRef<IFocuser> other;
  ASSERT_EQ(
      CoCreateInstance(CLSID_Focuser, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser, other.OutVoid()),
      S_OK);
  ComRef<ITypeInfo> ofOther;
  ASSERT_EQ(other->GetTypeInfo(0, 0x409, ofOther.Out()), S_OK);
  EXPECT_EQ(ofOther.Get(), first.Get()) << "loaded once for the process";
}

TEST_F(ClientTest, GetIDsOfNames) {
  // The expected identifiers pin the numbers that compiled and script clients depend on.
  // Mixed-case rows such as LINK giving 9 show that case does not matter.
  const struct {
    std::vector<const wchar_t*> names;
    HRESULT result;
    std::vector<DISPID> ids;  // -77: not written
  } cases[] = {
      {{L"StepSize"}, S_OK, {1}},
      {{L"Link"}, S_OK, {9}},
      {{L"TempComp"}, S_OK, {12}},
      {{L"Halt"}, S_OK, {16}},
      {{L"LINK"}, S_OK, {9}},
      {{L"position"}, S_OK, {6}},
      {{L"Move", L"Position"}, S_OK, {5, 6}},
      // Each name is a member name on its own, never a parameter of the one
      // before it (Move's parameter is called Position).
      {{L"move", L"position"}, S_OK, {5, 6}},
      {{L"move", L"Position"}, S_OK, {5, 6}},
      {{L"Position", L"link"}, S_OK, {6, 9}},
      // The type information marks the name it cannot resolve; the names
      // after it are left alone.
      {{L"Position", L"Nope"}, DISP_E_UNKNOWNNAME, {6, DISPID_UNKNOWN}},
      {{L"Nope", L"Position"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, -77}},
      {{L"pVal"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const wchar_t* n : c.names) what += Narrow(n) + " ";
    std::vector<LPOLESTR> names;
    // The interface takes non-const strings, so the cast only satisfies the signature.
    for (const wchar_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
    // DISPID_UNKNOWN is -1, so -77 tells "marked as unknown" from "never written". For Nope
    // followed by Position the array ends as -1, -77, while for Position followed by Nope it ends
    // as 6, -1.
    std::vector<DISPID> ids(names.size(), -77);
    EXPECT_EQ(focuser_->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                      0x409, ids.data()),
              c.result)
        << what;
    EXPECT_EQ(ids, c.ids) << what;
  }
}

TEST_F(ClientTest, GetIDsOfNamesWithoutItsArrays) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Position")};
  DISPID id = -77;
  EXPECT_EQ(focuser_->GetIDsOfNames(IID_NULL, nullptr, 1, 0x409, &id), E_POINTER) << "no names";
  EXPECT_EQ(id, -77) << "nothing written";
  EXPECT_EQ(focuser_->GetIDsOfNames(IID_NULL, names, 1, 0x409, nullptr), E_POINTER)
      << "nowhere to write";
  // With a count of zero, null for both arrays is no error, while either one missing for a count
  // of 1 gives E_POINTER.
  EXPECT_EQ(focuser_->GetIDsOfNames(IID_NULL, nullptr, 0, 0x409, nullptr), S_OK)
      << "no names asked for";
}

TEST_F(ClientTest, InvokeEveryMemberWithoutALink) {
  // Expected step size and travel come from the saved settings and the model table, so the test
  // holds for whichever model is configured.
  const DriverSettings settings = LoadSettings();
  const ModelInfo& model = ModelTable[settings.model];
  // The two Move rows fix the order of the checks: 700 gets as far as "Link fail", while -1 is
  // already refused as out of range although there is no link either.
  const struct {
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;
    HRESULT result;
    VARTYPE type;       // of the result, when it succeeds
    double value;       // the result's value
    const char* error;  // the exception's description, when it fails
  } cases[] = {
      {1, DISPATCH_PROPERTYGET, {}, S_OK, VT_R4, model.stepSize, nullptr},
      {3, DISPATCH_PROPERTYGET, {}, S_OK, VT_I4, static_cast<double>(model.maxStep), nullptr},
      {4, DISPATCH_PROPERTYGET, {}, S_OK, VT_BOOL, VARIANT_FALSE, nullptr},
      {5, DISPATCH_METHOD, {Long(700)}, DISP_E_EXCEPTION, VT_EMPTY, 0, "Link fail"},
      {5, DISPATCH_METHOD, {Long(-1)}, DISP_E_EXCEPTION, VT_EMPTY, 0, "Value out of range"},
      {6, DISPATCH_PROPERTYGET, {}, DISP_E_EXCEPTION, VT_EMPTY, 0, "Link fail"},
      {9, DISPATCH_PROPERTYGET, {}, S_OK, VT_BOOL, VARIANT_FALSE, nullptr},
      {9, DISPATCH_PROPERTYPUT, {Bool(false)}, S_OK, VT_EMPTY, 0, nullptr},
      {10, DISPATCH_PROPERTYGET, {}, S_OK, VT_BOOL, VARIANT_TRUE, nullptr},
      {11, DISPATCH_PROPERTYGET, {}, S_OK, VT_BOOL, VARIANT_FALSE, nullptr},
      {12, DISPATCH_PROPERTYGET, {}, S_OK, VT_BOOL, VARIANT_FALSE, nullptr},
      {12,
       DISPATCH_PROPERTYPUT,
       {Bool(true)},
       DISP_E_EXCEPTION,
       VT_EMPTY,
       0,
       "Temperature probe not attached"},
      {12, DISPATCH_PROPERTYPUT, {Bool(false)}, S_OK, VT_EMPTY, 0, nullptr},
      {13, DISPATCH_PROPERTYGET, {}, S_OK, VT_R4, 100.0, nullptr},
      {14, DISPATCH_PROPERTYGET, {}, S_OK, VT_I4, static_cast<double>(model.maxStep), nullptr},
      {15, DISPATCH_METHOD, {}, DISP_E_EXCEPTION, VT_EMPTY, 0, "Not Supported"},
      {16, DISPATCH_METHOD, {}, DISP_E_EXCEPTION, VT_EMPTY, 0, "Not Supported"},
  };
  for (const auto& c : cases) {
    const std::string what = "DISPID " + std::to_string(c.id) + " flags " + std::to_string(c.flags);
    VARIANT result;
    // Leaves the result as VT_EMPTY, which is what a successful put is expected to return and what
    // makes VariantClear harmless after a failure.
    VariantInit(&result);
    EXCEPINFO exception = {};
    const HRESULT hr = Call(c.id, c.flags, c.args, &result, &exception);
    EXPECT_EQ(hr, c.result) << what << ": " << Hex(hr);
    if (c.result == S_OK) {
      EXPECT_EQ(V_VT(&result), c.type) << what;
      // Stays 0 for VT_EMPTY, matching the table. A true VARIANT_BOOL arrives here as -1, which
      // equals VARIANT_TRUE in the expected column.
      double value = 0;
      if (V_VT(&result) == VT_R4) value = V_R4(&result);
      if (V_VT(&result) == VT_I4) value = V_I4(&result);
      if (V_VT(&result) == VT_BOOL) value = V_BOOL(&result);
      EXPECT_NEAR(value, c.value, 1e-6) << what;
    } else {
      EXPECT_EQ(Narrow(exception.bstrDescription), c.error) << what;
      EXPECT_EQ(Narrow(exception.bstrSource), "Halvorin.Focuser.1") << what;
      // Invoke itself returns DISP_E_EXCEPTION for a failing member, and scode carries the
      // member's own result, which here is the same code.
      EXPECT_EQ(exception.scode, DISP_E_EXCEPTION) << what;
    }
    // The strings belong to the caller after Invoke. SysFreeString accepts null, so the success
    // path needs no check.
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&result);
  }
}

TEST_F(ClientTest, InvokeAgreesWithTheVirtualTable) {
  // Neither VARIANT_TRUE nor VARIANT_FALSE, so a getter that wrote nothing could not agree with
  // Invoke below.
  VARIANT_BOOL link = 1;
  ASSERT_EQ(focuser_->get_Link(&link), S_OK);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(9, DISPATCH_PROPERTYGET, {}, &result, nullptr), S_OK);
  EXPECT_EQ(V_BOOL(&result), link) << "Link read both ways";

  LONG maxIncrement = 0;
  ASSERT_EQ(focuser_->get_MaxIncrement(&maxIncrement), S_OK);
  // The result is reused without clearing because the boolean in it owns no memory.
  ASSERT_EQ(Call(14, DISPATCH_PROPERTYGET, {}, &result, nullptr), S_OK);
  EXPECT_EQ(V_I4(&result), maxIncrement) << "MaxIncrement read both ways";

  EXPECT_EQ(focuser_->Stop(), focuser_->Halt()) << "Stop and Halt share one body";
}

TEST_F(ClientTest, CallsTheTypeInformationRefusesNeverReachTheObject) {
  // Each row breaks a different rule: an identifier with no member, a missing argument, a text
  // that converts to neither a number nor a boolean, and a put without its value.
  const struct {
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;
    HRESULT result;
    const char* what;
  } cases[] = {
      {7, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, "DISPID 7"},
      {8, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, "DISPID 8"},
      {5, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT, "Move without its target"},
      {5, DISPATCH_METHOD, {Text(L"abc")}, DISP_E_TYPEMISMATCH, "Move to a text"},
      {12, DISPATCH_PROPERTYPUT, {}, DISP_E_PARAMNOTFOUND, "TempComp written without a value"},
      {9, DISPATCH_PROPERTYPUT, {Text(L"abc")}, DISP_E_TYPEMISMATCH, "Link written with a text"},
  };
  for (const auto& c : cases) {
    SetErrorInfo(0, nullptr);
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception = {};
    const HRESULT hr = Call(c.id, c.flags, c.args, &result, &exception);
    EXPECT_EQ(hr, c.result) << c.what << ": " << Hex(hr);
    // An unlinked object's Move would leave a "Link fail" error object on the thread, so an empty
    // thread shows that the call stopped before the member.
    EXPECT_FALSE(TakeErrorObject()) << c.what << ": the member was called";
    EXPECT_EQ(exception.bstrDescription, nullptr) << c.what;
  }
  for (const auto& c : cases) {
    // The table is const, so each argument is copied first. The copy shares the string pointer,
    // and this one clear frees it after its last use.
    for (VARIANT arg : c.args) VariantClear(&arg);
  }
}

TEST_F(ClientTest, ErrorObjectOfAFailedMember) {
  LONG position = 4321;
  EXPECT_EQ(focuser_->get_Position(&position), DISP_E_EXCEPTION);
  EXPECT_EQ(position, 4321) << "a failed read leaves the out value untouched";

  ComRef<IErrorInfo> info;
  // Taking the object removes it from the thread, so this is read right after the failing call and
  // only once.
  ASSERT_EQ(GetErrorInfo(0, info.Out()), S_OK) << "the thread holds an error object";
  Bstr description, source;
  GUID guid = {};
  ASSERT_EQ(info->GetDescription(description.Out()), S_OK);
  ASSERT_EQ(info->GetSource(source.Out()), S_OK);
  ASSERT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(description.Text(), "Link fail");
  EXPECT_EQ(source.Text(), "Halvorin.Focuser.1");
  // The GUID names the interface whose member raised the error, so a client can tell which
  // interface the text belongs to.
  EXPECT_EQ(GuidText(guid), GuidText(IID_IFocuser));
}

}  // namespace
