/*
 * Moves the four settings between DriverSettings and the registry. Load and Save each open the
 * key, wrap its handle in a RegistryValues that the shared reading and writing rules call by value
 * name, and close it before returning, so no handle outlives a call. Both try CreateKey first;
 * only Load has a read-only fallback.
 */
#include "settings/registry_store.h"

#include <string>
#include <utility>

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

class RegistryValues : public SettingValues {
 public:
  // Borrows the handle: the caller closes it after the last Read or Write.
  explicit RegistryValues(HKEY key) : key_(key) {}

  bool Read(const char* name, char* buffer, size_t& length) override {
    // No type asked for: whatever bytes the value holds are read as text.
    DWORD count = kSettingValueMax;
    // count goes in as the buffer size and comes back as the bytes stored; data beyond 256 bytes
    // gives ERROR_MORE_DATA and so counts as unreadable.
    if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &count) !=
        ERROR_SUCCESS) {
      return false;
    }
    length = count;
    return true;
  }

  void Write(const char* name, const std::string& text) override {
    // The size includes the terminating NUL, as REG_SZ requires: "12" is stored as 3 bytes.
    RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }

 private:
  HKEY key_;
};

}  // namespace

RegistrySettingsStore::RegistrySettingsStore()
    : RegistrySettingsStore(HKEY_LOCAL_MACHINE, kSettingsKeyPath) {}

RegistrySettingsStore::RegistrySettingsStore(HKEY root, std::string subkey)
    : root_(root), subkey_(std::move(subkey)) {}

DriverSettings RegistrySettingsStore::Load() {
  HKEY key = CreateKey(root_, subkey_);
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
