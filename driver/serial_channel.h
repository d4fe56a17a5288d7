// The driver's path to the focuser: one serial port, exact byte counts.
// CSerialPort implements it on each platform; tests hand CFocuser a scripted one.
#pragma once

#include <cstdint>
#include <functional>

// Says whether the `count` bytes received so far hold a whole reply.
using ReplyComplete = std::function<bool(const char* bytes, uint32_t count)>;

class SerialChannel {
 public:
  virtual ~SerialChannel() = default;

  // Opens the port at `baud`, 8 data bits, even parity when `parity` is nonzero
  // (else none), 1 stop bit, with the fixed read time-outs. Called once, on a new
  // channel. On false no port is held, unless only the final configuration step
  // failed; Close or destruction releases it then.
  virtual bool Open(const char* name, uint32_t baud, int parity) = 0;
  // Afterwards no port is open. Does nothing on a channel without a port.
  virtual void Close() = 0;
  // True only if all `count` bytes were written, exactly as passed.
  virtual bool Write(const void* buffer, uint32_t count) = 0;
  // True only if exactly `count` bytes arrived within the time-outs. Whatever
  // bytes did arrive lie at the start of `buffer`; the rest is left as it was.
  virtual bool Read(void* buffer, uint32_t count) = 0;
  // Reads as Read(buffer, max) does, under the same time-outs, but ends as
  // soon as `complete` finds a whole reply among the bytes received so far.
  // It is asked each time bytes arrive, never because of a pause: a reply may
  // come in bursts. True when it found one or all `max` bytes arrived. A
  // channel that cannot watch the bytes arrive reads as Read does. The COM
  // DLL's driver object never reads this way.
  virtual bool ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) {
    (void)complete;
    return Read(buffer, max);
  }
  // Drops unread input and unsent output.
  virtual void Purge() = 0;
};
