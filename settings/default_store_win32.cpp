#include <string>

#include "settings/registry_store.h"

std::string DefaultSettingsDirectory() {
  return "";
}

namespace {

// Made when the library is loaded, before any caller can ask for it, so that
// no guard is needed against two apartments asking at once.
RegistrySettingsStore defaultStore;

}  // namespace

SettingsStore& DefaultSettingsStore() {
  return defaultStore;
}

DriverSettings LoadSettings() {
  return DefaultSettingsStore().Load();
}

bool SaveSettings(const DriverSettings& settings) {
  return DefaultSettingsStore().Save(settings);
}
