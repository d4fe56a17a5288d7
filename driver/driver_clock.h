// The driver clock and its pause, behind a seam so tests can run a 35-second
// deadline in microseconds.
#pragma once

#include <cstdint>

class DriverClock {
 public:
  virtual ~DriverClock() = default;
  // Milliseconds since the driver library was loaded. A 32-bit count: it wraps
  // after about 49.7 days (and turns negative as a signed value after 24.8), so
  // compare readings only by difference (see ClockPassed).
  virtual uint32_t NowMs() = 0;
  // Blocks the calling thread for `ms` milliseconds.
  virtual void SleepMs(uint32_t ms) = 0;
};

// The process's real clock: counted from the library's load, sleeping for real.
DriverClock& SystemClock();

// True when `now` is strictly later than `deadline`, across a wrap of the
// counter, as long as the two lie less than 24.8 days apart.
inline bool ClockPassed(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) > 0;
}
