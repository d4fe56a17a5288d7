/*
 * Looks the class up in the registry and returns the fixed ProgID if that succeeds, otherwise an
 * empty string.
 */
#include <windows.h>
#include <objbase.h>

#include "driver/ids.h"
#include "tests/driver/focuser_expect.h"

std::string ExpectedErrorSource() {
  CLSID clsid;
  LPOLESTR progId = nullptr;
  if (FAILED(CLSIDFromString(L"{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}", &clsid)) ||
      FAILED(ProgIDFromCLSID(clsid, &progId))) {
    return {};
  }
  CoTaskMemFree(progId);
  return ids::kProgId;
}
