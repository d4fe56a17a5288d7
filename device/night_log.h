// The night log: the readings the device took, oldest first, in bounded
// memory. Past its limit the oldest reading is dropped.
//
// Not thread-safe: the device keeps it under its state lock.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "device/focuser_device.h"

namespace device {

class NightRecord {
 public:
  explicit NightRecord(size_t limit) : limit_(limit) {}

  void Add(const Reading& reading);
  std::vector<Reading> Readings() const;

 private:
  size_t limit_;
  std::deque<Reading> readings_;
};

}  // namespace device
