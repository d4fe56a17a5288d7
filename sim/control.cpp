/*
 * Parses one text request for the simulator, carries it out and produces the one-line answer.
 * HandleControlLine joins the two halves: ParseControlLine checks the syntax and fills a
 * ControlRequest without touching the simulator, and RunControl acts on it. Checks that depend on
 * the simulator's state, such as the highest position, wait for RunControl. Errors from either
 * half come back as "error <why>".
 */
#include "sim/control.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/simulator.h"

namespace sim {
namespace {

constexpr size_t kMaxSendBytes = 256;

// Returns a view into the caller's text, so that text must outlive the result. Line ends are
// dropped only at the back.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs up digits, holding the first of each pair in high (-1 when none waits). Blanks may
// separate bytes but not split one: "2a 50" gives two bytes, "2 a" fails. Bytes are appended as
// they are found, so a failed parse can leave some behind.
bool ParseHex(std::string_view text, std::string* bytes) {
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return false;
      continue;
    }
    const int v = Hex(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      bytes->push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting in high means an odd count, as in "2a5".
  return high < 0 && !bytes->empty() && bytes->size() <= kMaxSendBytes;
}

bool ParseInt(std::string_view text, int32_t* out) {
  // Ten characters at most keep the sum well within int64_t. Ten digits can still exceed int32_t,
  // for example 9999999999, which the range check below refuses.
  if (text.empty() || text.size() > 10) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (text[0] == '-') value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool ParseDouble(std::string_view text, double* out) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be used up, so "12x" fails. strtod also accepts "inf" and "nan", hence the
  // isfinite test.
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kSerial:
      return "serial";
    case Mode::kCompensating:
      return "compensating";
    case Mode::kManual:
      break;
  }
  return "manual";
}

const char* ProfileName(Profile profile) {
  switch (profile) {
    case Profile::kA:
      return "A";
    case Profile::kB:
      return "B";
    case Profile::kNone:
      break;
  }
  return "none";
}

std::string Format2(double value) {
  char text[64];
  // snprintf cuts the text at 63 characters, which a large finite value such as 1e80 would exceed.
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

ControlParse ParseControlLine(std::string_view line) {
  ControlParse result;
  line = Trim(line);
  // Without a blank, space is npos: substr then takes the whole line as the verb, and the argument
  // stays empty.
  const size_t space = line.find_first_of(" \t");
  const std::string_view verb = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : Trim(line.substr(space + 1));
  ControlRequest& request = result.request;
  // For the verbs that stand alone. ok stays false when anything follows the verb, so "clear now"
  // is refused rather than run as "clear".
  auto noArgument = [&](ControlRequest::Kind kind) {
    request.kind = kind;
    if (!argument.empty()) {
      result.error = std::string(verb) + " takes no argument";
      return;
    }
    result.ok = true;
  };

  if (verb == "fault") {
    request.kind = ControlRequest::Kind::kFault;
    if (argument.empty()) {
      request.query = true;
      result.ok = true;
      return result;
    }
    FaultParse fault = ParseFault(argument);
    if (!fault.ok) {
      result.error = fault.error;
      return result;
    }
    request.fault = std::move(fault.script);
    result.ok = true;
  } else if (verb == "send") {
    request.kind = ControlRequest::Kind::kSend;
    // An empty argument also fails here, because ParseHex wants at least one byte.
    if (!ParseHex(argument, &request.bytes)) {
      result.error = "send takes 1 to 256 bytes in hex, e.g. \"send 2a\"";
      return result;
    }
    result.ok = true;
  } else if (verb == "position") {
    noArgument(ControlRequest::Kind::kPosition);
  } else if (verb == "set-position") {
    request.kind = ControlRequest::Kind::kSetPosition;
    if (!ParseInt(argument, &request.number)) {
      result.error = "set-position takes a whole number of steps";
      return result;
    }
    result.ok = true;
  } else if (verb == "temperature") {
    request.kind = ControlRequest::Kind::kTemperature;
    // No argument turns the request into a question; RunControl then answers the present value and
    // ignores request.value.
    if (argument.empty()) {
      request.query = true;
    } else if (!ParseDouble(argument, &request.value)) {
      result.error = "temperature takes degrees Celsius, e.g. \"temperature -3.5\"";
      return result;
    }
    result.ok = true;
  } else if (verb == "frame") {
    request.kind = ControlRequest::Kind::kFrame;
    FrameParse frame = ParsePositionFrame(argument);
    if (!frame.ok) {
      result.error = frame.error;
      return result;
    }
    request.frame = frame.frame;
    result.ok = true;
  } else if (verb == "transcript") {
    noArgument(ControlRequest::Kind::kTranscript);
  } else if (verb == "clear") {
    noArgument(ControlRequest::Kind::kClear);
  } else if (verb == "state") {
    noArgument(ControlRequest::Kind::kState);
  } else if (verb == "reset") {
    noArgument(ControlRequest::Kind::kReset);
  } else if (verb.empty()) {
    result.error = "empty request";
  } else {
    result.error = "unknown request \"" + std::string(verb) + "\"";
  }
  return result;
}

// Expects a request that parsed with ok set. It reads just the fields that belong to the request's
// kind; the others hold their defaults.
std::string RunControl(FocuserSimulator& simulator, const ControlRequest& request) {
  switch (request.kind) {
    case ControlRequest::Kind::kFault:
      if (request.query) return FormatFault(simulator.Fault());
      simulator.SetFault(request.fault);
      return "ok";
    case ControlRequest::Kind::kSend:
      simulator.SendRaw(request.bytes);
      return "ok";
    case ControlRequest::Kind::kPosition:
      return std::to_string(simulator.Position());
    case ControlRequest::Kind::kSetPosition:
      // The upper limit depends on the simulated model, so the parser cannot check it.
      if (request.number < 0 || request.number > simulator.MaxStep()) {
        return "error position must be 0 to " + std::to_string(simulator.MaxStep());
      }
      simulator.SetPosition(request.number);
      return "ok";
    case ControlRequest::Kind::kTemperature:
      if (request.query) return Format2(simulator.Temperature());
      simulator.SetTemperature(request.value);
      return "ok";
    case ControlRequest::Kind::kFrame:
      simulator.SetFrame(request.frame);
      return "ok";
    case ControlRequest::Kind::kTranscript: {
      std::string answer;
      // Each command brings its own trailing blank, so an empty transcript answers plain "ok".
      for (const std::string& command : simulator.Commands()) answer += command + ' ';
      return answer + "ok";
    }
    case ControlRequest::Kind::kClear:
      simulator.ClearTranscript();
      return "ok";
    case ControlRequest::Kind::kState:
      return "position=" + std::to_string(simulator.Position()) +
             " mode=" + ModeName(simulator.DeviceMode()) +
             " profile=" + ProfileName(simulator.CompensationProfile()) +
             " moving=" + (simulator.Moving() ? "1" : "0") +
             " temperature=" + Format2(simulator.Temperature());
    case ControlRequest::Kind::kReset:
      simulator.Reset();
      return "ok";
  }
  // Each case above returns, so this serves only a value outside the enum.
  return "error unknown request";
}

std::string HandleControlLine(FocuserSimulator& simulator, std::string_view line) {
  const ControlParse parsed = ParseControlLine(line);
  // A line that fails to parse leaves the simulator unchanged.
  if (!parsed.ok) return "error " + parsed.error;
  return RunControl(simulator, parsed.request);
}

}  // namespace sim
