// The server's run on Windows: the settings beside the COM driver's in the
// registry, COM ports by name, the computer's DNS host name.
#include <windows.h>

#include <string>

#include "alpaca/run_server_platform.h"
#include "settings/port_map.h"
#include "settings/registry_store.h"

namespace alpaca {

const char kSettingsHelp[] =
    "registry key of the settings below HKEY_LOCAL_MACHINE (default the COM driver's own, "
    "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser, shared with it: focuser 0); further "
    "focusers live in its subkey Focusers";
const char kSettingsTypeName[] = "KEY";
const char kFocuserHelp[] =
    "serve the focuser named NAME, adding it when there is none, and set its COM port to "
    "COMn (repeatable; the setting stays for later runs)";
const char kPortTypeName[] = "COMn";
const char kPortNotSet[] = "COM port not set to";

// Nothing to add here, so firstPort stays empty from the command line and RunServer skips its
// mapping step.
void AddPlatformOptions(CLI::App&, RunOptions*) {}

std::string SettingsRoot(const std::string& given, std::string* error) {
  std::string key = given.empty() ? kSettingsKeyPath : given;
  // Accepts a full key path in any casing: "hklm\Software\Name" becomes "Software\Name". The
  // length is checked first, so that the comparison stays within the key.
  for (const char* prefix : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    const std::string p = prefix;
    if (key.size() >= p.size() &&
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, key.c_str(), static_cast<int>(p.size()),
                       p.c_str(), static_cast<int>(p.size())) == CSTR_EQUAL) {
      key = key.substr(p.size());
    }
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // Catches what the stripping left empty, such as "HKLM\", and a key that still starts with a
  // backslash.
  if (key.empty() || key.front() == '\\') {
    *error = "--settings needs a registry key below HKEY_LOCAL_MACHINE, such as Software\\Name";
    return "";
  }
  return key;
}

device::Result MapPort(DeviceFleet& fleet, uint32_t number, const std::string& port) {
  const std::shared_ptr<ServedFocuser> f = fleet.Find(number);
  if (f == nullptr) {
    return {device::ErrorCode::kInvalidValue, "there is no focuser " + std::to_string(number)};
  }
  // ComPortNumber gives 0 for a name it does not take, which is why the index below can subtract
  // 1.
  const int n = ComPortNumber(port);
  if (n == 0) {
    return {device::ErrorCode::kInvalidValue, "not a COM port the driver takes (COM1 to COM32)"};
  }
  // The current settings are read, changed in one field and saved whole, so the others keep their
  // values. The index counts from 0: COM3 is stored as 2.
  DriverSettings settings = f->Api().Settings();
  settings.portIndex = n - 1;
  return f->Api().SaveSettings(settings);
}

std::string MachineName() {
  char name[256] = {};
  DWORD size = sizeof name;
  // On failure the name is empty, and AlpacaServer then falls back to gethostname for its host
  // check.
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return {};
  return name;
}

}  // namespace alpaca
