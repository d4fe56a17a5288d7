// service_probe: the service wrapper around a server that does nothing, for
// what the real server cannot be made to do on purpose: a stop it never
// finishes, and an exit code of its own.
//
//   service_probe [--hang] [--exit N] [--log-dir DIR]
//
// As a service it reports running, waits for the stop, then ends with N (0
// by default); with --hang it never returns from the stop. In a console it
// prints "console" and ends with 3.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alpaca/service_win32.h"

int wmain(int argc, wchar_t** argv) {
  bool hang = false;
  int exitCode = 0;
  alpaca::ServiceOptions options;
  options.stopLimit = std::chrono::milliseconds(3000);
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--hang") {
      hang = true;
    } else if (arg == L"--exit" && i + 1 < argc) {
      exitCode = std::wcstol(argv[++i], nullptr, 10);
    } else if (arg == L"--log-dir" && i + 1 < argc) {
      options.logDirectory = argv[++i];
    }
  }
  std::string error;
  const std::optional<int> served = alpaca::RunAsServiceIfStarted(
      options,
      [&](alpaca::ServiceSession& session) {
        session.Log()(alpaca::LogLevel::kInfo, "probe serving");
        session.Running();
        session.WaitForStop();
        session.Log()(alpaca::LogLevel::kInfo, "probe stopping");
        if (hang) Sleep(INFINITE);
        return exitCode;
      },
      &error);
  if (served) return *served;
  if (!error.empty()) {
    std::fprintf(stderr, "service_probe: %s\n", error.c_str());
    return 2;
  }
  std::printf("console\n");
  return 3;
}
