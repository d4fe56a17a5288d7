/*
 * Turns raw client numbers and switch vectors into checked values plus the text to answer with,
 * keeping no state between calls. The number readers share one order: refuse non-finite input,
 * round, then test the range on the rounded double, before any narrowing to int32_t. Callers must
 * look at kind, ok or index first, since a refusal leaves the result field at its default.
 */
#include "indi/client_input.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace indi_focuser {
namespace {

// Numbers as a person typed them: 2100.4 stays 2100.4, nan stays nan.
std::string Show(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace

int32_t ClampTarget(double value, int32_t max) {
  // NaN compares false with 0, so it ends at 0 along with negative infinity.
  if (!std::isfinite(value)) return value > 0 ? max : 0;
  const double rounded = std::round(value);
  if (rounded <= 0) return 0;
  // Compared as doubles, so a value such as 1e12 never reaches the cast, where it would overflow.
  if (rounded >= max) return max;
  return static_cast<int32_t>(rounded);
}

TargetInput ReadTarget(double value, int32_t max) {
  TargetInput in;
  if (!std::isfinite(value)) {
    in.kind = TargetInput::Kind::kRefused;
    in.message =
        "Target " + Show(value) + " is not a number of steps; the focuser stays where it is";
    return in;
  }
  const double rounded = std::round(value);
  in.target = ClampTarget(rounded, max);
  // Judged after rounding: with max 1000, 1000.4 counts as rounded to 1000, while 1000.5 becomes
  // 1001 and is clamped.
  if (rounded < 0 || rounded > max) {
    in.kind = TargetInput::Kind::kClamped;
    in.message = "Target " + Show(value) + " is beyond the travel 0.." + std::to_string(max) +
                 "; moving to " + std::to_string(in.target);
  } else if (rounded != value) {
    in.kind = TargetInput::Kind::kRounded;
    in.message =
        "Target " + Show(value) + " rounded to the whole step " + std::to_string(in.target);
  } else {
    in.kind = TargetInput::Kind::kExact;
  }
  return in;
}

StepsInput ReadSteps(double value) {
  StepsInput in;
  if (!std::isfinite(value)) {
    in.message = "A relative move of " + Show(value) +
                 " is not a number of steps; the focuser stays where it is";
    return in;
  }
  const double rounded = std::round(value);
  // 0.5 rounds up to 1 and passes; 0.4 becomes 0 and is refused.
  if (!(rounded >= 1)) {
    in.message = "A relative move needs at least one step";
    return in;
  }
  in.ok = true;
  in.steps = rounded;
  if (rounded != value)
    in.message = "Relative move of " + Show(value) + " rounded to " + Show(rounded) +
                 (rounded == 1 ? " step" : " steps");
  return in;
}

BacklashInput ReadBacklash(double value, int32_t max) {
  BacklashInput in;
  if (!std::isfinite(value)) {
    in.message = "A backlash of " + Show(value) + " is not a number of steps; nothing changed";
    return in;
  }
  const double rounded = std::round(value);
  // -0.4 rounds to negative zero, which is not below 0, so it is accepted as 0 steps; -0.5 becomes
  // -1 and is refused.
  if (rounded < 0) {
    in.message = "A backlash cannot be negative (" + Show(value) + "); nothing changed";
    return in;
  }
  in.ok = true;
  if (rounded > max) {
    in.steps = max;
    in.message = "A backlash of " + Show(value) + " steps is more than the " + std::to_string(max) +
                 " kept; it is " + std::to_string(max);
  } else {
    in.steps = static_cast<int32_t>(rounded);
    if (rounded != value)
      in.message = "Backlash of " + Show(value) + " rounded to " + std::to_string(in.steps) +
                   (in.steps == 1 ? " step" : " steps");
  }
  return in;
}

SwitchChoice ChooseOne(const std::vector<std::string>& known, const ISState* states,
                       char* const names[], int n) {
  SwitchChoice choice;
  int on = -1;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    int index = -1;
    for (size_t k = 0; names[i] != nullptr && k < known.size(); ++k)
      if (known[k] == names[i]) index = static_cast<int>(k);
    // Tested before the state, so an unknown or null name refuses the whole vector even when that
    // switch is Off.
    if (index < 0) {
      choice.error = std::string("it has no switch ") + (names[i] ? names[i] : "(unnamed)");
      return choice;
    }
    if (states[i] != ISS_ON) continue;
    // The same element sent On twice in a row counts once.
    if (on != index) ++count;
    on = index;
  }
  if (count == 0) {
    choice.noneOn = true;
    choice.error = "no switch is On";
  } else if (count > 1) {
    choice.error = "more than one switch is On";
  } else {
    choice.index = on;
  }
  return choice;
}

}  // namespace indi_focuser
