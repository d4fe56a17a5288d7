// The host's end of a simulated line, for the simulator's own tests: raw,
// non-blocking, with reads that record when each byte arrived.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;

struct Arrival {
  std::string bytes;
  std::vector<Clock::time_point> at;  // one per byte
  bool hungUp = false;
  double SpanMs() const;  // first byte to last
};

class HostPort {
 public:
  explicit HostPort(const std::string& path);
  ~HostPort();
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Write(const std::string& bytes);
  // Reads until `count` bytes have come, `timeoutMs` has passed or the line
  // hangs up.
  Arrival Read(size_t count, int timeoutMs);
  void Purge();

 private:
  int fd_ = -1;
};

double MsBetween(Clock::time_point from, Clock::time_point to);

}  // namespace simtest
