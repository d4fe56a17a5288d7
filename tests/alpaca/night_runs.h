// Night logs as the device keeps them, for the setup pages' tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/focuser_device.h"

namespace alpaca_test {

// A 30-minute run from `start`: a sample a minute with the temperature
// falling 8 degrees C an hour from 12, and two moves (at 10 and 20 min), each
// a start and an end event and the sample the move's end takes, none of which
// carries a temperature.
inline std::vector<device::LogEntry> FallingRun(std::chrono::system_clock::time_point start) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  std::vector<device::LogEntry> log{{start, 3500, 12.0, "Connected", false}};
  int32_t position = 3500;
  for (int m = 1; m <= 30; ++m) {
    const auto t = start + minutes(m);
    if (m == 10 || m == 20) {
      const int32_t to = position + 40;
      log.push_back(
          {t, position, std::nullopt, "Move to " + std::to_string(to) + " started", false});
      log.push_back(
          {t + seconds(1), to, std::nullopt, "Move to " + std::to_string(to) + " ended", false});
      log.push_back({t + seconds(1), to, std::nullopt, "", false});
      position = to;
    }
    log.push_back({t + seconds(30), position, 12.0 - 8.0 * (m + 0.5) / 60, "", false});
  }
  return log;
}

}  // namespace alpaca_test
