// The real driver clock, which a test or benchmark can push ahead to reach a
// move's 35 s deadline without waiting for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/driver_clock.h"

class JumpClock final : public DriverClock {
 public:
  uint32_t NowMs() override { return SystemClock().NowMs() + offset_.load(); }
  void SleepMs(uint32_t ms) override { SystemClock().SleepMs(ms); }
  void Jump(uint32_t ms) { offset_ += ms; }

 private:
  std::atomic<uint32_t> offset_{0};
};
