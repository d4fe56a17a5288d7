// The server's run, apart from how a program starts and stops it: the console
// program calls it until Ctrl-C, a service until the service is stopped.
//
//   alpaca::RunOptions options;
//   int exitCode = 0;
//   if (!alpaca::ParseRunOptions(argc, argv, &options, &exitCode)) return exitCode;
//   alpaca::StopSignal stop;           // Request() from any thread ends the run
//   return alpaca::RunServer(options, stop);
//
// RunServer returns once the server is stopped and every focuser unlinked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "alpaca/discovery.h"
#include "alpaca/log.h"

namespace alpaca {

struct RunOptions {
  // Where the settings are: on Windows a registry key below
  // HKEY_LOCAL_MACHINE (32-bit view); empty: the COM driver's own key.
  std::string settings;
  uint16_t httpPort = 11111;  // 0: a free one
  std::string bind = "0.0.0.0";
  uint16_t discoveryPort = kDiscoveryPort;  // 0: no discovery
  // --focuser NAME[=PORT]: served (added when missing), its COM port set.
  std::vector<std::string> focusers;
  // --port PORT (Linux only): focuser 0's port set before the others'.
  std::string firstPort;
  std::vector<std::string> allowHosts;
  LogLevel logLevel = LogLevel::kInfo;
  // Where the log goes; null: standard error, from logLevel.
  LogFn log;
  // Print the "listening on" line to standard output once serving.
  bool announce = true;
  // Called once serving (the service reports itself running then).
  std::function<void()> serving;
};

// Reads the command line (the Linux server's options). False when the
// program is to end now (--help, a bad option), with its exit code set and
// the text printed.
bool ParseRunOptions(int argc, char** argv, RunOptions* options, int* exitCode);

// A stop asked for once, from any thread, waited for by the run.
class StopSignal {
 public:
  // `why`, if given, is logged with the stop (the first one asked counts).
  void Request(const std::string& why = {}) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!requested_) why_ = why;
      requested_ = true;
    }
    cv_.notify_all();
  }
  bool Requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }
  // Returns the stop's `why`.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return requested_; });
    return why_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::string why_;
};

// Loads the focusers, serves until `stop` is requested, then stops serving and
// unlinks every focuser. 0 after a requested stop; 1 when the server could not
// start (the reason logged).
int RunServer(const RunOptions& options, StopSignal& stop);

}  // namespace alpaca
