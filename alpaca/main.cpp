// focuser-alpaca: the focusers of this machine as ASCOM Alpaca devices on the
// network. Serves until SIGINT or SIGTERM, then unlinks every focuser and
// ends; the run itself is alpaca::RunServer (alpaca/run_server.h).
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "alpaca/run_server.h"

int main(int argc, char** argv) {
  alpaca::RunOptions options;
  int exitCode = 0;
  if (!alpaca::ParseRunOptions(argc, argv, &options, &exitCode)) return exitCode;

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals are taken by sigwait alone, never by a handler on a random
  // thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Shared with the waiting thread, which is left waiting when the run ends
  // on its own (it could not start) and may wake while the process ends.
  auto stop = std::make_shared<alpaca::StopSignal>();
  std::thread([stop, stopSignals] {
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    stop->Request(strsignal(signalNumber));
  }).detach();
  return alpaca::RunServer(options, *stop);
}
