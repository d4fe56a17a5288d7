#include "tests/wine/sim_control_win32.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>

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

}  // namespace

std::string SimControl(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  std::string error;
  if (!OpenPort(&error)) return error;
  // An answer left over from a request that timed out is not this one's.
  PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT);
  const std::string request = line + "\n";
  DWORD written = 0;
  if (!WriteFile(port, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
      written != request.size()) {
    ClosePort();
    return "error cannot write to the control port";
  }
  std::string answer;
  const double start = PerfNowMs();
  while (PerfNowMs() - start < kAnswerTimeoutMs) {
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &got, nullptr)) break;
    answer.append(buffer, got);
    const size_t end = answer.find('\n');
    if (end != std::string::npos) {
      answer.resize(end);
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      return answer;
    }
  }
  // A port that failed is opened afresh by the next request.
  ClosePort();
  return "error no answer on the control port to \"" + line + "\"";
}

void SimControlClose() {
  std::lock_guard<std::mutex> lock(mu);
  ClosePort();
}
