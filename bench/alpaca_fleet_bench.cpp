// One focuser-alpaca serving two focusers, each on its own simulator: how long
// a move takes from PUT move to the first ismoving false when one focuser
// moves alone and when both move at once, and the server's CPU while both are
// in a 30-second move polled by 10 clients each every 500 ms.
// A plain harness: it prints figures and asserts nothing.
//   alpaca_fleet_bench          both figures
//   alpaca_fleet_bench --moves  the move times only
//   alpaca_fleet_bench --cpu    the CPU only
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/bench_http.h"
#include "bench/bench_support.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Ms;
using bench::Percentile;
using Client = bench::AlpacaClient;
using nlohmann::json;

constexpr int kFocusers = 2;

// Lets a number of threads go on together once all of them have arrived.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// After a move the server reads the position again (some 150 ms on the line);
// a move asked for meanwhile waits for that read. Every timed move starts
// after it, so that the cases differ only in what runs beside them.
constexpr std::chrono::milliseconds kSettle{400};

// Milliseconds from PUT move to the first ismoving false, polled every
// millisecond on the connection's own keep-alive link; -1 when the move failed.
double TimedMove(Client& c, int32_t target, Gate* gate) {
  std::this_thread::sleep_for(kSettle);
  c.Get("ismoving");  // the connection is open before timing starts
  if (gate != nullptr) gate->Arrive();
  const Clock::time_point t0 = Clock::now();
  if (c.Put("move", "Position=" + std::to_string(target)).value("ErrorNumber", -1) != 0) return -1;
  const Clock::time_point end = t0 + std::chrono::seconds(30);
  while (Clock::now() < end) {
    const json answer = c.Get("ismoving");
    if (answer.value("ErrorNumber", -1) != 0) return -1;
    if (answer.value("Value", true) == false) return Ms(Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

double Worst(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Figure 1: the same moves, each focuser alone and both at once.
void MoveTimes(int port) {
  constexpr int kRounds = 5;  // each: to 1500 and back to 3500, in every case
  std::vector<double> aloneMs[kFocusers], bothMs[kFocusers];
  int failed = 0;
  // A case moves its focusers there and back before the next case starts.
  const auto alone = [&](int n) {
    for (int32_t target : {1500, 3500}) {
      Client c(port, n);
      const double ms = TimedMove(c, target, nullptr);
      if (ms < 0)
        ++failed;
      else
        aloneMs[n].push_back(ms);
    }
  };
  const auto both = [&] {
    for (int32_t target : {1500, 3500}) {
      Gate gate(kFocusers);
      double ms[kFocusers] = {};
      std::vector<std::thread> threads;
      for (int n = 0; n < kFocusers; ++n) {
        threads.emplace_back([&, n] {
          Client c(port, n);
          ms[n] = TimedMove(c, target, &gate);
        });
      }
      for (auto& t : threads) t.join();
      for (int n = 0; n < kFocusers; ++n) {
        if (ms[n] < 0)
          ++failed;
        else
          bothMs[n].push_back(ms[n]);
      }
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    alone(0);  // focuser 1 linked and idle
    both();
    alone(1);  // focuser 0 linked and idle
  }
  std::printf(
      "Move 3500 -> 1500 and back (2000 steps at 2000 steps/s), PUT move to the first "
      "ismoving false,\npolled every 1 ms on a keep-alive connection per focuser; %d moves a "
      "case, the cases interleaved%s:\n",
      2 * kRounds, failed ? "" : ", none failed");
  if (failed) std::printf("  %d moves FAILED and are left out\n", failed);
  std::printf("  focuser  case      median ms  worst ms\n");
  for (int n = 0; n < kFocusers; ++n) {
    std::printf("  %7d  alone     %9.1f  %8.1f\n", n, Percentile(aloneMs[n], 0.5),
                Worst(aloneMs[n]));
    std::printf("  %7d  both      %9.1f  %8.1f\n", n, Percentile(bothMs[n], 0.5), Worst(bothMs[n]));
  }
  std::printf("  both at once minus alone (goal: < 5 ms):\n");
  for (int n = 0; n < kFocusers; ++n) {
    std::printf("  %7d  median %+.1f ms, worst %+.1f ms\n", n,
                Percentile(bothMs[n], 0.5) - Percentile(aloneMs[n], 0.5),
                Worst(bothMs[n]) - Worst(aloneMs[n]));
  }
}

// Figure 2: the server's CPU while both focusers are in a long move, each
// polled by 10 clients every 500 ms.
void Cpu(int port, pid_t server, bench::SimulatedPort* lines[kFocusers]) {
  constexpr int kPollers = 10;
  constexpr double kMoveS = 30;
  for (int n = 0; n < kFocusers; ++n) {
    lines[n]->sim().SetSpeed(1e6);
    Client c(port, n);
    c.Put("move", "Position=0");
    bench::WaitStill(c, 30);
    lines[n]->sim().SetSpeed(7000.0 / kMoveS);
  }
  const double cpu0 = bench::ProcessCpuMs(server);
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < kFocusers; ++n) Client(port, n).Put("move", "Position=7000");
  std::atomic<long> requests{0};
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kFocusers; ++n) {
    for (int i = 0; i < kPollers; ++i) {
      threads.emplace_back([&, n, i] {
        Client own(port, n);
        // Spread out over the half second, the two focusers' pollers interleaved.
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * (2 * i + n)));
        for (;;) {
          const json moving = own.Get("ismoving");
          const json position = own.Get("position");
          requests += 2;
          if (moving.value("ErrorNumber", -1) != 0) ++errors;
          if (position.value("ErrorNumber", -1) != 0) ++errors;
          if (moving.value("Value", false) == false) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  const double wall = Ms(Clock::now() - t0);
  const double cpu = bench::ProcessCpuMs(server) - cpu0;
  std::printf(
      "\nServer CPU, %d focusers in a %.1f s move, %d clients each polling ismoving and "
      "position every 500 ms\n(%ld requests, %ld errors): %.0f ms CPU, %.2f %% of one core "
      "(goal: < 1 %%)\n",
      kFocusers, wall / 1000.0, kPollers, requests.load(), errors.load(), cpu, 100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  bool moves = true, cpu = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--moves") == 0) {
      cpu = false;
    } else if (std::strcmp(argv[i], "--cpu") == 0) {
      moves = false;
    } else {
      std::fprintf(stderr, "usage: alpaca_fleet_bench [--moves | --cpu]\n");
      return 2;
    }
  }
  if (!moves && !cpu) moves = cpu = true;

  // Focuser 0 is the settings directory of the first simulator; focuser 1 a
  // set of its own there, mapped to the second simulator on the command line.
  bench::SimulatedPort first, second;
  if (!first.ok() || !second.ok()) {
    std::fprintf(stderr, "alpaca_fleet_bench: no simulator\n");
    return 1;
  }
  const focuser_sets::Outcome added = focuser_sets::Add(first.root(), "Guide");
  if (!added.ok) {
    std::fprintf(stderr, "alpaca_fleet_bench: %s\n", added.error.c_str());
    return 1;
  }
  DriverSettings s;
  s.portIndex = 2;  // COM3
  s.probeAttached = 1;
  FileSettingsStore(first.root()).Save(s);
  FileSettingsStore(added.set.root).Save(s);

  test_support::Child server({FOCUSER_ALPACA_EXE, "--settings", first.root(), "--focuser",
                              "Guide=" + second.device(), "--bind", "127.0.0.1", "--http-port", "0",
                              "--discovery-port", "0", "--log-level", "error"});
  if (!server.WaitForOutput("\n", 10000)) {
    std::fprintf(stderr, "alpaca_fleet_bench: the server did not start: %s\n",
                 server.err().c_str());
    return 1;
  }
  std::smatch m;
  const std::string banner = server.out();
  if (!std::regex_search(banner, m, std::regex("port (\\d+);"))) return 1;
  const int port = std::stoi(m[1]);
  for (int n = 0; n < kFocusers; ++n) {
    if (Client(port, n).Put("connected", "Connected=true").value("ErrorNumber", -1) != 0) {
      std::fprintf(stderr, "alpaca_fleet_bench: cannot link focuser %d\n", n);
      return 1;
    }
  }

  std::printf(
      "focuser-alpaca serving 2 focusers, each on a simulator on a pseudo-terminal (19200-baud "
      "pacing)\n");
  std::printf("machine: %s, %ld cores\n\n", bench::CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  if (moves) MoveTimes(port);
  bench::SimulatedPort* lines[kFocusers] = {&first, &second};
  if (cpu) Cpu(port, server.pid(), lines);

  for (int n = 0; n < kFocusers; ++n) {
    lines[n]->sim().SetSpeed(1e6);
    Client(port, n).Put("connected", "Connected=false");
  }
  kill(server.pid(), SIGTERM);
  server.Finish(15000);
  return 0;
}
