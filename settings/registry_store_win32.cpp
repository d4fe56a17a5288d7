/*
 * Opens the settings key afresh for each load or save and closes it before returning, so no handle
 * outlives a call. RegistryValues only borrows the open handle, and the shared value functions use
 * it to move the four settings.
 */
#include "settings/registry_store.h"

#include <string>
#include <utility>

#include "settings/registry_values.h"
#include "settings/setting_values.h"

namespace {

HKEY CreateKey(HKEY root, const std::string& subkey) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE | kSettingsView, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

}  // namespace

RegistrySettingsStore::RegistrySettingsStore()
    : RegistrySettingsStore(HKEY_LOCAL_MACHINE, kSettingsKeyPath) {}

RegistrySettingsStore::RegistrySettingsStore(HKEY root, std::string subkey)
    : root_(root), subkey_(std::move(subkey)) {}

DriverSettings RegistrySettingsStore::Load() {
  HKEY key = CreateKey(root_, subkey_);
  // The read-only open runs only after a failed create. Run after a success, it would overwrite
  // the first handle, which could then never be closed.
  if (!key &&
      RegOpenKeyExA(root_, subkey_.c_str(), 0, KEY_READ | kSettingsView, &key) != ERROR_SUCCESS) {
    return DriverSettings{};
  }
  RegistryValues values(key);
  const DriverSettings settings = ReadSettingValues(values);
  RegCloseKey(key);
  return settings;
}

bool RegistrySettingsStore::Save(const DriverSettings& settings) {
  HKEY key = CreateKey(root_, subkey_);
  if (!key) return false;
  RegistryValues values(key);
  WriteSettingValues(values, settings);
  RegCloseKey(key);
  return true;
}
