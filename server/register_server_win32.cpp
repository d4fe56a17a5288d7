#include <ole2.h>
#include <olectl.h>

#include "server/module.h"
#include "server/registrar.h"
#include "settings/registry_store.h"

namespace {

// The settings key, under which ASCOM client software finds the display name.
constexpr char kDriverKey[] = "software\\ascom\\focuser drivers\\Halvorin.Focuser";
constexpr char kDisplayName[] = "Dorir DOV-A";

HRESULT RegisterModule() {
  for (ClassRow* row = ClassTable(); row->clsid; ++row) {
    if (!row->updateRegistry) continue;
    const HRESULT result = row->updateRegistry(TRUE, ScriptKeys::kAll);
    if (FAILED(result)) return result;
  }
  return RegisterModuleTypeLib(ModuleHandle());
}

// Only into a key the driver's settings have already made: registration does
// not create the settings key. Both bitnesses write it where the settings are.
void WriteDisplayName() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ | KEY_WRITE | kSettingsView,
                    &key) != ERROR_SUCCESS) {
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

// On 64-bit Windows the other bitness's DLL may be registered for the same
// class. Its class key lives in the other registry view and stays untouched;
// what both share (the ProgIDs, the type library's version key and the
// interfaces' keys) goes only with the last registration. This view's class
// key goes first, so that where there is no other view the check below finds
// nothing.
STDAPI DllUnregisterServer() {
  bool otherViewRegistered = false;
  for (ClassRow* row = ClassTable(); row->clsid; ++row) {
    if (!row->updateRegistry) continue;
    row->updateRegistry(FALSE, ScriptKeys::kViewOnly);
    if (ClassRegisteredInOtherView(*row->clsid)) {
      otherViewRegistered = true;
    } else {
      row->updateRegistry(FALSE, ScriptKeys::kSharedOnly);
    }
  }
  UnregisterModuleTypeLib(ModuleHandle(), otherViewRegistered);
  return S_OK;
}
