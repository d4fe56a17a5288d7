// The class object of a creatable class (Windows only).
//
// Its reference count changes under its own lock. The first reference is the
// one the class table caches and holds no module lock; while any further
// reference exists (a client's), the module holds one lock.
#pragma once

#include <windows.h>
#include <objbase.h>

using CreateInstanceFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** out);

// A new class object bound to `createInstance`; `*out` receives its IUnknown,
// holding the first reference. E_OUTOFMEMORY when it cannot be allocated.
HRESULT CreateClassFactory(CreateInstanceFunction createInstance, IUnknown** out);
