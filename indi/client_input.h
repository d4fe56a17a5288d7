// What the driver makes of the numbers and switches a client sends, apart
// from INDI's structures, so each rule can be tested alone.
//
// Targets: the focuser moves in whole steps within 0..max. A fraction is
// rounded, a target past an end means "as far as it goes", and a value that
// is no number at all ("nan", "inf" reach the driver as such) is refused: no
// end of the travel is a sensible reading of it.
//
// Switches: a one-of-many vector is taken only when exactly one of its own
// elements is On; anything else is refused with the reason and changes
// nothing, as libindi's own switch update does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <indiapi.h>

namespace indi_focuser {

// Rounds `value` into 0..max; a non-finite value goes to the nearer end.
int32_t ClampTarget(double value, int32_t max);

struct TargetInput {
  enum class Kind {
    kExact,    // a whole step within the travel
    kRounded,  // a fraction, rounded to a step within the travel
    kClamped,  // past an end of the travel: the end
    kRefused,  // not a finite number: no move
  };
  Kind kind = Kind::kRefused;
  int32_t target = 0;   // the step to move to, unless refused
  std::string message;  // what the client is told; empty for kExact
};

// An absolute target as a client sent it.
TargetInput ReadTarget(double value, int32_t max);

struct StepsInput {
  bool ok = false;
  double steps = 0;     // whole steps, at least 1, when ok
  std::string message;  // the refusal, or a note that a fraction was rounded
};

// The step count of a relative move. Its end is clamped to the travel
// later, against the position it starts from.
StepsInput ReadSteps(double value);

struct BacklashInput {
  bool ok = false;
  int32_t steps = 0;    // within 0..max, when ok
  std::string message;  // the refusal, or what was made of the value
};

// The backlash in steps: a fraction is rounded, more than `max` is kept as
// `max` (the store keeps no more); negative or no number is refused.
BacklashInput ReadBacklash(double value, int32_t max);

struct SwitchChoice {
  int index = -1;       // into `known`; -1 when refused
  bool noneOn = false;  // refused only for having no switch On
  std::string error;    // why it was refused
};

// The element a client switched On in a one-of-many vector with the elements
// `known`.
SwitchChoice ChooseOne(const std::vector<std::string>& known, const ISState* states,
                       char* const names[], int n);

}  // namespace indi_focuser
