// The setup pages over a fake focuser whose night log is a 30-minute run
// with moves in it, so the browser test can draw a night it cannot wait for.
// Serves 127.0.0.1 on a free port, says "port N" and runs until SIGTERM (or
// until the process that started it ends).
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "alpaca/server.h"
#include "tests/alpaca/fake_focuser.h"
#include "tests/alpaca/night_runs.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  using std::chrono::minutes;
  const auto now = std::chrono::system_clock::now();
  const auto start = std::chrono::time_point_cast<minutes>(now) - minutes(31);
  alpaca_test::FakeFocuser fake;
  fake.connected = true;
  fake.probe = true;
  fake.nightLog = alpaca_test::FallingRun(start);
  fake.position = *fake.nightLog.back().position;
  fake.temperature = *fake.nightLog.back().temperature;
  fake.positionTime = fake.temperatureTime = fake.nightLog.back().time;

  alpaca::ServerOptions options;
  options.bind = "127.0.0.1";
  options.httpPort = 0;
  options.discoveryPort = 0;
  alpaca::AlpacaServer server(fake, options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "setup_page_night: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %d;\n", server.HttpPort());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
