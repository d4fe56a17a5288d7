// Each member of the driver object against the simulator, beside the wire time
// of its bytes; how soon IsMoving notices the completion byte; and the CPU a
// client's polling costs during a long move.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "bench/bench_support.h"
#include "driver/focuser.h"
#include "driver/serial_port.h"
#include "settings/file_store.h"

namespace {

struct Rig {
  explicit Rig(sim::Options options = {}, int32_t probe = 1) : line(options), store(line.root()) {
    DriverSettings s;
    s.portIndex = 2;  // COM3
    s.probeAttached = probe;
    store.Save(s);
    std::string root = line.root();
    focuser = std::make_unique<CFocuser>(
        [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); },
        store, SystemClock());
  }
  bool Link() { return line.ok() && focuser->put_Link(VARIANT_TRUE) == S_OK; }

  bench::SimulatedPort line;
  FileSettingsStore store;
  std::unique_ptr<CFocuser> focuser;
};

void Report(benchmark::State& state, size_t wireBytes, const char* what) {
  state.counters["wire_ms"] = bench::WireMs(wireBytes);
  state.SetLabel(what);
}

void BM_Link(benchmark::State& state) {
  Rig rig;
  if (!rig.line.ok()) return state.SkipWithError("no simulator");
  for (auto _ : state) {
    if (rig.focuser->put_Link(VARIANT_TRUE) != S_OK) return state.SkipWithError("link failed");
    state.PauseTiming();
    rig.focuser->put_Link(VARIANT_FALSE);
    state.ResumeTiming();
  }
  Report(state, 6 + 1, "FMMODE, '!'");
}

// The device's position frame is shorter than the 13 bytes the driver asks
// for, so each read ends at its time-out; the second case has the device pad
// its frame to 13 bytes, which the driver then takes at wire speed.
void BM_Position(benchmark::State& state) {
  sim::Options options;
  options.frame.length = static_cast<size_t>(state.range(0));
  Rig rig(options);
  if (!rig.Link()) return state.SkipWithError("link failed");
  int32_t position = 0;
  for (auto _ : state) rig.focuser->get_Position(&position);
  Report(state, 6 + (state.range(0) ? 13 : 8),
         state.range(0) ? "FPOSRO, 13-byte frame" : "FPOSRO, 8-byte frame");
}

void BM_Temperature(benchmark::State& state) {
  Rig rig;
  if (!rig.Link()) return state.SkipWithError("link failed");
  float t = 0;
  for (auto _ : state) rig.focuser->get_Temperature(&t);
  Report(state, 6 + 9, "FTMPRO, 9 bytes");
}

void BM_TempCompSwitch(benchmark::State& state) {
  Rig rig;
  if (!rig.Link()) return state.SkipWithError("link failed");
  VARIANT_BOOL on = VARIANT_TRUE;
  for (auto _ : state) {
    rig.focuser->put_TempComp(on);
    on = on ? VARIANT_FALSE : VARIANT_TRUE;
  }
  Report(state, 6 + 1, "FAMODE/FMMODE and its acknowledgement");
}

void BM_LimitsWithoutLink(benchmark::State& state) {
  Rig rig;
  int32_t max = 0;
  float step = 0;
  for (auto _ : state) {
    rig.focuser->get_MaxStep(&max);
    rig.focuser->get_StepSize(&step);
  }
  Report(state, 0, "MaxStep + StepSize: two settings loads, no exchange");
}

// Move: its IsMoving poll (no exchange while no move is pending), the position
// read and the move command. A 13-byte frame keeps the position read at wire
// speed.
void BM_MoveStart(benchmark::State& state) {
  sim::Options options;
  options.frame.length = 13;
  options.speed = 1e6;  // the move ends at once; its "*" is taken by the next poll
  Rig rig(options);
  if (!rig.Link()) return state.SkipWithError("link failed");
  int32_t target = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    VARIANT_BOOL moving = VARIANT_TRUE;
    while (moving) rig.focuser->get_IsMoving(&moving);
    state.ResumeTiming();
    rig.focuser->Move(target);
    target = target == 1000 ? 2000 : 1000;
  }
  // The move command's own bytes are not waited for: a write returns once the
  // port has taken them.
  Report(state, 6 + 13 + 6, "FPOSRO + 13 bytes, FO1000");
}

// From the moment the simulator puts "*" on the line to IsMoving answering false.
void BM_CompletionLatency(benchmark::State& state) {
  sim::Options options;
  options.frame.length = 13;
  options.speed = 20000;  // 1000 steps in 50 ms
  Rig rig(options);
  if (!rig.Link()) return state.SkipWithError("link failed");
  int32_t target = 1000;
  double worst = 0, total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    rig.focuser->Move(target);
    target = target == 1000 ? 2000 : 1000;
    VARIANT_BOOL moving = VARIANT_TRUE;
    while (moving) rig.focuser->get_IsMoving(&moving);
    const double seen = rig.line.sim().NowMs();
    double sent = seen;
    for (const auto& r : rig.line.sim().Replies())
      if (r.bytes == "*") sent = r.ms;
    const double latency = seen - sent;
    worst = std::max(worst, latency);
    total += latency;
    ++n;
    rig.line.sim().ClearTranscript();
  }
  state.counters["mean_latency_ms"] = n ? total / static_cast<double>(n) : 0;
  state.counters["worst_latency_ms"] = worst;
  state.SetLabel("'*' on the line to IsMoving false");
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A client polling IsMoving back to back through a 30-second move: the wait
// is in the read's time-out, so the CPU used should be a sliver of the wall.
void BM_PollLongMove(benchmark::State& state) {
  sim::Options options;
  options.frame.length = 13;
  options.position = 0;
  options.speed = 7000.0 / 30.0;
  Rig rig(options);
  if (!rig.Link()) return state.SkipWithError("link failed");
  int32_t target = 7000;
  for (auto _ : state) {
    rig.focuser->Move(target);
    target = 7000 - target;
    const double cpu0 = ThreadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t polls = 0;
    VARIANT_BOOL moving = VARIANT_TRUE;
    while (moving) {
      rig.focuser->get_IsMoving(&moving);
      ++polls;
    }
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ThreadCpuMs() - cpu0;
    state.counters["wall_s"] = wall / 1e3;
    state.counters["cpu_ms"] = cpu;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["polls"] = static_cast<double>(polls);
  }
  state.SetLabel("7000-step move at 233 steps/s, polled back to back");
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// Many link, move, unlink cycles of one object and of fresh objects: open
// descriptors and resident memory before and after, to show nothing is kept.
void BM_LinkMoveCycles(benchmark::State& state) {
  sim::Options options;
  options.frame.length = 13;
  options.speed = 1e6;
  Rig rig(options);
  if (!rig.line.ok()) return state.SkipWithError("no simulator");
  const std::string root = rig.line.root();
  auto cycle = [&](CFocuser& f, int32_t target) {
    f.put_Link(VARIANT_TRUE);
    f.Move(target);
    VARIANT_BOOL moving = VARIANT_TRUE;
    while (moving && f.get_IsMoving(&moving) == S_OK) {
    }
    f.put_Link(VARIANT_FALSE);
  };
  cycle(*rig.focuser, 1000);  // first use: allocations that stay for the process
  const int fds0 = OpenDescriptors();
  const long rss0 = ResidentKiB();
  int64_t cycles = 0;
  for (auto _ : state) {
    cycle(*rig.focuser, cycles % 2 ? 1000 : 2000);
    CFocuser fresh(
        [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); },
        rig.store, SystemClock());
    cycle(fresh, cycles % 2 ? 2000 : 1000);
    // The simulator's transcript would grow in this process too.
    rig.line.sim().ClearTranscript();
    ++cycles;
  }
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["fd_delta"] = OpenDescriptors() - fds0;
  state.counters["rss_delta_kib"] = static_cast<double>(ResidentKiB() - rss0);
  state.SetLabel("link, move, unlink: one object and a fresh one per iteration");
}

}  // namespace

BENCHMARK(BM_LinkMoveCycles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Link)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Position)
    ->Arg(0)
    ->Arg(13)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_Temperature)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_TempCompSwitch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LimitsWithoutLink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MoveStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_CompletionLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PollLongMove)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
