// focuser-alpaca on Windows, in a console: serves until Ctrl-C (or
// Ctrl-Break, or the console's closing), then unlinks every focuser and ends.
// The service form runs the same alpaca::RunServer (alpaca/run_server.h).
#include <windows.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "alpaca/run_server.h"
#include "alpaca/service_win32.h"

namespace {

alpaca::StopSignal* consoleStop = nullptr;
// Set once the run has ended: the console's closing ends the process as soon
// as the handler returns, so the handler waits for the focusers' unlinking.
HANDLE runEnded = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The handler's own thread: the run ends on the main thread.
      if (consoleStop != nullptr) consoleStop->Request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      if (consoleStop != nullptr) consoleStop->Request();
      // Windows ends the process 5 s after the close regardless.
      if (runEnded != nullptr) WaitForSingleObject(runEnded, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  alpaca::RunOptions options;
  int exitCode = 0;
  if (!alpaca::ParseRunOptions(argc, argv, &options, &exitCode)) return exitCode;
  // Started by the service manager: the same run, stopped by the manager and
  // logged to a file (alpaca/service_win32.h).
  alpaca::ServiceOptions service;
  service.logLevel = options.logLevel;
  std::string error;
  const std::optional<int> served = alpaca::RunAsServiceIfStarted(
      service,
      [&options](alpaca::ServiceSession& session) {
        alpaca::RunOptions run = options;
        run.log = session.Log();
        run.announce = false;
        run.serving = [&session] { session.Running(); };
        // Shared with the manager's thread, which may still be inside
        // Request() when the run has ended.
        auto serviceStop = std::make_shared<alpaca::StopSignal>();
        session.OnStop([serviceStop] { serviceStop->Request(); });
        return alpaca::RunServer(run, *serviceStop);
      },
      &error);
  if (served) return *served;
  if (!error.empty()) std::fprintf(stderr, "focuser-alpaca: %s\n", error.c_str());
  // Never destroyed: the console's handler thread may run up to the
  // process's very end.
  consoleStop = new alpaca::StopSignal;
  runEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  const int status = alpaca::RunServer(options, *consoleStop);
  if (runEnded != nullptr) SetEvent(runEnded);
  return status;
}
