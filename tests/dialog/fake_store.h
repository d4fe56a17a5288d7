// A settings store in memory that records what was saved and can refuse to
// be written, as a key without write access does.
#pragma once

#include <mutex>
#include <ostream>
#include <vector>

#include "settings/settings.h"

inline std::ostream& operator<<(std::ostream& os, const DriverSettings& s) {
  return os << "{COM " << s.portIndex << ", Probe " << s.probeAttached << ", Model " << s.model
            << ", Profile " << s.profile << "}";
}

class FakeSettingsStore : public SettingsStore {
 public:
  // `stored` is what the store holds; Load limits it as every store does.
  explicit FakeSettingsStore(DriverSettings stored, bool writable = true)
      : stored_(stored), writable_(writable) {}

  DriverSettings Load() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++loads_;
    return LimitSettings(stored_);
  }
  bool Save(const DriverSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++saveAttempts_;
    if (!writable_) return false;
    stored_ = settings;
    saved_.push_back(settings);
    return true;
  }

  std::vector<DriverSettings> saved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_;
  }
  int saveAttempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saveAttempts_;
  }
  int loads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loads_;
  }

 private:
  mutable std::mutex mutex_;
  DriverSettings stored_;
  bool writable_;
  std::vector<DriverSettings> saved_;
  int saveAttempts_ = 0;
  int loads_ = 0;
};
