// Backlash compensation: the device layer's own settings, kept in the same
// store beside the driver's four values and read and limited the same way.
// The COM driver never reads or writes them.
#pragma once

#include <cstdint>

// The direction of a move's last leg.
inline constexpr int32_t kApproachInward = 0;   // towards lower positions
inline constexpr int32_t kApproachOutward = 1;  // towards higher positions

struct BacklashSettings {
  int32_t steps = 0;                   // "Backlash": the overshoot in steps; 0 is off
  int32_t approach = kApproachInward;  // "Approach"
  bool operator==(const BacklashSettings& o) const {
    return steps == o.steps && approach == o.approach;
  }
};

// Value names, in the order they are read and written.
inline constexpr const char* kBacklashNames[2] = {"Backlash", "Approach"};

// The largest overshoot kept. Fixed rather than the model's MaxStep, so the
// limit holds whatever model is chosen later: 1000 steps (2 mm on a DOV-A) is
// far beyond any gear train's slack, and a larger value is a typing slip that
// would send every move that far past focus.
inline constexpr int32_t kBacklashMax = 1000;

// Limits steps to 0..kBacklashMax and approach to 0..1.
BacklashSettings LimitBacklash(BacklashSettings b);
