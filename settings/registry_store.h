// The settings store on Windows: four REG_SZ values below one registry key,
// by default the driver's entry below HKEY_LOCAL_MACHINE.
#pragma once

#include <windows.h>

#include <string>

#include "settings/settings.h"

inline constexpr const char* kSettingsKeyPath =
    "Software\\ASCOM\\Focuser Drivers\\Halvorin.Focuser";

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
