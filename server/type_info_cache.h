// The process-wide type information of IFocuser with its name cache (Windows
// only). Loaded by the first dispatch call that needs it, under the module's
// typeInfoLock; read without a lock afterwards; cleared when the module ends.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>

struct IFocuser;

class TypeInfoCache {
 public:
  // The type information with a reference added; E_POINTER for a null `out`,
  // else the loading failure with `*out` null.
  HRESULT GetTypeInfo(LCID lcid, ITypeInfo** out);
  // Exact-case names from the cache, the rest from the type information one
  // at a time; stops at the first name that fails.
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
  // The type information's Invoke on `instance`, its result unchanged.
  HRESULT Invoke(IFocuser* instance, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, UINT* argumentError);

 private:
  struct NameEntry {
    BSTR name;  // null: the entry matches no name
    UINT length;
    DISPID dispid;
  };

  HRESULT Load(LCID lcid);
  void BuildNameCache(ITypeInfo* info);
  static void Clear(void* cache);

  std::atomic<ITypeInfo*> typeInfo_{nullptr};
  NameEntry* nameCache_ = nullptr;
  UINT nameCount_ = 0;
};

TypeInfoCache& FocuserTypeInfo();
