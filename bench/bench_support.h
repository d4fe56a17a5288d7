// Shared pieces of the benchmarks: a simulator behind a port-map link, and the
// line's own time for a number of bytes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "sim/simulator.h"

namespace bench {

// 10 bits a byte at 19200 baud.
inline double WireMs(size_t bytes) {
  return static_cast<double>(bytes) * 10.0 / 19.2;
}

// A simulator served as COM3 of a temporary settings directory.
class SimulatedPort {
 public:
  explicit SimulatedPort(sim::Options options = {}) {
    char pattern[] = "/tmp/halvorin-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    root_ = dir ? dir : "";
    std::filesystem::create_directories(root_ + "/ports");
    options.link = root_ + "/ports/com3";
    sim_ = std::make_unique<sim::FocuserSimulator>(options);
    device_ = sim_->Start();
  }
  ~SimulatedPort() {
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !device_.empty(); }
  const std::string& root() const { return root_; }
  const std::string& device() const { return device_; }
  sim::FocuserSimulator& sim() { return *sim_; }

 private:
  std::string root_;
  std::string device_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
};

}  // namespace bench
