// CSerialPort: the serial channel on the real platform (Win32 or POSIX).
//
// Line: the caller's baud rate, 8 data bits, no parity (even on request), 1 stop
// bit; every other line setting is kept as the port had it.
// Read time-outs: a read of n bytes ends when all have arrived, after 4 ms x n +
// 100 ms in total, or when more than 200 ms pass between two bytes. Writes block
// until the port has taken every byte. ReadReply keeps the same limits and
// ends sooner, when its caller finds the reply whole.
// On Linux, Open asks the port's driver for low latency (a USB adapter then
// hands over each byte at once rather than after its latency timer); a port
// that refuses (a pseudo-terminal, most UARTs) is used as it is, and Close
// puts the flag back.
// One thread at a time; no locks. Not copyable.
#pragma once

#include <cstdint>
#include <string>

#include "driver/serial_channel.h"

#if defined(_WIN32)
#include <windows.h>
using PortHandle = HANDLE;
using LineSettings = DCB;
#else
#include <termios.h>
using PortHandle = int;  // file descriptor, -1 when none
using LineSettings = struct termios;
#endif

class CSerialPort final : public SerialChannel {
 public:
  // `portMapRoot` is where the POSIX backend looks for its port links
  // (`<root>/ports/comN`); empty means the default settings directory. Windows
  // ignores it: the system maps COM names itself.
  explicit CSerialPort(std::string portMapRoot = {});
  ~CSerialPort() override;  // as Close
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // A name that does not begin with "/" gets the device prefix "//./" in front
  // ("COM3" opens "//./COM3").
  bool Open(const char* name, uint32_t baud, int parity) override;
  void Close() override;
  bool Write(const void* buffer, uint32_t count) override;
  bool Read(void* buffer, uint32_t count) override;
  bool ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) override;
  void Purge() override;

  bool IsOpen() const;

  // Per-read limits, in milliseconds.
  static constexpr uint32_t kReadIntervalMs = 200;
  static constexpr uint32_t kReadPerByteMs = 4;
  static constexpr uint32_t kReadConstantMs = 100;

 private:
  PortHandle handle_;
  LineSettings lineSettings_;
  std::string portMapRoot_;
#if defined(_WIN32)
  // The total read time-out ReadReply last set; 0 while Open's are in force.
  uint32_t replyTimeoutMs_ = 0;
#else
  bool lowLatencySet_ = false;  // switched on by Open, put back by Close
#endif
};
