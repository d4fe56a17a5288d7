// Shared pieces of the benchmarks: a simulator behind a port-map link, the
// line's own time for a number of bytes, and figures of a run.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sim/simulator.h"

namespace bench {

// 10 bits a byte at 19200 baud.
inline double WireMs(size_t bytes) {
  return static_cast<double>(bytes) * 10.0 / 19.2;
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// utime + stime of a process, in milliseconds.
inline double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor's model name, for the head of a report.
inline std::string CpuModel() {
  char model[128] = "?";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "model name : %127[^\n]", model) == 1) break;
    }
    std::fclose(f);
  }
  return model;
}

// Polls `client`'s ismoving (a JSON reply) until it reads false; false when it
// does not within `timeoutS`. Any HTTP client of the benchmarks with Get(member).
template <typename Client>
bool WaitStill(Client& client, int timeoutS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  while (std::chrono::steady_clock::now() < end) {
    if (client.Get("ismoving").value("Value", true) == false) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs this benchmark again in a network namespace of its own, with its
// loopback up, so that its servers' ports meet nothing else on the machine:
// call first thing in main. Returns true inside the namespace (`marker` set
// in the environment tells it so); false, with the reason printed, when there
// is none to be had.
inline bool InPrivateNetwork(int argc, char** argv, const char* marker, const char* program) {
  if (getenv(marker) == nullptr) {
    setenv(marker, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net")};
    // root needs no user namespace, and inside a chroot may not make one.
    if (geteuid() != 0) args.push_back(const_cast<char*>("--map-root-user"));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::fprintf(stderr, "%s: unshare: %s\n", program, std::strerror(errno));
    return false;
  }
  if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "%s: cannot bring up loopback\n", program);
    return false;
  }
  return true;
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
