#include "driver/serial_port.h"

#include "driver/serial_names.h"
#include "driver/serial_timing.h"

namespace {

int64_t MonotonicNs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const int64_t ticks = static_cast<int64_t>(now.QuadPart);
  // In two parts, so that a long uptime cannot overflow the product.
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

COMMTIMEOUTS FixedTimeouts() {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = CSerialPort::kReadIntervalMs;
  timeouts.ReadTotalTimeoutMultiplier = CSerialPort::kReadPerByteMs;
  timeouts.ReadTotalTimeoutConstant = CSerialPort::kReadConstantMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  return timeouts;
}

// A read under these returns once the bytes it asks for are there, else
// after `ms` in total, like Open's time-outs without the interval limit.
COMMTIMEOUTS ReplyTimeouts(uint32_t ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = ms;
  return timeouts;
}

}  // namespace

CSerialPort::CSerialPort(std::string portMapRoot)
    : handle_(INVALID_HANDLE_VALUE), lineSettings_{}, portMapRoot_(std::move(portMapRoot)) {}

CSerialPort::~CSerialPort() {
  Close();
}

bool CSerialPort::IsOpen() const {
  return handle_ != INVALID_HANDLE_VALUE;
}

bool CSerialPort::Open(const char* name, uint32_t baud, int parity) {
  if (IsOpen()) return false;
  // The prefix reaches ports above COM9, which have no plain DOS name.
  const std::string path = WithDevicePrefix(name);
  handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) return false;

  COMMTIMEOUTS timeouts = FixedTimeouts();
  replyTimeoutMs_ = 0;
  lineSettings_.DCBlength = sizeof(lineSettings_);
  if (!GetCommState(handle_, &lineSettings_) || !SetCommTimeouts(handle_, &timeouts)) {
    Close();
    return false;
  }

  lineSettings_.BaudRate = baud;
  lineSettings_.ByteSize = 8;
  lineSettings_.Parity = parity != 0 ? EVENPARITY : NOPARITY;
  lineSettings_.StopBits = ONESTOPBIT;
  // On failure the handle stays: the owner's Close releases it.
  return SetCommState(handle_, &lineSettings_) != 0;
}

void CSerialPort::Close() {
  if (!IsOpen()) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool CSerialPort::Write(const void* buffer, uint32_t count) {
  DWORD written = 0;
  return WriteFile(handle_, buffer, count, &written, nullptr) && written == count;
}

bool CSerialPort::Read(void* buffer, uint32_t count) {
  // Only after a ReadReply, which the COM DLL never makes: its reads keep
  // Open's time-outs untouched.
  if (replyTimeoutMs_ != 0) {
    COMMTIMEOUTS timeouts = FixedTimeouts();
    if (!SetCommTimeouts(handle_, &timeouts)) return false;
    replyTimeoutMs_ = 0;
  }
  DWORD got = 0;
  return ReadFile(handle_, buffer, count, &got, nullptr) && got == count;
}

bool CSerialPort::ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) {
  auto* bytes = static_cast<char*>(buffer);
  // The limits of Read(max), kept by this loop rather than by the port.
  ReadDeadline deadline(MonotonicNs(), max, kReadPerByteMs, kReadConstantMs, kReadIntervalMs);
  uint32_t got = 0;
  while (got < max) {
    const int64_t left = deadline.RemainingNs(MonotonicNs());
    if (left == 0) break;
    // What is queued, or else one byte: either read returns as soon as its
    // bytes are there, so the reply is looked at as it arrives.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) break;
    uint32_t want = status.cbInQue > 0 ? static_cast<uint32_t>(status.cbInQue) : 1;
    if (want > max - got) want = max - got;
    const uint32_t ms = static_cast<uint32_t>(ReadDeadline::PollMs(left));
    if (ms != replyTimeoutMs_) {
      COMMTIMEOUTS timeouts = ReplyTimeouts(ms);
      if (!SetCommTimeouts(handle_, &timeouts)) break;
      replyTimeoutMs_ = ms;
    }
    DWORD n = 0;
    const int64_t before = MonotonicNs();
    if (!ReadFile(handle_, bytes + got, want, &n, nullptr)) break;
    if (n == 0) {
      // Nothing long before the time-out: a port that fails at once is not
      // asked again in a spin.
      if ((MonotonicNs() - before) * 2 < static_cast<int64_t>(ms) * 1000000) break;
      continue;  // the time-out: the loop looks at the deadline again
    }
    got += n;
    deadline.BytesArrived(MonotonicNs());
    if (complete && complete(bytes, got)) return true;
  }
  return got == max;
}

void CSerialPort::Purge() {
  PurgeComm(handle_, PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}
