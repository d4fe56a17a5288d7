/*
 * Plans a move as one or two positions from its arguments alone, keeping no state between calls.
 */
#include "device/move_plan.h"

#include <algorithm>

namespace device {

int32_t ClampTarget(int32_t target, int32_t maxStep) {
  return std::clamp(target, int32_t{0}, maxStep);
}

std::vector<int32_t> PlanLegs(std::optional<int32_t> from, int32_t target, int32_t maxStep,
                              const BacklashSettings& backlash) {
  const BacklashSettings b = LimitBacklash(backlash);
  if (b.steps == 0 || (from && *from == target)) return {target};
  const bool inward = b.approach == kApproachInward;
  // Arriving inward means coming down from above the target.
  const bool straight = from && (inward ? *from > target : *from < target);
  if (straight) return {target};
  // Summed in 64 bits so that a target near the int32_t limits cannot overflow before the clamp.
  // Inward, target 100 with 30 steps and maxStep 120 gives 130, cut to 120: legs 120, 100.
  const int64_t past = int64_t{target} + (inward ? b.steps : -int64_t{b.steps});
  const int32_t overshoot = static_cast<int32_t>(std::clamp<int64_t>(past, 0, maxStep));
  if (overshoot == target) return {target};
  return {overshoot, target};
}

}  // namespace device
