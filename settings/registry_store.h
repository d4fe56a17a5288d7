// The settings store on Windows: four REG_SZ values below one registry key,
// by default the driver's entry below HKEY_LOCAL_MACHINE.
#pragma once

#include <windows.h>

#include <string>

#include "settings/settings.h"

inline constexpr const char* kSettingsKeyPath =
    "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser";

// The registry view of every access to the settings key: the 32-bit one, where
// a 32-bit process's HKEY_LOCAL_MACHINE\Software lands and where ASCOM keeps
// its profile, so 32- and 64-bit programs share one set of settings. 32-bit
// Windows ignores the flag.
inline constexpr REGSAM kSettingsView = KEY_WOW64_32KEY;

class RegistrySettingsStore : public SettingsStore {
 public:
  RegistrySettingsStore();  // HKEY_LOCAL_MACHINE, kSettingsKeyPath
  RegistrySettingsStore(HKEY root, std::string subkey);

  // Opens the key for reading and writing, creating it when absent. Where that
  // is denied (a standard user below HKEY_LOCAL_MACHINE) the values are still
  // read through a read-only open; only a key that cannot be opened at all
  // reads as all zeros.
  DriverSettings Load() override;
  // False, with nothing written, when the key cannot be opened or created for
  // reading and writing.
  bool Save(const DriverSettings& settings) override;

 private:
  HKEY root_;
  std::string subkey_;
};
