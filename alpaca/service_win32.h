// focuser-alpaca as a Windows service. The same executable runs in a console;
// which of the two it is, the service manager's dispatcher tells: it refuses
// a process it did not start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "alpaca/log.h"

namespace alpaca {

// The service's name, as `sc` and the installer know it.
inline constexpr wchar_t kServiceName[] = L"HalvorinFocuserAlpaca";
inline constexpr char kServiceLogFile[] = "focuser-alpaca.log";

// What the server sees of the service manager while it serves.
class ServiceSession {
 public:
  // The service's log (a rotated file under ProgramData, see log_file_win32.h).
  virtual LogFn Log() = 0;
  // The server listens: the manager reports the service running, and from now
  // on accepts a stop.
  virtual void Running() = 0;
  // Blocks until the manager asks the service to stop (a stop, or Windows
  // shutting down).
  virtual void WaitForStop() = 0;
  // `request` is called once, on the manager's thread, when the stop is
  // asked (at once when it has been already).
  virtual void OnStop(std::function<void()> request) = 0;

 protected:
  ~ServiceSession() = default;
};

// Serves until session.WaitForStop() returns, then stops: every move's
// monitoring ended and every focuser unlinked. The exit code: 0 for a clean
// stop; any other is reported to the manager as a failure, for which it
// restarts the service.
using ServeFn = std::function<int(ServiceSession& session)>;

struct ServiceOptions {
  LogLevel logLevel = LogLevel::kInfo;
  // Empty: %ProgramData%\Halvorin Focuser (PrepareServiceLogDirectory).
  std::wstring logDirectory;
  // After a stop is asked, the process ends this long after at the latest,
  // whatever the server is still waiting for.
  std::chrono::milliseconds stopLimit{10000};
};

// When the service manager started this process: runs `serve` as the service
// and returns its exit code once the manager has been told it stopped.
// nullopt when this is a console program (the caller runs its console form);
// `error` then stays empty, or says why the dispatcher failed otherwise.
std::optional<int> RunAsServiceIfStarted(const ServiceOptions& options, ServeFn serve,
                                         std::string* error);

}  // namespace alpaca
