#include <ole2.h>
#include <olectl.h>

#include "server/module.h"
#include "server/registrar.h"

namespace {

// The settings key, under which ASCOM client software finds the display name.
constexpr char kDriverKey[] = "software\\ascom\\focuser drivers\\Halvorin.Focuser";
constexpr char kDisplayName[] = "Dorir DOV-A";

HRESULT RegisterModule() {
  for (ClassRow* row = ClassTable(); row->clsid; ++row) {
    if (!row->updateRegistry) continue;
    const HRESULT result = row->updateRegistry(TRUE);
    if (FAILED(result)) return result;
  }
  return RegisterModuleTypeLib(ModuleHandle());
}

// Only into a key the driver's settings have already made: registration does
// not create the settings key.
void WriteDisplayName() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kDisplayName),
                 sizeof kDisplayName);
  RegCloseKey(key);
}

}  // namespace

STDAPI DllRegisterServer() {
  const HRESULT result = RegisterModule();
  WriteDisplayName();
  return result;
}

STDAPI DllUnregisterServer() {
  for (ClassRow* row = ClassTable(); row->clsid; ++row) {
    if (row->updateRegistry) row->updateRegistry(FALSE);
  }
  UnregisterModuleTypeLib(ModuleHandle());
  return S_OK;
}
