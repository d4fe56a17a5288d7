// indi_halvorin_focus: libindidriver supplies main() and the IS* entry points;
// they reach the one device registered here.
#include <chrono>
#include <memory>

#include "indi/halvorin_focuser.h"

namespace {

device::Options DriverOptions() {
  device::Options options;
  // Fresh temperature and position readings while idle, for Ekos's
  // temperature-triggered refocus and its focus log.
  options.sampleEvery = std::chrono::seconds(10);
  return options;
}

std::unique_ptr<indi_focuser::HalvorinFocuser> focuser(
    new indi_focuser::HalvorinFocuser(DriverOptions()));

}  // namespace
