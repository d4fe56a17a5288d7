#include "server/module.h"

#include <cstdlib>
#include <new>

#include "focuser_idl.h"
#include "server/class_factory.h"
#include "server/focuser_object.h"
#include "server/registrar.h"

namespace {

struct Termination {
  void (*action)(void*);
  void* argument;
  Termination* next;
};

HRESULT FocuserUpdateRegistry(BOOL doRegister, ScriptKeys keys) {
  return UpdateRegistryFromResource(ModuleHandle(), kFocuserScriptId, doRegister, keys);
}

HRESULT FocuserCreateClassObject(IUnknown** out) {
  return CreateClassFactory(&CreateFocuserInstance, out);
}

struct ServerModule {
  LONG lockCount;
  HMODULE module;
  ClassRow classTable[2];
  CRITICAL_SECTION classTableLock;
  CRITICAL_SECTION typeInfoLock;
  Termination* terminationList;
};

ServerModule serverModule;

// Reads a pointer that another thread may publish, with a full barrier.
IUnknown* LoadShared(IUnknown** slot) {
  return static_cast<IUnknown*>(
      InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(slot), nullptr, nullptr));
}

}  // namespace

HMODULE ModuleHandle() {
  return serverModule.module;
}

ClassRow* ClassTable() {
  return serverModule.classTable;
}

void ModuleLock() {
  InterlockedIncrement(&serverModule.lockCount);
}

void ModuleUnlock() {
  InterlockedDecrement(&serverModule.lockCount);
}

LONG ModuleLockCount() {
  return InterlockedCompareExchange(&serverModule.lockCount, 0, 0);
}

void EnterTypeInfoLock() {
  EnterCriticalSection(&serverModule.typeInfoLock);
}

void LeaveTypeInfoLock() {
  LeaveCriticalSection(&serverModule.typeInfoLock);
}

bool AddTermination(void (*action)(void*), void* argument) {
  Termination* entry = new (std::nothrow) Termination{action, argument, nullptr};
  if (entry == nullptr) return false;
  EnterTypeInfoLock();
  entry->next = serverModule.terminationList;
  serverModule.terminationList = entry;
  LeaveTypeInfoLock();
  return true;
}

void ModuleStart(HMODULE module) {
  serverModule.module = module;
  serverModule.classTable[0] = ClassRow{&CLSID_Focuser, &FocuserUpdateRegistry,
                                        &FocuserCreateClassObject, &CreateFocuserInstance, nullptr};
  serverModule.classTable[1] = ClassRow{};
  InitializeCriticalSection(&serverModule.classTableLock);
  InitializeCriticalSection(&serverModule.typeInfoLock);
  serverModule.lockCount = 0;
  serverModule.terminationList = nullptr;
}

void ModuleEnd() {
  for (ClassRow* row = ClassTable(); row->clsid != nullptr; ++row) {
    if (row->classObject != nullptr) {
      row->classObject->Release();
      row->classObject = nullptr;
    }
  }
  DeleteCriticalSection(&serverModule.classTableLock);
  DeleteCriticalSection(&serverModule.typeInfoLock);
  while (Termination* entry = serverModule.terminationList) {
    serverModule.terminationList = entry->next;
    entry->action(entry->argument);
    delete entry;
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    ModuleStart(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // A non-null `reserved` means the process is ending: the system DLLs our
    // objects would call into may already be gone, so nothing is released.
    ModuleEnd();
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  for (ClassRow* row = ClassTable(); row->clsid != nullptr; ++row) {
    if (!IsEqualCLSID(*row->clsid, clsid)) continue;
    HRESULT hr = S_OK;
    if (LoadShared(&row->classObject) == nullptr) {
      EnterCriticalSection(&serverModule.classTableLock);
      if (row->classObject == nullptr) {
        IUnknown* made = nullptr;
        hr = row->createClassObject(&made);
        if (SUCCEEDED(hr)) {
          InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&row->classObject), made);
        }
      }
      LeaveCriticalSection(&serverModule.classTableLock);
    }
    if (IUnknown* classObject = LoadShared(&row->classObject)) {
      hr = classObject->QueryInterface(riid, out);
    }
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
  return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// What std::terminate calls when an exception escapes: the C++ library's own
// handler prints the exception's demangled type to the standard error of a
// host process that seldom has one before it aborts, and brings the
// demangler and a printf along (about 60 KB). Aborting is all that is left
// to do either way.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  std::abort();
}
}  // namespace __gnu_cxx
