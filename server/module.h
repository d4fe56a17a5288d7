// The in-process server's module record (Windows only).
//
// Started at process attach, ended at detach. `lockCount` keeps the library
// loaded: one for each live driver object, one while any client holds the class
// object, one for each outstanding LockServer lock.
#pragma once

#include <windows.h>

struct ClassRow {
  const CLSID* clsid;  // null ends the table
  // Applies (doRegister) or removes the class's registry entries.
  HRESULT (*updateRegistry)(BOOL doRegister);
  HRESULT (*createClassObject)(IUnknown** out);
  HRESULT (*createInstance)(IUnknown* outer, REFIID riid, void** out);
  IUnknown* classObject;  // cached, or null until first asked for
};

// The library's instance handle.
HMODULE ModuleHandle();
// The creatable classes, ended by a row whose clsid is null.
ClassRow* ClassTable();
// Raises / lowers the module's lock count (atomic).
void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();
