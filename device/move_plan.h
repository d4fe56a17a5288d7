// Move planning: where a client's target takes the focuser, as pure rules.
//
// - A target is clamped into the travel 0..MaxStep, never refused.
// - Backlash: the last leg of every move runs in the approach direction
//   (inward: towards lower positions). A move in that direction goes
//   straight; one against it, or from a position not known, first goes past
//   the target by the backlash (clamped into 0..MaxStep) and then comes back.
//   A clamp that leaves no overshoot, a move to where the focuser stands or
//   backlash 0 gives one leg.
// - The newest target replaces the legs not yet started: it is planned from
//   where the running leg ends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "settings/backlash.h"

namespace device {

// `target` clamped into 0..maxStep.
int32_t ClampTarget(int32_t target, int32_t maxStep);

// The positions each leg goes to, in order; the last is always `target`
// (already clamped). `from`: where the focuser stands, if known.
std::vector<int32_t> PlanLegs(std::optional<int32_t> from, int32_t target, int32_t maxStep,
                              const BacklashSettings& backlash);

}  // namespace device
