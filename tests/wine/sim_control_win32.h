// The focuser simulator's control line, for Windows tests run under
// tests/wine/with-sim. The port is $HALVORIN_SIM_CONTROL ("COM4" by default);
// the requests and answers are those of sim/control.h, e.g.
//
//   SimControl("fault ack-at:3")   -> "ok"
//   SimControl("position")         -> "3500"
//   SimControl("transcript")       -> "FMMODE FPOSRO ok"
//
// The port stays open between calls; calls are serialised.
#pragma once

#include <string>

// Sends one request line and returns the answer line without its line end.
// When the port cannot be opened or no answer comes within 3 seconds, the
// result begins "error " and says so; an answer that comes later is skipped,
// not taken for the next request's.
std::string SimControl(const std::string& line);

// Closes the control port (it reopens at the next call).
void SimControlClose();
