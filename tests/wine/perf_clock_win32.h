// Milliseconds on the performance counter, for timing tests under Wine: the
// tick count there moves in steps that grow when the machine is busy.
#pragma once

#include <windows.h>

inline double PerfNowMs() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}
