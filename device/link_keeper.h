// The link keeper: the rules by which the device notices that its serial line
// is gone and links again by itself while a client still wants the focuser.
//
// - The line counts as lost when a write to it fails, when a read fails in
//   under half its time-out (a live line that stays silent lasts the whole
//   time-out; a hung-up one or a pulled adapter fails at once), or, while
//   linked and idle, when the serial device the port reaches is gone or is
//   another one than was linked (checked every Options::watchEvery).
// - Then the port is closed at once, every member that needs the link answers
//   msg::kLinkLost, and attempts follow: the first at once, then after 1 s,
//   2 s, 4 s, 8 s and every 10 s. While the device is absent no attempt is
//   made; it is looked for every kPresencePoll and tried as soon as it shows,
//   or as soon as another device than the one last tried is at the port (an
//   adapter out and in again between two looks).
// - An attempt links, reads the position, switches compensation on again if
//   the client had it on, and only then reports the focuser connected. A move
//   the outage cut short is not resumed: IsMoving answers
//   msg::kMoveInterrupted until the next move.
// - A client's Disconnect ends the retrying; it returns once an attempt under
//   way has ended (at most a handshake, about 1.1 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "driver/driver_clock.h"
#include "driver/focuser.h"

namespace device {

// How often an absent device is looked for during an outage.
inline constexpr std::chrono::milliseconds kPresencePoll{250};

// The wait before the next attempt after `failures` failed ones (1 or more):
// 1 s doubling, at most 10 s.
std::chrono::milliseconds ReconnectDelay(int failures);

// What the channels of one device have seen of their line. Touched only under
// the device's line lock.
struct LineWatch {
  bool lost = false;
  std::string why;
  void Reset() {
    lost = false;
    why.clear();
  }
};

// Channels from `inner` that tell `watch` when their line is lost; `clock`
// times the reads.
ChannelFactory WatchChannels(ChannelFactory inner, DriverClock& clock, LineWatch& watch);

// The device path that COM `portNumber` reaches: the target of its entry in
// the port map of `root`, or /dev/ttyS{n-1}, as the channel would open it.
std::string PortPath(const std::string& root, int portNumber);
// The platform's identity of the serial device at `path`, followed through
// every link; 0 when there is none.
uint64_t PathIdentity(const std::string& path);
// PathIdentity(PortPath(root, portNumber)).
uint64_t PortIdentity(const std::string& root, int portNumber);

}  // namespace device
