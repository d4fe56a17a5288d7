// The store of one settings root on Windows: the root is a key path below
// HKEY_LOCAL_MACHINE (see settings/registry_tree.h). The four values are the
// COM driver's, read and written by the driver's own registry store; the
// backlash values live in the root's Server subkey, which the driver never
// opens.
#include <windows.h>

#include <string>
#include <utility>

#include "settings/file_store.h"
#include "settings/registry_store.h"
#include "settings/registry_tree.h"
#include "settings/registry_values.h"
#include "settings/setting_values.h"

FileSettingsStore::FileSettingsStore(std::string root) : root_(std::move(root)) {}

DriverSettings FileSettingsStore::Load() {
  if (root_.empty()) return DriverSettings{};
  return RegistrySettingsStore(HKEY_LOCAL_MACHINE, root_).Load();
}

bool FileSettingsStore::Save(const DriverSettings& settings) {
  if (root_.empty()) return false;
  return RegistrySettingsStore(HKEY_LOCAL_MACHINE, root_).Save(settings);
}

BacklashSettings FileSettingsStore::LoadBacklash() {
  if (root_.empty()) return BacklashSettings{};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, registry_tree::ServerKeyOf(root_).c_str(), 0,
                    KEY_QUERY_VALUE | kSettingsView, &key) != ERROR_SUCCESS) {
    return BacklashSettings{};
  }
  RegistryValues values(key);
  const BacklashSettings backlash = ReadBacklashValues(values);
  RegCloseKey(key);
  return backlash;
}

bool FileSettingsStore::SaveBacklash(const BacklashSettings& backlash) {
  if (root_.empty()) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, registry_tree::ServerKeyOf(root_).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | kSettingsView, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegistryValues values(key);
  WriteBacklashValues(values, backlash);
  RegCloseKey(key);
  return true;
}
