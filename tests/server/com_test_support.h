// Helpers for the tests of HalvorinFocuser.dll under Wine.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>

#include "focuser_idl.h"

// The system kind of this bitness's type library.
constexpr SYSKIND kOwnSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

// The DLL's path as Windows sees it: the build tree through drive Z:. Only
// the tests built against the DLL in the tree know it; a client of an
// installed DLL uses the rest of these helpers.
#ifdef HALVORIN_DLL
inline std::wstring DllPath() {
  std::wstring path = L"Z:";
  for (const char* c = HALVORIN_DLL; *c != '\0'; ++c) path += *c == '/' ? L'\\' : wchar_t(*c);
  return path;
}
#endif

inline std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (; *text != 0; ++text) out += *text < 128 ? char(*text) : '?';
  return out;
}

inline std::string GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return Narrow(text);
}

inline std::string Hex(HRESULT hr) {
  char text[16];
  wsprintfA(text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Releases a COM reference at the end of a scope.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A BSTR freed at the end of a scope.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* Out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::string Text() const { return b_ != nullptr ? Narrow(b_) : std::string("(null)"); }
  BSTR Get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

// The reference count of an object, read by an AddRef/Release pair.
inline ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}
