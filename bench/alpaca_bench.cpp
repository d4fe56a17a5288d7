// focuser-alpaca under load, against the simulator: GET latency with 1, 10
// and 50 clients polling during a move, the time from "*" on the line to the
// first ismoving false over HTTP, the server's CPU while 10 clients poll a
// 30-second move every 500 ms, and requests a second for a cached member.
// A plain harness: it prints figures and asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/bench_http.h"
#include "bench/bench_support.h"
#include "settings/file_store.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

using bench::Ms;
using Client = bench::AlpacaClient;
using bench::Percentile;
using bench::ProcessCpuMs;

struct Latencies {
  std::vector<double> isMoving, position;
};

// `clients` threads, each polling ismoving and position back to back for `seconds`.
Latencies Poll(int port, int clients, double seconds) {
  // Sized before the threads start and never resized, so each thread can append to its own element
  // without a lock.
  std::vector<Latencies> each(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  // One deadline for all threads, set before they open their connections. A request begun just
  // before it still runs to its end and is counted.
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client c(port);
      c.Get("ismoving");  // the connection is open before timing starts
      while (Clock::now() < end) {
        Clock::time_point t = Clock::now();
        c.Get("ismoving");
        each[i].isMoving.push_back(Ms(Clock::now() - t));
        t = Clock::now();
        c.Get("position");
        each[i].position.push_back(Ms(Clock::now() - t));
      }
    });
  }
  // The samples may be merged only when no thread is still adding to them.
  for (auto& t : threads) t.join();
  Latencies all;
  for (auto& l : each) {
    all.isMoving.insert(all.isMoving.end(), l.isMoving.begin(), l.isMoving.end());
    all.position.insert(all.position.end(), l.position.begin(), l.position.end());
  }
  return all;
}

}  // namespace

int main() {
  sim::Options options;
  options.position = 0;
  bench::SimulatedPort line(options);
  if (!line.ok()) {
    std::fprintf(stderr, "alpaca_bench: no simulator\n");
    return 1;
  }
  DriverSettings s;
  s.portIndex = 2;  // COM3, the simulator's link in the settings directory
  s.probeAttached = 1;
  FileSettingsStore(line.root()).Save(s);

  test_support::Child server({FOCUSER_ALPACA_EXE, "--settings", line.root(), "--bind", "127.0.0.1",
                              "--http-port", "0", "--discovery-port", "0", "--log-level", "error"});
  if (!server.WaitForOutput("\n", 10000)) {
    std::fprintf(stderr, "alpaca_bench: the server did not start: %s\n", server.err().c_str());
    return 1;
  }
  std::smatch m;
  const std::string banner = server.out();
  if (!std::regex_search(banner, m, std::regex("port (\\d+);"))) return 1;
  const int port = std::stoi(m[1]);
  Client c(port);
  if (c.Put("connected", "Connected=true").value("ErrorNumber", -1) != 0) {
    std::fprintf(stderr, "alpaca_bench: cannot link\n");
    return 1;
  }

  std::printf("focuser-alpaca against the simulator on a pseudo-terminal (19200-baud pacing)\n");
  std::printf("machine: %s, %ld cores\n\n", bench::CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));

  // GET latency during a slow move (200 steps/s: the move outlasts the runs).
  line.sim().SetSpeed(200);
  c.Put("move", "Position=7000");
  std::printf("GET latency during a move, clients polling back to back, 3 s each:\n");
  std::printf("  clients  member     requests  median ms  p99 ms\n");
  for (int clients : {1, 10, 50}) {
    const Latencies l = Poll(port, clients, 3.0);
    std::printf("  %7d  ismoving   %8zu  %9.3f  %6.3f\n", clients, l.isMoving.size(),
                Percentile(l.isMoving, 0.5), Percentile(l.isMoving, 0.99));
    std::printf("  %7d  position   %8zu  %9.3f  %6.3f\n", clients, l.position.size(),
                Percentile(l.position, 0.5), Percentile(l.position, 0.99));
  }

  // Requests a second for a member answered from the settings.
  {
    for (int clients : {10, 20}) {
      std::atomic<long> count{0};
      std::atomic<long> errors{0};
      std::vector<std::thread> threads;
      const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
      for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
          Client own(port);
          while (Clock::now() < end) {
            if (own.Get("absolute").value("ErrorNumber", -1) != 0) ++errors;
            ++count;
          }
        });
      }
      for (auto& t : threads) t.join();
      std::printf("%sGET absolute, %d clients back to back: %.0f requests/s, %ld errors\n",
                  clients == 10 ? "\n" : "", clients, static_cast<double>(count.load()) / 3.0,
                  errors.load());
    }
  }
  line.sim().SetSpeed(1e6);
  bench::WaitStill(c, 60);

  // "*" on the line to the first ismoving false seen over HTTP.
  {
    line.sim().SetSpeed(20000);  // 1000 steps in 50 ms
    std::vector<double> latency;
    int32_t target = 1000;
    for (int i = 0; i < 20; ++i) {
      line.sim().ClearTranscript();
      c.Put("move", "Position=" + std::to_string(target));
      target = target == 1000 ? 2000 : 1000;
      while (c.Get("ismoving").value("Value", false)) {
      }
      const double seen = line.sim().NowMs();
      double sent = -1;
      for (const auto& r : line.sim().Replies()) {
        if (r.bytes.find('*') != std::string::npos) sent = r.ms;
      }
      if (sent >= 0) latency.push_back(seen - sent);
    }
    std::printf(
        "\n\"*\" on the line to the first ismoving false over HTTP (%zu moves, one "
        "client polling back to back): median %.3f ms, worst %.3f ms\n",
        latency.size(), Percentile(latency, 0.5),
        latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end()));
  }

  // Server CPU while 10 clients poll a 30-second move every 500 ms.
  {
    line.sim().SetSpeed(1e6);
    c.Put("move", "Position=0");
    bench::WaitStill(c, 30);
    line.sim().SetSpeed(7000.0 / 30.0);
    const double cpu0 = ProcessCpuMs(server.pid());
    const Clock::time_point t0 = Clock::now();
    c.Put("move", "Position=7000");
    std::atomic<bool> done{false};
    std::atomic<long> requests{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        Client own(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));  // spread out
        while (!done) {
          const bool moving = own.Get("ismoving").value("Value", false);
          own.Get("position");
          requests += 2;
          if (!moving) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      });
    }
    for (auto& t : threads) t.join();
    done = true;
    const double wall = Ms(Clock::now() - t0);
    const double cpu = ProcessCpuMs(server.pid()) - cpu0;
    std::printf(
        "\nServer CPU, 10 clients polling a %.1f s move every 500 ms (%ld requests): "
        "%.0f ms CPU, %.2f %% of one core\n",
        wall / 1000.0, requests.load(), cpu, 100.0 * cpu / wall);
  }

  c.Put("connected", "Connected=false");
  kill(server.pid(), SIGTERM);
  server.Finish(15000);
  return 0;
}
