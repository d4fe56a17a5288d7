// The rules for a client's targets, step counts and switch choices.
#include "indi/client_input.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace indi_focuser {
namespace {

using Kind = TargetInput::Kind;
// NaN compares unequal to everything, itself included, so range checks alone cannot catch it; the
// tables below therefore list it separately from the infinities.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For a refused value the target is not compared, so the 0 in those rows is only a filler.
struct TargetCase {
  double value;
  Kind kind;
  int32_t target;
  const char* message;
};

TEST(ReadTarget, TakesRoundsClampsOrRefuses) {
  const TargetCase cases[] = {
      {3500, Kind::kExact, 3500, ""},
      {0, Kind::kExact, 0, ""},
      {7000, Kind::kExact, 7000, ""},
      {2100.4, Kind::kRounded, 2100, "Target 2100.4 rounded to the whole step 2100"},
      {2100.5, Kind::kRounded, 2101, "Target 2100.5 rounded to the whole step 2101"},
      {6999.9, Kind::kRounded, 7000, "Target 6999.9 rounded to the whole step 7000"},
      {7000.4, Kind::kRounded, 7000, "Target 7000.4 rounded to the whole step 7000"},
      {-0.4, Kind::kRounded, 0, "Target -0.4 rounded to the whole step 0"},
      {7000.5, Kind::kClamped, 7000, "Target 7000.5 is beyond the travel 0..7000; moving to 7000"},
      {99999, Kind::kClamped, 7000, "Target 99999 is beyond the travel 0..7000; moving to 7000"},
      {-20, Kind::kClamped, 0, "Target -20 is beyond the travel 0..7000; moving to 0"},
      {1e300, Kind::kClamped, 7000, "Target 1e+300 is beyond the travel 0..7000; moving to 7000"},
      {kNan, Kind::kRefused, 0,
       "Target nan is not a number of steps; the focuser stays where it is"},
      {kInf, Kind::kRefused, 0,
       "Target inf is not a number of steps; the focuser stays where it is"},
      {-kInf, Kind::kRefused, 0,
       "Target -inf is not a number of steps; the focuser stays where it is"},
  };
  for (const TargetCase& c : cases) {
    // Names the row's value in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.value);
    const TargetInput in = ReadTarget(c.value, 7000);
    EXPECT_EQ(in.kind, c.kind);
    if (c.kind != Kind::kRefused) {
      EXPECT_EQ(in.target, c.target);
    }
    EXPECT_EQ(in.message, c.message);
  }
}

// The step count stays a double here, unlike a target, which is an int32_t. It is compared only
// when ok is true.
struct StepsCase {
  double value;
  bool ok;
  double steps;
  const char* message;
};

// The minimum also applies after rounding: 0.5 becomes 1 and is accepted, 0.4 becomes 0 and is
// refused. There is no upper limit among these rows, and the message uses "step" or "steps" to
// suit the count.
TEST(ReadSteps, NeedsAWholeStepAtLeast) {
  const StepsCase cases[] = {
      {100, true, 100, ""},
      {1, true, 1, ""},
      {99.6, true, 100, "Relative move of 99.6 rounded to 100 steps"},
      {0.5, true, 1, "Relative move of 0.5 rounded to 1 step"},
      {0.4, false, 0, "A relative move needs at least one step"},
      {0, false, 0, "A relative move needs at least one step"},
      {-5, false, 0, "A relative move needs at least one step"},
      {kNan, false, 0,
       "A relative move of nan is not a number of steps; the focuser stays where it is"},
      {kInf, false, 0,
       "A relative move of inf is not a number of steps; the focuser stays where it is"},
  };
  for (const StepsCase& c : cases) {
    SCOPED_TRACE(c.value);
    const StepsInput in = ReadSteps(c.value);
    EXPECT_EQ(in.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(in.steps, c.steps);
    }
    EXPECT_EQ(in.message, c.message);
  }
}

// ok is true for a value that was cut down to the maximum as well; the message is what tells the
// user about the change.
struct BacklashCase {
  double value;
  bool ok;
  int32_t steps;
  const char* message;
};

TEST(ReadBacklash, WholeStepsUpToTheMostKept) {
  const BacklashCase cases[] = {
      {0, true, 0, ""},
      {120, true, 120, ""},
      {1000, true, 1000, ""},
      {120.4, true, 120, "Backlash of 120.4 rounded to 120 steps"},
      {0.6, true, 1, "Backlash of 0.6 rounded to 1 step"},
      {-0.4, true, 0, "Backlash of -0.4 rounded to 0 steps"},
      {1000.4, true, 1000, "Backlash of 1000.4 rounded to 1000 steps"},
      {5000, true, 1000, "A backlash of 5000 steps is more than the 1000 kept; it is 1000"},
      {1e300, true, 1000, "A backlash of 1e+300 steps is more than the 1000 kept; it is 1000"},
      {-5, false, 0, "A backlash cannot be negative (-5); nothing changed"},
      {kNan, false, 0, "A backlash of nan is not a number of steps; nothing changed"},
      {-kInf, false, 0, "A backlash of -inf is not a number of steps; nothing changed"},
  };
  for (const BacklashCase& c : cases) {
    SCOPED_TRACE(c.value);
    const BacklashInput in = ReadBacklash(c.value, 1000);
    EXPECT_EQ(in.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(in.steps, c.steps);
    }
    EXPECT_EQ(in.message, c.message);
  }
}

// Returns a plain number with no message, so every input needs some answer. The infinities go to
// the nearer end, in contrast to ReadTarget, which refuses them, and NaN gives 0.
TEST(ClampTarget, EndsForWhatIsPastThem) {
  EXPECT_EQ(ClampTarget(2100.4, 7000), 2100);
  EXPECT_EQ(ClampTarget(-3, 7000), 0);
  EXPECT_EQ(ClampTarget(7001, 7000), 7000);
  EXPECT_EQ(ClampTarget(kInf, 7000), 7000);
  EXPECT_EQ(ClampTarget(-kInf, 7000), 0);
  EXPECT_EQ(ClampTarget(kNan, 7000), 0);
}

// names and states run in parallel, one state for each name. index is the position in the known
// list, not in what the client sent, and is -1 with an error.
struct SwitchCase {
  std::vector<std::string> names;
  std::vector<ISState> states;
  int index;
  const char* error;
};

// The same switch named twice as On still counts as one choice. An unknown name spoils the request
// even when its state is Off, as in the last row, and leaving out a known switch is allowed.
TEST(ChooseOne, ExactlyOneOfItsOwnElementsOn) {
  const std::vector<std::string> known{"INDI_ENABLED", "INDI_DISABLED"};
  const SwitchCase cases[] = {
      {{"INDI_ENABLED"}, {ISS_ON}, 0, ""},
      {{"INDI_DISABLED"}, {ISS_ON}, 1, ""},
      {{"INDI_ENABLED", "INDI_DISABLED"}, {ISS_OFF, ISS_ON}, 1, ""},
      {{"INDI_ENABLED", "INDI_ENABLED"}, {ISS_ON, ISS_ON}, 0, ""},
      {{"INDI_ENABLED"}, {ISS_OFF}, -1, "no switch is On"},
      {{"INDI_ENABLED", "INDI_DISABLED"}, {ISS_OFF, ISS_OFF}, -1, "no switch is On"},
      {{}, {}, -1, "no switch is On"},
      {{"INDI_ENABLED", "INDI_DISABLED"}, {ISS_ON, ISS_ON}, -1, "more than one switch is On"},
      {{"BOGUS"}, {ISS_ON}, -1, "it has no switch BOGUS"},
      {{"INDI_ENABLED", "BOGUS"}, {ISS_ON, ISS_OFF}, -1, "it has no switch BOGUS"},
  };
  for (const SwitchCase& c : cases) {
    // ChooseOne takes names as mutable char pointers. These point into the strings of the table
    // row, which outlive the call; for the row without names the count is 0.
    std::vector<char*> names;
    for (const std::string& n : c.names) names.push_back(const_cast<char*>(n.c_str()));
    const SwitchChoice choice =
        ChooseOne(known, c.states.data(), names.data(), static_cast<int>(names.size()));
    SCOPED_TRACE(c.error);
    EXPECT_EQ(choice.index, c.index);
    EXPECT_EQ(choice.error, c.error);
    // Checked in every row, so the flag must be set for this one error and stay clear for the
    // other errors and for a valid choice.
    EXPECT_EQ(choice.noneOn, std::string(c.error) == "no switch is On");
  }
}

}  // namespace
}  // namespace indi_focuser
