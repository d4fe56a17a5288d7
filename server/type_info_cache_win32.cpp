/*
 * Loads the type information of IFocuser from the registered type library, keeps it, and answers
 * name lookups and Invoke calls from it. GetTypeInfo, GetIDsOfNames and Invoke each call Load
 * first and then read typeInfo_. Load works under the type info lock and publishes the pointer
 * only after the name cache is built, so a reader that sees the pointer also sees a finished
 * cache. Clear, handed to AddTermination, releases both.
 */
#include "server/type_info_cache.h"

#include <cwchar>
#include <new>

#include "focuser_idl.h"
#include "server/module.h"

namespace {

// The locale the type library is built and registered under.
constexpr LCID kTypeLibLocale = 0x409;
constexpr WORD kTypeLibMajor = 1;
constexpr WORD kTypeLibMinor = 0;

TypeInfoCache focuserTypeInfo;

}  // namespace

TypeInfoCache& FocuserTypeInfo() {
  return focuserTypeInfo;
}

HRESULT TypeInfoCache::Load(LCID lcid) {
  if (typeInfo_.load(std::memory_order_acquire) != nullptr) return S_OK;
  HRESULT hr = S_OK;
  EnterTypeInfoLock();
  // Looked at again under the lock, as another thread may have finished loading since the first
  // test. The lock gives the ordering, so a relaxed read is enough.
  if (typeInfo_.load(std::memory_order_relaxed) == nullptr) {
    ITypeLib* library = nullptr;
    hr = LoadRegTypeLib(LIBID_Halvorin, kTypeLibMajor, kTypeLibMinor, lcid, &library);
    // The library is registered under its own locale only, and a lookup by
    // another locale (0 from script hosts, the user's from .NET) misses it.
    if (FAILED(hr) && lcid != kTypeLibLocale &&
        SUCCEEDED(LoadRegTypeLib(LIBID_Halvorin, kTypeLibMajor, kTypeLibMinor, kTypeLibLocale,
                                 &library))) {
      hr = S_OK;
    }
    if (SUCCEEDED(hr)) {
      ITypeInfo* info = nullptr;
      hr = library->GetTypeInfoOfGuid(IID_IFocuser, &info);
      if (SUCCEEDED(hr)) {
        ITypeInfo2* info2 = nullptr;
        // ITypeInfo2 is preferred where offered. Its reference replaces the one on `info`, so one
        // reference is held either way.
        if (SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&info2))) &&
            info2 != nullptr) {
          info->Release();
          info = info2;
        }
        BuildNameCache(info);
        // Has to follow BuildNameCache: the release store makes nameCache_ and nameCount_ visible
        // to readers that take no lock.
        typeInfo_.store(info, std::memory_order_release);
      }
      library->Release();
    }
  }
  LeaveTypeInfoLock();
  AddTermination(&TypeInfoCache::Clear, this);
  // The pointer decides, so a failed attempt still returns S_OK if another thread has loaded the
  // information meanwhile.
  return typeInfo_.load(std::memory_order_acquire) != nullptr ? S_OK : hr;
}

// Best effort: a failure leaves the cache empty or with gaps, and GetIDsOfNames then asks the type
// information for those names.
void TypeInfoCache::BuildNameCache(ITypeInfo* info) {
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes)) || attributes == nullptr) return;
  const UINT count = attributes->cFuncs;
  // The trailing () zeroes the entries, so a function skipped below keeps a null name.
  NameEntry* entries = new (std::nothrow) NameEntry[count]();
  if (entries != nullptr) {
    for (UINT index = 0; index < count; ++index) {
      FUNCDESC* description = nullptr;
      if (FAILED(info->GetFuncDesc(index, &description)) || description == nullptr) continue;
      BSTR name = nullptr;
      if (SUCCEEDED(info->GetDocumentation(description->memid, &name, nullptr, nullptr, nullptr)) &&
          name != nullptr) {
        // The entry takes over the BSTR, which Clear frees.
        entries[index] = NameEntry{name, SysStringLen(name), description->memid};
      }
      info->ReleaseFuncDesc(description);
    }
    nameCache_ = entries;
    nameCount_ = count;
  }
  info->ReleaseTypeAttr(attributes);
}

// Entered once for every load attempt, so it may run several times.
void TypeInfoCache::Clear(void* cache) {
  auto* self = static_cast<TypeInfoCache*>(cache);
  // The exchange leaves null behind, so a repeated run does not release the same reference twice.
  if (ITypeInfo* info = self->typeInfo_.exchange(nullptr)) info->Release();
  for (UINT index = 0; index < self->nameCount_; ++index)
    SysFreeString(self->nameCache_[index].name);
  delete[] self->nameCache_;
  // Pointer and count are reset together, so that a further run has no entry to visit and deletes
  // a null array.
  self->nameCache_ = nullptr;
  self->nameCount_ = 0;
}

HRESULT TypeInfoCache::GetTypeInfo(LCID lcid, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT hr = Load(lcid);
  ITypeInfo* info = typeInfo_.load(std::memory_order_acquire);
  if (info == nullptr) {
    *out = nullptr;
    return hr;
  }
  info->AddRef();
  *out = info;
  return S_OK;
}

HRESULT TypeInfoCache::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  const HRESULT loaded = Load(lcid);
  ITypeInfo* info = typeInfo_.load(std::memory_order_acquire);
  if (info == nullptr) return loaded;
  // Tested after the load, so a loading failure is returned in preference to E_POINTER.
  if (count > 0 && (names == nullptr || ids == nullptr)) return E_POINTER;
  for (UINT index = 0; index < count; ++index) {
    const OLECHAR* name = names[index];
    const size_t length = name != nullptr ? std::wcslen(name) : 0;
    bool found = false;
    // Runs from the last entry to the first. A null name makes no rounds and is left to the type
    // information.
    for (UINT entry = name != nullptr ? nameCount_ : 0; entry-- > 0;) {
      const NameEntry& cached = nameCache_[entry];
      if (cached.name != nullptr && cached.length == length &&
          std::wmemcmp(cached.name, name, length) == 0) {
        ids[index] = cached.dispid;
        found = true;
        break;
      }
    }
    if (found) continue;
    // On failure, ids already stored for earlier names stay in the array.
    const HRESULT hr = info->GetIDsOfNames(&names[index], 1, &ids[index]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TypeInfoCache::Invoke(IFocuser* instance, DISPID id, LCID lcid, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                              UINT* argumentError) {
  const HRESULT loaded = Load(lcid);
  ITypeInfo* info = typeInfo_.load(std::memory_order_acquire);
  if (info == nullptr) return loaded;
  // `lcid` serves the load only; ITypeInfo::Invoke takes no locale.
  return info->Invoke(instance, id, flags, params, result, exception, argumentError);
}
