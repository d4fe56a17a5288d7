// The values of an open registry key as a SettingValues, for the COM driver's
// store and the server's alike: REG_SZ text, read whatever its type.
#pragma once

#include <windows.h>

#include <string>

#include "settings/setting_values.h"

class RegistryValues : public SettingValues {
 public:
  explicit RegistryValues(HKEY key) : key_(key) {}

  bool Read(const char* name, char* buffer, size_t& length) override {
    // No type asked for: whatever bytes the value holds are read as text.
    DWORD count = kSettingValueMax;
    if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &count) !=
        ERROR_SUCCESS) {
      return false;
    }
    length = count;
    return true;
  }

  void Write(const char* name, const std::string& text) override {
    RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }

 private:
  HKEY key_;
};
