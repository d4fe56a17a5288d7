// The simulator's text inputs: control lines, fault scripts and position
// frames. A script or frame that parses formats back to a text that parses to
// the same thing; a refused one says why.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/control.h"
#include "sim/fault.h"
#include "sim/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const sim::ControlParse control = sim::ParseControlLine(text);
  if (!control.ok) FUZZ_CHECK(!control.error.empty());

  const sim::FaultParse fault = sim::ParseFault(text);
  if (fault.ok) {
    const std::string formatted = sim::FormatFault(fault.script);
    const sim::FaultParse again = sim::ParseFault(formatted);
    FUZZ_CHECK(again.ok);
    FUZZ_CHECK(again.script == fault.script);
  } else {
    FUZZ_CHECK(!fault.error.empty());
  }

  const sim::FrameParse frame = sim::ParsePositionFrame(text);
  if (frame.ok) {
    const std::string reply = sim::PositionReply(-5, frame.frame);
    const char letter = frame.frame.lower ? 'p' : 'P';
    FUZZ_CHECK(reply.size() >= 2 && reply[0] == letter && reply[1] == '=');
  } else {
    FUZZ_CHECK(!frame.error.empty());
  }
  return 0;
}
