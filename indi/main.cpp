// indi_halvorin_focus: libindidriver supplies main() and the IS* entry points;
// they reach the one device registered here.
//
// One executable serves several focusers: each instance is named by indiserver
// (`start indi_halvorin_focus -n NAME`, INDIDEV in its environment) and works
// on the settings set of that name, so two instances never share a port map.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "indi/halvorin_focuser.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"

namespace {

// The device name libindi will give the device: INDIDEV, else the default.
std::string InstanceName() {
  const char* name = std::getenv("INDIDEV");
  return name && name[0] ? name : indi_focuser::kDeviceName;
}

device::Options DriverOptions() {
  device::Options options;
  // Fresh temperature and position readings while idle, for Ekos's
  // temperature-triggered refocus and its focus log.
  options.sampleEvery = std::chrono::seconds(10);

  const std::string name = InstanceName();
  const std::string top = DefaultSettingsDirectory();
  std::optional<focuser_sets::FocuserSet> set = focuser_sets::FindByName(top, name);
  // The default name is the first focuser even after it was renamed.
  if (!set && focuser_sets::SameName(name, indi_focuser::kDeviceName)) {
    set = focuser_sets::FindByNumber(top, 0);
  }
  if (!set) {
    const focuser_sets::Outcome added = focuser_sets::Add(top, name);
    if (!added.ok) {
      // Running on another focuser's settings would drive the wrong hardware.
      std::fprintf(stderr, "%s: no settings for the device \"%s\": %s\n", "indi_halvorin_focus",
                   name.c_str(), added.error.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "%s: new focuser %d \"%s\", settings in %s\n", "indi_halvorin_focus",
                 added.set.number, name.c_str(), added.set.root.c_str());
    set = added.set;
  }
  // The first focuser keeps the platform's default store, as with one focuser.
  if (set->number != 0) {
    static FileSettingsStore store(set->root);
    options.settings = &store;
    options.settingsRoot = set->root;
    options.channels = device::SerialChannels(set->root);
  }
  return options;
}

std::unique_ptr<indi_focuser::HalvorinFocuser> focuser(
    new indi_focuser::HalvorinFocuser(DriverOptions()));

}  // namespace
