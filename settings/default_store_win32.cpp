#include <string>

#include "settings/registry_store.h"

std::string DefaultSettingsDirectory() {
  return "";
}

SettingsStore& DefaultSettingsStore() {
  static RegistrySettingsStore store;
  return store;
}

DriverSettings LoadSettings() {
  return DefaultSettingsStore().Load();
}

bool SaveSettings(const DriverSettings& settings) {
  return DefaultSettingsStore().Save(settings);
}
