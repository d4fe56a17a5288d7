// The simulator's control line: how a test drives the simulator when it can
// only reach it as a serial port (a Windows test under Wine opens it as COM4).
//
// Requests are text lines ending in "\n" (a "\r" before it is dropped). Each
// request gets exactly one answer line: "ok", "error <why>", or the data
// asked for.
//
//   fault <TEXT>        set the fault script (sim/fault.h); "fault none" clears
//   fault               answers the script in force
//   send <hex bytes>    send bytes unsolicited, e.g. "send 2a" or "send 50 3d"
//   position            answers the position, e.g. "3500"
//   set-position N      put the focuser at N (stops a move, no "*")
//   temperature T       set the temperature, degrees Celsius
//   temperature         answers the temperature, e.g. "12.00"
//   frame <TEXT>        set the position frame (sim/protocol.h)
//   transcript          answers the commands received since the last clear,
//                       space-separated, ending in "ok": "FMMODE FPOSRO ok"
//   clear               empty the transcript
//   state               answers "position=N mode=manual|serial|compensating
//                       profile=none|A|B moving=0|1 temperature=T"
//   reset               back to the state at start
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/fault.h"
#include "sim/protocol.h"

namespace sim {

class FocuserSimulator;

struct ControlRequest {
  enum class Kind {
    kFault,
    kSend,
    kPosition,
    kSetPosition,
    kTemperature,
    kFrame,
    kTranscript,
    kClear,
    kState,
    kReset,
  };
  Kind kind = Kind::kState;
  bool query = false;   // fault, temperature without an argument
  FaultScript fault;    // fault
  std::string bytes;    // send
  int32_t number = 0;   // set-position
  double value = 0;     // temperature
  PositionFrame frame;  // frame
};

struct ControlParse {
  bool ok = false;
  ControlRequest request;
  std::string error;
};

ControlParse ParseControlLine(std::string_view line);

// Carries out a request; returns the answer line without its "\n".
std::string RunControl(FocuserSimulator& simulator, const ControlRequest& request);
// Parse and run one line; a bad line answers "error <why>".
std::string HandleControlLine(FocuserSimulator& simulator, std::string_view line);

}  // namespace sim
