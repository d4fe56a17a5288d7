/*
 * Opens a COM port with blocking, non-overlapped calls and applies the line settings and time-outs
 * that the class promises. Open must succeed before the transfer calls can work, and Close returns
 * the object to the state in which Open is accepted again. INVALID_HANDLE_VALUE in handle_ is the
 * only record of being closed.
 */
#include "driver/serial_port.h"

#include "driver/serial_names.h"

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

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = kReadIntervalMs;
  // Example: a 13-byte read ends after 4 x 13 + 100 = 152 ms at the latest.
  timeouts.ReadTotalTimeoutMultiplier = kReadPerByteMs;
  timeouts.ReadTotalTimeoutConstant = kReadConstantMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  // GetCommState needs the structure's size first; it then fills in the port's present settings,
  // so that only the four fields below change.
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
  DWORD got = 0;
  // ReadFile also succeeds when a time-out cuts the read short, so only the byte count tells a
  // full read.
  return ReadFile(handle_, buffer, count, &got, nullptr) && got == count;
}

void CSerialPort::Purge() {
  PurgeComm(handle_, PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}
