#include "driver/driver_clock.h"

#include <chrono>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

// Captured during static initialisation, i.e. when the library is loaded.
const Steady::time_point kLoadTime = Steady::now();

class SystemDriverClock final : public DriverClock {
 public:
  uint32_t NowMs() override {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - kLoadTime).count();
    // Truncation to 32 bits is the counter's wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(elapsed));
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// At namespace scope rather than in SystemClock: its construction then needs
// no guard against two threads asking at once.
SystemDriverClock systemClock;

}  // namespace

DriverClock& SystemClock() {
  return systemClock;
}
