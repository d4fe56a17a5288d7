#include "driver/serial_port.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "driver/serial_names.h"
#include "driver/serial_timing.h"
#include "settings/settings.h"

namespace {

constexpr int kNoPort = -1;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A dangling link still counts: the user mapped the port, so a silent
// fallback to a ttyS device would open the wrong line.
bool LinkExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool SpeedFor(uint32_t baud, speed_t* speed) {
  static constexpr struct {
    uint32_t baud;
    speed_t speed;
  } kSpeeds[] = {
      {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

// Raw 8-bit line: nothing translated, echoed or flow-controlled; the rest of
// the settings stay as the port had them.
bool ApplyLine(struct termios* t, uint32_t baud, int parity) {
  t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                       IXON | IXOFF | IXANY);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= CS8 | CLOCAL | CREAD;
  if (parity != 0) t->c_cflag |= PARENB;
  // VMIN 1: poll wakes on every byte, and a read with nothing waiting says
  // EAGAIN, so a read of 0 bytes can only mean a hang-up.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  speed_t speed{};
  if (!SpeedFor(baud, &speed)) return false;
  return cfsetispeed(t, speed) == 0 && cfsetospeed(t, speed) == 0;
}

// Switches the driver's low-latency flag; false when the driver has no such
// setting or refuses it, or it already is as asked.
bool SetLowLatency(int fd, bool on) {
#if defined(__linux__)
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
  if (((info.flags & ASYNC_LOW_LATENCY) != 0) == on) return false;
  if (on) {
    info.flags |= ASYNC_LOW_LATENCY;
  } else {
    info.flags &= ~ASYNC_LOW_LATENCY;
  }
  return ioctl(fd, TIOCSSERIAL, &info) == 0;
#else
  (void)fd;
  (void)on;
  return false;
#endif
}

// Reads up to `count` bytes under the read limits; with `complete`, ends as
// soon as it finds the bytes whole. Answers the bytes read; `*whole` tells
// whether `complete` ended the read.
uint32_t ReadLoop(int fd, unsigned char* bytes, uint32_t count, const ReplyComplete* complete,
                  bool* whole) {
  ReadDeadline deadline(MonotonicNs(), count, CSerialPort::kReadPerByteMs,
                        CSerialPort::kReadConstantMs, CSerialPort::kReadIntervalMs);
  uint32_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, bytes + got, count - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      deadline.BytesArrived(MonotonicNs());
      if (complete != nullptr && (*complete)(reinterpret_cast<const char*>(bytes), got)) {
        *whole = true;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0 bytes or EIO: the line has hung up.
    if (n == 0 || errno != EAGAIN) break;

    const int64_t left = deadline.RemainingNs(MonotonicNs());
    if (left == 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ReadDeadline::PollMs(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Waiting input is read before a hang-up ends the read.
    if (r > 0 && (p.revents & POLLIN) == 0) break;
  }
  return got;
}

}  // namespace

CSerialPort::CSerialPort(std::string portMapRoot)
    : handle_(kNoPort), lineSettings_{}, portMapRoot_(std::move(portMapRoot)) {}

CSerialPort::~CSerialPort() {
  Close();
}

bool CSerialPort::IsOpen() const {
  return handle_ != kNoPort;
}

bool CSerialPort::Open(const char* name, uint32_t baud, int parity) {
  if (IsOpen()) return false;
  const std::string root = portMapRoot_.empty() ? DefaultSettingsDirectory() : portMapRoot_;
  const std::string path = ResolvePortPath(name, root, LinkExists);
  if (path.empty()) return false;

  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // flock keeps out every other channel, root's included; TIOCEXCL keeps out
  // other programs that do not take the lock.
  if (!isatty(fd) || tcgetattr(fd, &lineSettings_) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return false;
  }
  handle_ = fd;
  lowLatencySet_ = SetLowLatency(fd, true);
  // As with SetCommState on Windows, a port that cannot take the line settings
  // stays held until Close.
  return ApplyLine(&lineSettings_, baud, parity) && tcsetattr(fd, TCSANOW, &lineSettings_) == 0;
}

void CSerialPort::Close() {
  if (!IsOpen()) return;
  if (lowLatencySet_) SetLowLatency(handle_, false);
  lowLatencySet_ = false;
  // A pseudo-terminal keeps its exclusive flag after the last close while the
  // other side is open; clear it so the port can be opened again.
  ioctl(handle_, TIOCNXCL);
  flock(handle_, LOCK_UN);
  close(handle_);
  handle_ = kNoPort;
}

bool CSerialPort::Write(const void* buffer, uint32_t count) {
  if (!IsOpen()) return false;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = write(handle_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;
    pollfd p{handle_, POLLOUT, 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

bool CSerialPort::Read(void* buffer, uint32_t count) {
  if (!IsOpen()) return false;
  bool whole = false;
  return ReadLoop(handle_, static_cast<unsigned char*>(buffer), count, nullptr, &whole) == count;
}

bool CSerialPort::ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) {
  if (!IsOpen()) return false;
  bool whole = false;
  const uint32_t got = ReadLoop(handle_, static_cast<unsigned char*>(buffer), max,
                                complete ? &complete : nullptr, &whole);
  return whole || got == max;
}

void CSerialPort::Purge() {
  if (IsOpen()) tcflush(handle_, TCIOFLUSH);
}
