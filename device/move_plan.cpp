#include "device/move_plan.h"

#include <algorithm>

namespace device {

int32_t ClampTarget(int32_t target, int32_t maxStep) {
  return std::clamp(target, int32_t{0}, maxStep);
}

}  // namespace device
