// The pure rules of where a move goes: clamping and the backlash legs.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "device/move_plan.h"

namespace {

using device::ClampTarget;
using device::PlanLegs;

TEST(MovePlan, TargetsAreClampedIntoTheTravel) {
  struct Case {
    int32_t target, maxStep, expected;
  };
  // Both ends of the travel are inclusive: 0 and 7000 come back as they are, while one step
  // outside, -1 and 7001, gives 0 and 7000. The INT32_MAX row uses a maxStep of 10000, so a limit
  // fixed at 7000 would fail it.
  const Case cases[] = {
      {-1, 7000, 0},      {0, 7000, 0},         {3500, 7000, 3500},        {7000, 7000, 7000},
      {7001, 7000, 7000}, {INT32_MIN, 7000, 0}, {INT32_MAX, 10000, 10000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, ClampTarget(c.target, c.maxStep)) << c.target << " in 0.." << c.maxStep;
}

TEST(MovePlan, BacklashLegs) {
  struct Case {
    const char* name;
    // Empty while the position is unknown, when the direction of the move can't be worked out.
    std::optional<int32_t> from;
    int32_t target;
    BacklashSettings backlash;
    // The targets in driving order; the last is the requested target in each row.
    std::vector<int32_t> legs;
  };
  const BacklashSettings off{0, kApproachInward};
  const BacklashSettings in100{100, kApproachInward};
  const BacklashSettings out100{100, kApproachOutward};
  // With an inward approach the last leg runs towards 0: from 1000 to 2000 goes to 2100 first,
  // then back. The first leg is clamped too: 6950 + 100 gives 7000, and 40 - 100 gives 0. Where
  // clamping puts it on the target itself, one leg is left. The cap shows as 3000 - 2000 = 1000
  // steps, though 5000 were set.
  const Case cases[] = {
      {"off: straight out", 1000, 2000, off, {2000}},
      {"off: straight in", 2000, 1000, off, {1000}},
      {"off, position unknown", std::nullopt, 1000, off, {1000}},
      {"inward approach, moving in: straight", 2000, 1000, in100, {1000}},
      {"inward approach, moving out: past and back", 1000, 2000, in100, {2100, 2000}},
      {"outward approach, moving out: straight", 1000, 2000, out100, {2000}},
      {"outward approach, moving in: past and back", 2000, 1000, out100, {900, 1000}},
      {"to where it stands", 1500, 1500, in100, {1500}},
      {"position unknown: always past and back", std::nullopt, 1500, in100, {1600, 1500}},
      {"overshoot clamped at MaxStep", 1000, 6950, in100, {7000, 6950}},
      {"overshoot clamped at 0", 2000, 40, out100, {0, 40}},
      {"target at MaxStep: nothing past it", 1000, 7000, in100, {7000}},
      {"target at 0: nothing below it", 2000, 0, out100, {0}},
      {"backlash beyond the store's cap is capped",
       1000,
       2000,
       {5000, kApproachInward},
       {3000, 2000}},
      {"negative backlash is off", 1000, 2000, {-50, kApproachInward}, {2000}},
      {"an unknown direction reads as outward", 2000, 1000, {100, 7}, {900, 1000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.legs, PlanLegs(c.from, c.target, 7000, c.backlash)) << c.name;
}

}  // namespace
