#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/platform.h"

namespace cli {

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  if (interrupted) {
    // A second Ctrl-C: the user does not want to wait for a clean unlink.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  interrupted = 1;
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  // A reader that goes away (focuser status | head -1) must not end the
  // process before it has unlinked.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
  return interrupted != 0;
}

void SleepInterruptibly(long long ms) {
  if (ms <= 0) return;
  struct timespec pause;
  pause.tv_sec = static_cast<time_t>(ms / 1000);
  pause.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  nanosleep(&pause, nullptr);
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace cli
