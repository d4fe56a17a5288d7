// Stand-in for the self-registration library while it is not part of the
// build: the exports exist and refuse.
#include <windows.h>
#include <objbase.h>

#include "server/module_registry.h"

HRESULT UpdateRegistryFromResource(HMODULE, UINT, BOOL) {
  return E_NOTIMPL;
}

STDAPI DllRegisterServer() {
  return E_NOTIMPL;
}

STDAPI DllUnregisterServer() {
  return E_NOTIMPL;
}
