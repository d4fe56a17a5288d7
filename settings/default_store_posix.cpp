#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "settings/file_store.h"

namespace {

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

// Looks the directory up at every call, so that the store follows the
// environment of the moment as every other reader of the directory does.
class DefaultFileStore : public SettingsStore {
 public:
  DriverSettings Load() override { return FileSettingsStore(DefaultSettingsDirectory()).Load(); }
  bool Save(const DriverSettings& settings) override {
    return FileSettingsStore(DefaultSettingsDirectory()).Save(settings);
  }
  BacklashSettings LoadBacklash() override {
    return FileSettingsStore(DefaultSettingsDirectory()).LoadBacklash();
  }
  bool SaveBacklash(const BacklashSettings& backlash) override {
    return FileSettingsStore(DefaultSettingsDirectory()).SaveBacklash(backlash);
  }
};

}  // namespace

std::string DefaultSettingsDirectory() {
  // A relative XDG_CONFIG_HOME is to be ignored, as the XDG base directories say.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/halvorin";
  const std::string home = HomeDirectory();
  if (home.empty()) return "";
  return home + "/.config/halvorin";
}

SettingsStore& DefaultSettingsStore() {
  static DefaultFileStore store;
  return store;
}

DriverSettings LoadSettings() {
  return DefaultSettingsStore().Load();
}

bool SaveSettings(const DriverSettings& settings) {
  return DefaultSettingsStore().Save(settings);
}
