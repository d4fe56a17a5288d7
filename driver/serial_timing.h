// The read limits of the POSIX channel, as the Win32 COMMTIMEOUTS apply them:
// one total limit from the start of the read, and an interval limit between
// bytes that starts only with the first byte. Times are nanoseconds on a
// monotonic clock.
#pragma once

#include <cstdint>

class ReadDeadline {
 public:
  ReadDeadline(int64_t startNs, uint32_t count, uint32_t perByteMs, uint32_t constantMs,
               uint32_t intervalMs)
      : total_(startNs + (static_cast<int64_t>(perByteMs) * count + constantMs) * kNsPerMs),
        intervalNs_(static_cast<int64_t>(intervalMs) * kNsPerMs) {}

  // Each received chunk restarts the interval limit.
  void BytesArrived(int64_t nowNs) {
    interval_ = nowNs + intervalNs_;
    armed_ = true;
  }

  // Nanoseconds before the read ends; 0 once it has.
  int64_t RemainingNs(int64_t nowNs) const {
    int64_t end = total_;
    if (armed_ && interval_ < end) end = interval_;
    return end > nowNs ? end - nowNs : 0;
  }

  // For poll: whole milliseconds, rounded up so that a wait never ends early.
  static int PollMs(int64_t remainingNs) {
    const int64_t ms = (remainingNs + kNsPerMs - 1) / kNsPerMs;
    return ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(ms);
  }

 private:
  static constexpr int64_t kNsPerMs = 1000000;
  static constexpr int64_t kMaxPollMs = 0x7fffffff;
  int64_t total_;
  int64_t intervalNs_;
  int64_t interval_ = 0;
  bool armed_ = false;
};
