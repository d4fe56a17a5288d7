/*
 * Implements a COM class object that hands creation to a function pointer and lets its own
 * reference count drive the module lock. CreateClassFactory obtains the first reference through
 * QueryInterface, and later AddRef and Release calls lock or unlock the module as the count
 * crosses between 1 and 2. LockServer acts on the module directly and leaves that count alone.
 */
#include "server/class_factory.h"

#include <new>

#include "server/module.h"

namespace {

class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(CreateInstanceFunction createInstance) : createInstance_(createInstance) {
    InitializeCriticalSection(&lock_);
  }
  ~ClassFactory() { DeleteCriticalSection(&lock_); }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP_(ULONG) AddRef() override {
    // The count and the module call change as one step; otherwise a concurrent Release could
    // unlock before this lock was taken. Counts 1, 2, 3, 2, 1 give one lock and one unlock.
    EnterCriticalSection(&lock_);
    const LONG count = InterlockedIncrement(&refs_);
    if (count == 2) ModuleLock();
    LeaveCriticalSection(&lock_);
    return static_cast<ULONG>(count);
  }

  STDMETHODIMP_(ULONG) Release() override {
    EnterCriticalSection(&lock_);
    const LONG count = InterlockedDecrement(&refs_);
    if (count == 1) ModuleUnlock();
    LeaveCriticalSection(&lock_);
    // Deletion waits until the section is left, because the destructor deletes it.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return createInstance_(outer, riid, out);
  }

  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      ModuleLock();
    } else {
      ModuleUnlock();
    }
    return S_OK;
  }

 private:
  CreateInstanceFunction createInstance_;
  CRITICAL_SECTION lock_;
  LONG refs_ = 0;
};

}  // namespace

HRESULT CreateClassFactory(CreateInstanceFunction createInstance, IUnknown** out) {
  *out = nullptr;
  ClassFactory* factory = new (std::nothrow) ClassFactory(createInstance);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  // A failed query took no reference, so the object is deleted directly.
  if (FAILED(hr)) delete factory;
  return hr;
}
