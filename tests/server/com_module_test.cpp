// The DLL's exports, class object and object lifetime, with the DLL loaded by
// hand so that every test starts from a fresh module and ends by unloading it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/server/com_test_support.h"

namespace {

using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterServerFunction = HRESULT(STDAPICALLTYPE*)();

// Gives null when the DLL has no export of that name, which Load checks once for all three. F has
// to match the export's real signature and calling convention, since the casts hide any mismatch.
template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A recognisable non-null value for out parameters, so that a null found afterwards must have been
// written by the call. It is never dereferenced.
void* const kSentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

// A controlling object for aggregation: answers IUnknown itself and hands
// IFocuser and IDispatch to the inner object.
class TestOuter final : public IUnknown {
 public:
  // Interfaces other than the three named here are refused, ISupportErrorInfo among them.
  // AggregatedObject relies on that to see the contained object answer for itself.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (inner != nullptr && (IsEqualIID(riid, IID_IFocuser) || IsEqualIID(riid, IID_IDispatch))) {
      // Goes to the inner object's own unknown, whose answer adds its reference to this outer
      // object, so no AddRef is needed here.
      return inner->QueryInterface(riid, out);
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  // Reaching zero destroys nothing, because the object lives on the test's stack. The plain
  // counter is enough for use on one thread.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

  LONG refs = 1;  // the test's own, on the stack
  // Borrowed, not counted. The test sets it after creating the inner object and clears it before
  // releasing that object.
  IUnknown* inner = nullptr;
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    Load();
  }
  void TearDown() override {
    // The module has to go while the apartment is still open, and a test's own references end with
    // its body, before this runs.
    Unload();
    CoUninitialize();
  }

  void Load() {
    module_ = LoadLibraryW(DllPath().c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibrary of the DLL";
    // The addresses hold only for this load of the module, so each Load looks them up again.
    canUnloadNow_ = Export<CanUnloadNowFunction>(module_, "DllCanUnloadNow");
    getClassObject_ = Export<GetClassObjectFunction>(module_, "DllGetClassObject");
    registerServer_ = Export<RegisterServerFunction>(module_, "DllRegisterServer");
    ASSERT_TRUE(canUnloadNow_ && getClassObject_ && registerServer_);
  }

  // Every reference a test took must be gone by now: the module unloads.
  void Unload() {
    // Makes a second call harmless, for a test that has already unloaded the module or whose load
    // failed.
    if (module_ == nullptr) return;
    FreeLibrary(module_);
    module_ = nullptr;
    EXPECT_EQ(GetModuleHandleW(L"HalvorinFocuser.dll"), nullptr) << "nothing else holds the DLL";
  }

  // Gives the module's global state a fresh start. References into the module must be gone first,
  // since the code behind them disappears.
  void Reload() {
    Unload();
    Load();
  }

  HRESULT CanUnloadNow() { return canUnloadNow_(); }

  // Asks the loaded module directly, without the registry lookup of CoCreateInstance. A fatal
  // assertion in here ends only this helper, so a caller that must stop wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Factory(ComRef<IClassFactory>* factory) {
    const HRESULT hr = getClassObject_(CLSID_Focuser, IID_IClassFactory, factory->OutVoid());
    ASSERT_EQ(hr, S_OK) << "DllGetClassObject for Focuser: " << Hex(hr);
  }

  void NewFocuser(ComRef<IFocuser>* focuser) {
    // This reference ends with the function, so afterwards the new object alone keeps the library
    // in use and the caller's CanUnloadNow checks count just that.
    ComRef<IClassFactory> factory;
    ASSERT_NO_FATAL_FAILURE(Factory(&factory));
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IFocuser, focuser->OutVoid());
    ASSERT_EQ(hr, S_OK) << "CreateInstance for IFocuser: " << Hex(hr);
  }

  HMODULE module_ = nullptr;
  CanUnloadNowFunction canUnloadNow_ = nullptr;
  GetClassObjectFunction getClassObject_ = nullptr;
  RegisterServerFunction registerServer_ = nullptr;
};

TEST_F(ModuleTest, CanUnloadRightAfterLoad) {
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, GetClassObjectFailures) {
  EXPECT_EQ(getClassObject_(CLSID_Focuser, IID_IClassFactory, nullptr), E_POINTER);

  // The whole identifier counts: one that differs from the class's in its
  // first, a middle or its last byte names no class of this library.
  const struct {
    size_t byte;
    const char* what;
  } nearMisses[] = {{0, "first byte"}, {5, "sixth byte"}, {15, "last byte"}};
  for (const auto& miss : nearMisses) {
    CLSID other = CLSID_Focuser;
    // Flips the lowest bit of one byte in a copy of the 16-byte identifier, leaving the other
    // fifteen equal. A comparison that skipped that byte would accept it.
    reinterpret_cast<unsigned char*>(&other)[miss.byte] ^= 0x01;
    void* out = kSentinel;
    EXPECT_EQ(getClassObject_(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE)
        << "a class identifier that differs in its " << miss.what;
    EXPECT_EQ(out, nullptr) << "null written for an unknown class (" << miss.what << ")";
  }
  EXPECT_EQ(CanUnloadNow(), S_OK) << "no class object handed out";

  void* out = kSentinel;
  EXPECT_EQ(getClassObject_(CLSID_Focuser, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr) << "null written for an interface the class object lacks";
  EXPECT_EQ(CanUnloadNow(), S_OK) << "the cached class object holds no lock";

  ComRef<IClassFactory> factory;
  // After all the refusals the class object can still be handed out.
  Factory(&factory);
}

TEST_F(ModuleTest, ClassObjectHeldByAClientKeepsTheLibrary) {
  ComRef<IClassFactory> first;
  Factory(&first);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a client holds the class object";
  EXPECT_EQ(RefCount(first.Get()), 2u) << "the cached reference and the client's";

  ComRef<IUnknown> second;
  ASSERT_EQ(getClassObject_(CLSID_Focuser, IID_IUnknown, second.OutVoid()), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(first.Get()), second.Get()) << "one cached class object";
  // One reference from the cache and one from each of the two clients.
  EXPECT_EQ(RefCount(second.Get()), 3u);

  first.Reset();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the second client still holds it";
  second.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "only the cache holds it";
}

TEST_F(ModuleTest, LockServerKeepsTheLibraryUntilUnlocked) {
  {
    // The inner scope drops the class object, so the locks alone must keep the library. They
    // belong to the module, not to the pointer they were taken through.
    ComRef<IClassFactory> factory;
    Factory(&factory);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  }
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "two locks outstanding";
  ComRef<IClassFactory> factory;
  Factory(&factory);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  // A held class object also makes CanUnloadNow answer S_FALSE, so it is released before each
  // check. Otherwise the last lock could not be told from this reference.
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one lock outstanding";
  Factory(&factory);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, LiveObjectKeepsTheLibrary) {
  ComRef<IFocuser> focuser;
  NewFocuser(&focuser);
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one object alive";
  // AddRef returns the new count, so 2 means that the object had exactly one before the call.
  EXPECT_EQ(focuser->AddRef(), 2u) << "a new object starts with one reference";
  EXPECT_EQ(focuser->Release(), 1u);

  ComRef<IFocuser> other;
  NewFocuser(&other);
  EXPECT_NE(focuser.Get(), other.Get()) << "one object per CreateInstance";
  focuser.Reset();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the other object is alive";
  other.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "the last Release gave the lock back";
}

TEST_F(ModuleTest, CreateInstanceFailuresLeaveNothingAlive) {
  TestOuter outer;
  const struct {
    IUnknown* outer;
    const IID* iid;
    HRESULT expected;
    const char* what;
  } cases[] = {
      {nullptr, &IID_IStream, E_NOINTERFACE, "plain, an interface the object lacks"},
      {&outer, &IID_IFocuser, CLASS_E_NOAGGREGATION, "aggregated, asking for IFocuser"},
      {&outer, &IID_IDispatch, CLASS_E_NOAGGREGATION, "aggregated, asking for IDispatch"},
  };
  ComRef<IClassFactory> factory;
  Factory(&factory);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IFocuser, nullptr), E_POINTER);
  for (const auto& c : cases) {
    void* out = kSentinel;
    EXPECT_EQ(factory->CreateInstance(c.outer, *c.iid, &out), c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << c.what << ": null written";
  }
  EXPECT_EQ(outer.refs, 1) << "the outer object was not kept";
  // The class object would keep the library by itself and hide whether a failed creation left an
  // object behind.
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "no object left alive";
}

TEST_F(ModuleTest, AggregatedObject) {
  TestOuter outer;
  ComRef<IClassFactory> factory;
  Factory(&factory);
  // Points to the inner object's own unknown, which does not forward to the outer one. It controls
  // the inner object's lifetime, and releasing it at the end destroys that object.
  ComRef<IUnknown> inner;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.OutVoid()), S_OK);
  factory.Reset();
  // Set only now, because the pointer does not exist until CreateInstance returns. A reference the
  // other way would form a cycle that never ends, which is why the outer count stays at 1.
  outer.inner = inner.Get();
  EXPECT_NE(inner.Get(), static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.refs, 1) << "the inner object holds no reference to the outer";
  EXPECT_EQ(RefCount(inner.Get()), 1u) << "the inner unknown keeps its own count";
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the aggregated object is alive";

  ComRef<IUnknown> innerAgain;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, innerAgain.OutVoid()), S_OK);
  EXPECT_EQ(innerAgain.Get(), inner.Get()) << "the inner unknown answers IUnknown with itself";
  innerAgain.Reset();
  EXPECT_EQ(inner->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  ComRef<IFocuser> focuser;
  ASSERT_EQ(inner->QueryInterface(IID_IFocuser, focuser.OutVoid()), S_OK);
  EXPECT_EQ(outer.refs, 2) << "IFocuser through the inner unknown adds to the outer object";
  EXPECT_EQ(RefCount(inner.Get()), 1u);

  ComRef<IUnknown> identity;
  ASSERT_EQ(focuser->QueryInterface(IID_IUnknown, identity.OutVoid()), S_OK);
  EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer)) << "the outer object is the identity";
  // Queries add references to the outer object, so this one is dropped to leave two, the test's
  // own and focuser. The next query then brings the count to 3.
  identity.Reset();

  ComRef<ISupportErrorInfo> errorInfo;
  ASSERT_EQ(focuser->QueryInterface(IID_ISupportErrorInfo, errorInfo.OutVoid()), S_OK)
      << "the outer object lacks it, so the contained object answers";
  EXPECT_EQ(outer.refs, 3) << "that reference too goes to the outer object";
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IFocuser), S_OK);
  errorInfo.Reset();

  LONG maxStep = 0;
  EXPECT_EQ(focuser->get_MaxStep(&maxStep), S_OK);
  EXPECT_GE(maxStep, 7000);
  focuser.Reset();
  EXPECT_EQ(outer.refs, 1);

  // Cleared before the release below, which destroys the object it points to.
  outer.inner = nullptr;
  inner.Reset();
  EXPECT_EQ(CanUnloadNow(), S_OK) << "releasing the inner unknown destroyed the object";
}

// The type library's registration gone, its extra entry under the neutral
// locale included.
void UnregisterTypeLibrary() {
  // An assertion that fails in here leaves only this function, so the tests call it inside
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(UnRegisterTypeLib(LIBID_Halvorin, 1, 0, 0x409, kOwnSysKind), S_OK);
  ASSERT_EQ(UnRegisterTypeLib(LIBID_Halvorin, 1, 0, 0, kOwnSysKind), S_OK);
}

// Puts the registration back however the test ends.
class RegisterAtExit {
 public:
  explicit RegisterAtExit(RegisterServerFunction registerServer) : register_(registerServer) {}
  // Calls into the module, so the guard has to go out of scope while the DLL is still loaded. The
  // result is dropped because a destructor has no caller to report to.
  ~RegisterAtExit() { register_(); }
  RegisterAtExit(const RegisterAtExit&) = delete;
  RegisterAtExit& operator=(const RegisterAtExit&) = delete;

 private:
  RegisterServerFunction register_;
};

TEST_F(ModuleTest, FirstDispatchCallBeforeTheTypeLibraryIsRegistered) {
  // Registering first makes sure that both unregistrations have an entry to remove, whatever state
  // the machine was in.
  ASSERT_EQ(registerServer_(), S_OK);
  // Created before the registration is removed, so an assertion that fails halfway still restores
  // it.
  RegisterAtExit restore(registerServer_);
  ASSERT_NO_FATAL_FAILURE(UnregisterTypeLibrary());

  ComRef<IFocuser> focuser;
  NewFocuser(&focuser);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(kSentinel);
  const HRESULT failure = focuser->GetTypeInfo(0, 0x409, &info);
  EXPECT_EQ(failure, TYPE_E_LIBNOTREGISTERED) << Hex(failure);
  EXPECT_EQ(info, nullptr) << "null written";

  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Position")};
  DISPID id = 1234;
  // The three dispatch methods need the type information and are expected to return the very same
  // failure code.
  EXPECT_EQ(focuser->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), failure);
  EXPECT_EQ(id, 1234) << "nothing written";
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(
      focuser->Invoke(3, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      failure);
  LONG maxStep = 0;
  EXPECT_EQ(focuser->get_MaxStep(&maxStep), S_OK) << "the virtual table does not need it";

  // A failed load must not be remembered: the same object, without a reload of the module, has to
  // succeed once the registration is back.
  ASSERT_EQ(registerServer_(), S_OK);
  ComRef<ITypeInfo> loaded;
  EXPECT_EQ(focuser->GetTypeInfo(0, 0x409, loaded.Out()), S_OK) << "the next call loads it";
  EXPECT_TRUE(loaded);
  EXPECT_EQ(
      focuser->Invoke(3, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(V_VT(&result), VT_I4);
  // The value read through the virtual table while nothing was registered must match the one
  // Invoke delivers now.
  EXPECT_EQ(V_I4(&result), maxStep);
}

// The type information the module loaded, failed loads included, is given
// back when the library is unloaded: the type library's count returns to
// what it was before the module touched it.
TEST_F(ModuleTest, UnloadingReleasesTheTypeInformation) {
  ASSERT_EQ(registerServer_(), S_OK);
  // A fresh module has loaded no type information yet, so the count taken below does not include
  // the module's share.
  ASSERT_NO_FATAL_FAILURE(Reload());
  // Held by the test across the unload, so the count can still be read once the module is gone.
  ComRef<ITypeLib> library;
  ASSERT_EQ(LoadRegTypeLib(LIBID_Halvorin, 1, 0, 0x409, library.Out()), S_OK);
  const ULONG before = RefCount(library.Get());
  {
    // The scope releases the object and both type information pointers before the count is read,
    // so what exceeds the earlier value is held by the module itself.
    ComRef<IFocuser> focuser;
    NewFocuser(&focuser);
    RegisterAtExit restore(registerServer_);
    ASSERT_NO_FATAL_FAILURE(UnregisterTypeLibrary());
    ComRef<ITypeInfo> none;
    EXPECT_NE(focuser->GetTypeInfo(0, 0x409, none.Out()), S_OK) << "not registered";
    ASSERT_EQ(registerServer_(), S_OK);
    ComRef<ITypeInfo> info;
    ASSERT_EQ(focuser->GetTypeInfo(0, 0x409, info.Out()), S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"position")};
    DISPID id = 0;
    EXPECT_EQ(focuser->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), S_OK);
    EXPECT_EQ(id, 6);
  }
  EXPECT_GT(RefCount(library.Get()), before) << "the module holds the type information";
  ASSERT_NO_FATAL_FAILURE(Unload());
  EXPECT_EQ(RefCount(library.Get()), before) << "unloading the module released it";
  ASSERT_NO_FATAL_FAILURE(Load());
}

// Script hosts and .NET ask in other locales than the library's own 0x409.
TEST_F(ModuleTest, TypeInformationLoadsInTheLocaleOfAnyCaller) {
  ASSERT_EQ(registerServer_(), S_OK);
  for (LCID lcid : {LCID{0}, LCID{0x407}, LCID{0x400}, LCID{0x409}}) {
    SCOPED_TRACE("locale " + Hex(static_cast<HRESULT>(lcid)));
    // The type information is loaded once per module, so without a reload only the first locale
    // would test loading. The references of each round end with the loop body, before the next
    // reload.
    ASSERT_NO_FATAL_FAILURE(Reload());
    ComRef<IFocuser> focuser;
    NewFocuser(&focuser);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Position")};
    DISPID id = 0;
    const HRESULT hr = focuser->GetIDsOfNames(IID_NULL, names, 1, lcid, &id);
    EXPECT_EQ(hr, S_OK) << "first dispatch call of a fresh module: " << Hex(hr);
    EXPECT_EQ(id, 6);
  }
}

// Objects of several apartments load the shared type information at once:
// one load, one ITypeInfo for all.
TEST_F(ModuleTest, ApartmentsShareOneTypeInformation) {
  ASSERT_EQ(registerServer_(), S_OK);
  ASSERT_NO_FATAL_FAILURE(Reload());
  constexpr int kThreads = 8;
  // Sized before the threads start and never resized, so each thread writes to its own element
  // without a lock. Results start as E_FAIL, so a thread that stored nothing would not pass for a
  // success.
  std::vector<ITypeInfo*> seen(kThreads, nullptr);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Failures are stored and judged after the join, because an assertion in here would end only
    // the lambda.
    threads.emplace_back([this, t, &seen, &results] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      ComRef<IClassFactory> factory;
      ComRef<IFocuser> focuser;
      results[t] = getClassObject_(CLSID_Focuser, IID_IClassFactory, factory.OutVoid());
      if (SUCCEEDED(results[t])) {
        results[t] = factory->CreateInstance(nullptr, IID_IFocuser, focuser.OutVoid());
      }
      if (SUCCEEDED(results[t])) results[t] = focuser->GetTypeInfo(0, 0x409, &seen[t]);
      // The thread's object and class object go before it leaves its apartment. The type
      // information in seen keeps its reference, and the main thread releases it.
      focuser.Reset();
      factory.Reset();
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], S_OK) << "thread " << t;
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " got another type information";
  }
  // Each successful thread got its own reference to the shared object, so the same pointer is
  // released once per thread, before TearDown unloads the module.
  for (ITypeInfo* info : seen) {
    if (info != nullptr) info->Release();
  }
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

}  // namespace
