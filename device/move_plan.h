// Move planning: where a client's target takes the focuser, as pure rules.
//
// A target is clamped into the travel 0..MaxStep, never refused. The newest
// target asked for replaces any that has not started yet.
#pragma once

#include <cstdint>

namespace device {

// `target` clamped into 0..maxStep.
int32_t ClampTarget(int32_t target, int32_t maxStep);

}  // namespace device
