#include "tests/sim/host_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Arrival::SpanMs() const {
  return at.empty() ? 0.0 : MsBetween(at.front(), at.back());
}

HostPort::HostPort(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  // Held as the driver holds a port: terminal numbers are reused across the
  // machine, and a channel elsewhere still waiting for an old terminal at
  // this number must not open it under the test and talk into it.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || ioctl(fd_, TIOCEXCL) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  struct termios tio;
  if (tcgetattr(fd_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
}

HostPort::~HostPort() {
  if (fd_ < 0) return;
  // The simulator keeps the terminal open: the exclusive flag would outlive us.
  ioctl(fd_, TIOCNXCL);
  flock(fd_, LOCK_UN);
  close(fd_);
}

void HostPort::Write(const std::string& bytes) {
  ssize_t ignored = write(fd_, bytes.data(), bytes.size());
  (void)ignored;
}

Arrival HostPort::Read(size_t count, int timeoutMs) {
  Arrival arrival;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (arrival.bytes.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    // The time left is rounded down; the extra millisecond keeps poll from spinning on a zero
    // limit.
    if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[64];
    const size_t want = std::min(sizeof buffer, count - arrival.bytes.size());
    const ssize_t n = read(fd_, buffer, want);
    const auto now = Clock::now();
    if (n > 0) {
      arrival.bytes.append(buffer, static_cast<size_t>(n));
      // Bytes that come in one read share one time, which keeps at as long as bytes.
      arrival.at.insert(arrival.at.end(), static_cast<size_t>(n), now);
    } else if (pfd.revents & (POLLHUP | POLLERR)) {
      // Reached only when read gave nothing, so bytes sent before the hang-up are collected first.
      arrival.hungUp = true;
      break;
    }
  }
  return arrival;
}

void HostPort::Purge() {
  tcflush(fd_, TCIOFLUSH);
}

}  // namespace simtest
