// The serial line's seams on Windows, apart so that tests reach them.
#pragma once

#include <string>

#include "driver/focuser.h"

namespace device {

// What the user reads when COM `name` could not be opened with Win32 error
// `error`: for a port another program holds (Windows refuses a second open of
// a COM port with access denied or a sharing violation) a sentence that says
// so; empty for every other error, which keeps the driver's own message.
std::string PortOpenProblem(const std::string& name, unsigned long error);

// Channels from `inner` that note, on the opening thread, why an open failed,
// for the connect's message (see PortOpenFailure in device_impl.h).
ChannelFactory NotingOpenFailures(ChannelFactory inner);

}  // namespace device
