// indi_halvorin_focus: libindidriver supplies main() and the IS* entry points;
// they reach the one device registered here.
#include <chrono>
#include <memory>

#include "indi/halvorin_focuser.h"
#include "settings/file_store.h"

namespace {

// The settings directory of the moment, as the platform's default store
// follows it, with the backlash values beside the four (the default store
// answers those off and refuses to save them).
class DriverStore : public SettingsStore {
 public:
  DriverSettings Load() override { return Here().Load(); }
  bool Save(const DriverSettings& settings) override { return Here().Save(settings); }
  BacklashSettings LoadBacklash() override { return Here().LoadBacklash(); }
  bool SaveBacklash(const BacklashSettings& backlash) override {
    return Here().SaveBacklash(backlash);
  }

 private:
  // One per call, so that calls from several threads share nothing.
  static FileSettingsStore Here() { return FileSettingsStore(DefaultSettingsDirectory()); }
};

DriverStore store;

device::Options DriverOptions() {
  device::Options options;
  options.settings = &store;
  // Fresh temperature and position readings while idle, for Ekos's
  // temperature-triggered refocus and its focus log.
  options.sampleEvery = std::chrono::seconds(10);
  return options;
}

std::unique_ptr<indi_focuser::HalvorinFocuser> focuser(
    new indi_focuser::HalvorinFocuser(DriverOptions()));

}  // namespace
