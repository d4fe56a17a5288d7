#include "tests/wine/sim_control_win32.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "tests/wine/perf_clock_win32.h"

namespace {

constexpr double kAnswerTimeoutMs = 3000.0;

std::mutex mu;
HANDLE port = INVALID_HANDLE_VALUE;

std::string PortName() {
  const char* name = std::getenv("HALVORIN_SIM_CONTROL");
  return std::string("//./") + (name != nullptr && *name != '\0' ? name : "COM4");
}

bool OpenPort(std::string* error) {
  if (port != INVALID_HANDLE_VALUE) return true;
  const std::string name = PortName();
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "error cannot open " + name + " (run under tests/wine/with-sim)";
    return false;
  }
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts;
  ZeroMemory(&timeouts, sizeof timeouts);
  // Return as soon as a byte is there, or after 100 ms without one.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = 100;
  bool good = GetCommState(h, &dcb) != 0;
  if (good) {
    dcb.BaudRate = CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    good = SetCommState(h, &dcb) != 0 && SetCommTimeouts(h, &timeouts) != 0;
  }
  if (!good) {
    CloseHandle(h);
    *error = "error cannot set up " + name;
    return false;
  }
  port = h;
  return true;
}

void ClosePort() {
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  port = INVALID_HANDLE_VALUE;
}

// Bytes read past the last answer line.
std::string pending;
// A request went unanswered: its answer may still come, and must not be
// taken for the next one's.
bool stale = false;
unsigned syncs = 0;

bool Send(const std::string& line) {
  const std::string request = line + "\n";
  DWORD written = 0;
  return WriteFile(port, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) &&
         written == request.size();
}

// The next answer line without its line end; false when none comes within
// kAnswerTimeoutMs or the port fails.
bool NextLine(std::string* line) {
  const double start = PerfNowMs();
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      *line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    if (PerfNowMs() - start >= kAnswerTimeoutMs) return false;
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &got, nullptr)) {
      // A port that failed is opened afresh by the next request.
      ClosePort();
      return false;
    }
    pending.append(buffer, got);
  }
}

// Skips late answers up to that of a request of our own whose answer names
// it: the simulator quotes an unknown request back.
bool Resync(std::string* error) {
  const std::string token = "sync-" + std::to_string(++syncs);
  if (!Send(token)) {
    ClosePort();
    *error = "error cannot write to the control port";
    return false;
  }
  std::string line;
  while (NextLine(&line)) {
    if (line.find(token) != std::string::npos) return true;
  }
  *error = "error no answer on the control port to \"" + token + "\"";
  return false;
}

}  // namespace

std::string SimControl(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  std::string error;
  if (!OpenPort(&error)) return error;
  // Whatever has come so far answers nothing still asked.
  PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT);
  pending.clear();
  if (stale) {
    if (!Resync(&error)) return error;
    stale = false;
  }
  if (!Send(line)) {
    ClosePort();
    return "error cannot write to the control port";
  }
  std::string answer;
  if (NextLine(&answer)) return answer;
  stale = true;
  return "error no answer on the control port to \"" + line + "\"";
}

void SimControlClose() {
  std::lock_guard<std::mutex> lock(mu);
  ClosePort();
}
