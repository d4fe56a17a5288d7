// The INDI driver under a real indiserver against the simulator: how long
// from the "*" that ends a move on the line to the Ok state of
// ABS_FOCUS_POSITION reaching a client, median and worst over many moves; and
// the driver's CPU while idle and while it follows a long move.
//
// indiserver listens on every address and has no option to bind to one, so
// the benchmark runs itself in a network namespace of its own, where only
// loopback exists.
//
//   indi_bench [--moves N] [--idle-s S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_indi.h"
#include "bench/bench_support.h"
#include "settings/file_store.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
// INDI messages are addressed by device name, so this must equal the name the driver announces.
constexpr char kDevice[] = "Halvorin Focuser";

// The steady clock has an arbitrary start, so only differences between these values mean anything.
double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// CPU time of all threads of a process, in seconds, from the scheduler's
// nanosecond counters (the tick counts of /proc/PID/stat are too coarse for a
// mostly idle driver).
double CpuSeconds(pid_t pid) {
  // Sums over the threads alive at this moment. If the task directory cannot be opened, the error
  // code leaves the loop empty and the result is 0.
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    // The first field is the time spent on the CPU in nanoseconds. A thread that ended after it
    // was listed fails to read and adds nothing.
    if (in >> onCpu) ns += onCpu;
  }
  return ns / 1e9;
}

// Takes the first child listed for the parent's main thread, or 0 if there is none, so call it
// only once the driver is known to be running.
pid_t ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

std::string AbsMove(int32_t target) {
  return std::string("<newNumberVector device=\"") + kDevice +
         "\" name=\"ABS_FOCUS_POSITION\"><oneNumber name=\"FOCUS_ABSOLUTE_POSITION\">" +
         std::to_string(target) + "</oneNumber></newNumberVector>\n";
}

}  // namespace

int main(int argc, char** argv) {
  int moves = 50;
  int idleS = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--moves") == 0) moves = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-s") == 0) idleS = std::atoi(argv[i + 1]);
  }
  if (!bench::InPrivateNetwork(argc, argv, "INDI_BENCH_NETNS", "indi_bench")) return 1;

  char pattern[] = "/tmp/halvorin-indi-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string settings = root + "/halvorin";
  std::filesystem::create_directories(settings + "/ports");
  std::filesystem::create_directories(root + "/home");
  DriverSettings s;
  s.portIndex = 2;
  FileSettingsStore(settings).Save(s);

  sim::Options options;
  options.position = 3000;
  options.speed = 20000;
  options.link = settings + "/ports/com3";
  sim::FocuserSimulator simulator(options);
  if (simulator.Start().empty()) {
    std::fprintf(stderr, "indi_bench: simulator: %s\n", simulator.Error().c_str());
    return 1;
  }
  const double simOffset = NowMs() - simulator.NowMs();

  const int port = 7624;  // free: this namespace has nothing else in it
  const pid_t server = fork();
  if (server == 0) {
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    freopen((root + "/server.log").c_str(), "w", stderr);
    execlp("indiserver", "indiserver", "-p", std::to_string(port).c_str(), "-u",
           (root + "/indi.sock").c_str(), "-r", "0", HALVORIN_INDI_DRIVER, nullptr);
    _exit(127);
  }

  int status = 1;
  bench::IndiClient client;
  do {
    if (!client.Connect(port)) {
      std::fprintf(stderr, "indi_bench: no indiserver\n");
      break;
    }
    client.Send("<getProperties version=\"1.7\"/>\n");
    if (client.WaitFor("<defSwitchVector", "name=\"CONNECTION\"", 5000) < 0) {
      std::fprintf(stderr, "indi_bench: the driver did not define CONNECTION\n");
      break;
    }
    client.Send(std::string("<newSwitchVector device=\"") + kDevice +
                "\" name=\"CONNECTION\"><oneSwitch name=\"CONNECT\">On</oneSwitch>"
                "</newSwitchVector>\n");
    if (client.WaitFor("<defNumberVector", "name=\"ABS_FOCUS_POSITION\"", 10000) < 0) {
      std::fprintf(stderr, "indi_bench: connect failed (see %s/server.log)\n", root.c_str());
      break;
    }
    const pid_t driver = ChildOf(server);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idleCpu0 = CpuSeconds(driver);
    const double idleWall0 = NowMs();
    std::this_thread::sleep_for(std::chrono::seconds(idleS));
    const double idleCpu = (CpuSeconds(driver) - idleCpu0) / ((NowMs() - idleWall0) / 1000.0);

    std::vector<double> latencies;
    simulator.ClearTranscript();
    for (int i = 0; i < moves; ++i) {
      const int32_t target = i % 2 == 0 ? 3400 : 3000;
      const size_t starsBefore = simulator.Replies().size();
      client.Send(AbsMove(target));
      // Busy first, so that an earlier Ok is never taken for this move's.
      client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Busy\"", 5000);
      const double ok =
          client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Ok\"", 5000);
      if (ok < 0) {
        std::fprintf(stderr, "indi_bench: move %d did not end\n", i);
        break;
      }
      double star = -1;
      const auto replies = simulator.Replies();
      for (size_t r = starsBefore; r < replies.size(); ++r)
        if (replies[r].bytes == "*") star = replies[r].ms + simOffset;
      if (star >= 0) latencies.push_back(ok - star);
    }

    simulator.SetSpeed(500);
    const double moveCpu0 = CpuSeconds(driver);
    const double moveWall0 = NowMs();
    client.Send(AbsMove(7000));  // 3600 or 4000 steps: about 8 s
    client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Busy\"", 5000);
    client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Ok\"", 20000);
    const double moveS = (NowMs() - moveWall0) / 1000.0;
    const double moveCpu = (CpuSeconds(driver) - moveCpu0) / moveS;

    if (latencies.empty()) break;
    std::sort(latencies.begin(), latencies.end());
    std::printf("moves measured: %zu of %d (400 steps each)\n", latencies.size(), moves);
    std::printf(
        "\"*\" on the line to Ok at the client: median %.2f ms, p90 %.2f ms, worst %.2f ms\n",
        latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back());
    std::printf("driver CPU idle and connected (%d s): %.3f %%\n", idleS, idleCpu * 100);
    std::printf("driver CPU following a %.1f s move: %.3f %%\n", moveS, moveCpu * 100);
    status = 0;
  } while (false);

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  simulator.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
