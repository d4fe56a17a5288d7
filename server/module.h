// The in-process server's module record (Windows only).
//
// Started at process attach, ended at detach. `lockCount` keeps the library
// loaded: one for each live driver object, one while any client holds the class
// object, one for each outstanding LockServer lock.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "server/registrar.h"

struct ClassRow {
  const CLSID* clsid;  // null ends the table
  // Applies (doRegister) or removes the class's registry entries; a removal
  // takes the `keys` asked for.
  HRESULT (*updateRegistry)(BOOL doRegister, ScriptKeys keys);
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

// typeInfoLock: guards the loading of the type information and additions to
// the clean-up list. Usable from the library's start to its end.
void EnterTypeInfoLock();
void LeaveTypeInfoLock();

// Enters a clean-up action at the front of terminationList; the list runs when
// the module ends on unload, last added first. An action may be entered more
// than once, so it must be safe to run repeatedly. False when out of memory
// (the action then does not run).
bool AddTermination(void (*action)(void* argument), void* argument);

// Start and end of the module, called from DllMain. ModuleEnd releases the
// cached class objects, deletes the locks and runs terminationList.
void ModuleStart(HMODULE module);
void ModuleEnd();
