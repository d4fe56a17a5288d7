#include "server/focuser_object.h"

#include <cstdint>
#include <new>

#include "driver/focuser.h"
#include "focuser_idl.h"
#include "server/module.h"
#include "server/type_info_cache.h"

namespace {

static_assert(sizeof(LONG) == sizeof(int32_t), "the interface's long is 32 bits");

// The interface's LONG and the driver's int32_t are distinct types of one
// size; the value goes through a local so neither is written as the other.
template <typename Member>
HRESULT ThroughInt32(LONG* pVal, Member member) {
  if (pVal == nullptr) return member(nullptr);
  int32_t value = static_cast<int32_t>(*pVal);
  const HRESULT hr = member(&value);
  *pVal = static_cast<LONG>(value);
  return hr;
}

// Spelled out here: the system library that defines it brings some 20 KB of
// other interfaces' identifiers along.
constexpr IID kISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// The driver object's two interface pointers: IFocuser (its identity, also
// IDispatch) and ISupportErrorInfo. A contained object (outer_ set) leaves
// its reference count to the outer object.
class FocuserObject final : public IFocuser, public ISupportErrorInfo {
 public:
  explicit FocuserObject(IUnknown* outer) : outer_(outer) { ModuleLock(); }
  // The CFocuser member is destroyed after this body: it unlinks a linked
  // object once the module lock has been given back.
  ~FocuserObject() { ModuleUnlock(); }
  FocuserObject(const FocuserObject&) = delete;
  FocuserObject& operator=(const FocuserObject&) = delete;

  // The interfaces the object itself answers; the reference goes to whoever
  // counts for the object.
  HRESULT QueryOwn(REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFocuser) ||
        IsEqualIID(riid, IID_IDispatch)) {
      *out = static_cast<IFocuser*>(this);
    } else if (IsEqualIID(riid, kISupportErrorInfo)) {
      *out = static_cast<ISupportErrorInfo*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  // Destruction with the count held at 1, so a reference taken and dropped
  // while the link is shut down cannot start a second one.
  void Destroy() {
    refs_ = 1;
    delete this;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (outer_ != nullptr && SUCCEEDED(outer_->QueryInterface(riid, out))) return S_OK;
    return QueryOwn(riid, out);
  }

  STDMETHODIMP_(ULONG) AddRef() override {
    if (outer_ != nullptr) return outer_->AddRef();
    return static_cast<ULONG>(++refs_);
  }

  STDMETHODIMP_(ULONG) Release() override {
    if (outer_ != nullptr) return outer_->Release();
    const LONG count = --refs_;
    if (count == 0) Destroy();
    return static_cast<ULONG>(count);
  }

  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }

  STDMETHODIMP GetTypeInfo(UINT, LCID lcid, ITypeInfo** out) override {
    return FocuserTypeInfo().GetTypeInfo(lcid, out);
  }

  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return FocuserTypeInfo().GetIDsOfNames(names, count, lcid, ids);
  }

  STDMETHODIMP Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT* argumentError) override {
    return FocuserTypeInfo().Invoke(static_cast<IFocuser*>(this), id, lcid, flags, params, result,
                                    exception, argumentError);
  }

  STDMETHODIMP get_StepSize(float* pVal) override { return focuser_.get_StepSize(pVal); }
  STDMETHODIMP SetupDialog() override { return focuser_.SetupDialog(); }
  STDMETHODIMP get_MaxStep(LONG* pVal) override {
    return ThroughInt32(pVal, [this](int32_t* v) { return focuser_.get_MaxStep(v); });
  }
  STDMETHODIMP get_IsMoving(VARIANT_BOOL* pVal) override { return focuser_.get_IsMoving(pVal); }
  STDMETHODIMP Move(LONG position) override {
    return focuser_.Move(static_cast<int32_t>(position));
  }
  STDMETHODIMP get_Position(LONG* pVal) override {
    return ThroughInt32(pVal, [this](int32_t* v) { return focuser_.get_Position(v); });
  }
  STDMETHODIMP get_Link(VARIANT_BOOL* pVal) override { return focuser_.get_Link(pVal); }
  STDMETHODIMP put_Link(VARIANT_BOOL newVal) override { return focuser_.put_Link(newVal); }
  STDMETHODIMP get_Absolute(VARIANT_BOOL* pVal) override { return focuser_.get_Absolute(pVal); }
  STDMETHODIMP get_TempCompAvailable(VARIANT_BOOL* pVal) override {
    return focuser_.get_TempCompAvailable(pVal);
  }
  STDMETHODIMP get_TempComp(VARIANT_BOOL* pVal) override { return focuser_.get_TempComp(pVal); }
  STDMETHODIMP put_TempComp(VARIANT_BOOL newVal) override { return focuser_.put_TempComp(newVal); }
  STDMETHODIMP get_Temperature(float* pVal) override { return focuser_.get_Temperature(pVal); }
  STDMETHODIMP get_MaxIncrement(LONG* pVal) override {
    return ThroughInt32(pVal, [this](int32_t* v) { return focuser_.get_MaxIncrement(v); });
  }
  STDMETHODIMP Stop() override { return focuser_.Stop(); }
  STDMETHODIMP Halt() override { return focuser_.Halt(); }

  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualIID(riid, IID_IFocuser) ? S_OK : S_FALSE;
  }

 private:
  IUnknown* outer_;  // the controlling unknown, held without a reference
  LONG refs_ = 0;
  CFocuser focuser_;
};

// An aggregated driver object: the inner unknown keeps the count, the
// contained object's interfaces delegate to the outer object.
class AggregatedFocuser final : public IUnknown {
 public:
  explicit AggregatedFocuser(IUnknown* outer) : contained_(outer) {}
  AggregatedFocuser(const AggregatedFocuser&) = delete;
  AggregatedFocuser& operator=(const AggregatedFocuser&) = delete;

  void Destroy() {
    refs_ = 1;
    delete this;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return contained_.QueryOwn(riid, out);
  }

  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }

  STDMETHODIMP_(ULONG) Release() override {
    const LONG count = --refs_;
    if (count == 0) Destroy();
    return static_cast<ULONG>(count);
  }

 private:
  LONG refs_ = 0;
  FocuserObject contained_;
};

template <typename Object>
HRESULT MakeAndQuery(IUnknown* outer, REFIID riid, void** out) {
  Object* object = nullptr;
  try {
    object = new Object(outer);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = object->QueryInterface(riid, out);
  if (FAILED(hr)) object->Destroy();
  return hr;
}

}  // namespace

HRESULT CreateFocuserInstance(IUnknown* outer, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer == nullptr) return MakeAndQuery<FocuserObject>(nullptr, riid, out);
  return MakeAndQuery<AggregatedFocuser>(outer, riid, out);
}
