#include "device/night_log.h"

namespace device {

void NightRecord::Add(const Reading& reading) {
  if (limit_ == 0) return;
  readings_.push_back(reading);
  while (readings_.size() > limit_) readings_.pop_front();
}

std::vector<Reading> NightRecord::Readings() const {
  return std::vector<Reading>(readings_.begin(), readings_.end());
}

}  // namespace device
