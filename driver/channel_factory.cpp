/*
 * Builds each serial port with nothrow new, so exhausted memory yields null, not an exception.
 */
#include <new>

#include "driver/focuser.h"
#include "driver/serial_port.h"

ChannelFactory SystemChannelFactory() {
  return [] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort()); };
}
