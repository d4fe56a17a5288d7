// The channel's round trip against the simulator, beside the wire time of the
// same bytes: what the channel itself adds to the line's own limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "bench/bench_support.h"
#include "driver/serial_port.h"

namespace {

// One command and its fixed-length reply: Purge, Write, Read, as the driver
// does every exchange.
void RoundTrip(benchmark::State& state, const char* command, uint32_t replyBytes) {
  bench::SimulatedPort line;
  CSerialPort port(line.root());
  if (!line.ok() || !port.Open("//./COM3", 19200, 0)) {
    state.SkipWithError("simulator or port unavailable");
    return;
  }
  // Under serial control the device answers every command of the table.
  char reply[16];
  port.Purge();
  port.Write("FMMODE", 6);
  port.Read(reply, 1);

  const auto commandBytes = static_cast<uint32_t>(std::strlen(command));
  int64_t short_reads = 0;
  for (auto _ : state) {
    port.Purge();
    port.Write(command, commandBytes);
    if (!port.Read(reply, replyBytes)) ++short_reads;
  }
  const double wire = bench::WireMs(commandBytes + replyBytes);
  state.counters["wire_ms"] = wire;
  state.counters["short_reads"] = static_cast<double>(short_reads);
  state.SetLabel(std::string(command) + " +" + std::to_string(replyBytes) + " bytes");
}

void BM_Handshake(benchmark::State& state) {
  RoundTrip(state, "FMMODE", 1);
}
void BM_Temperature(benchmark::State& state) {
  RoundTrip(state, "FTMPRO", 9);
}
void BM_ProfileA(benchmark::State& state) {
  RoundTrip(state, "FAMODE", 1);
}

}  // namespace

BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_Temperature)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_ProfileA)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

BENCHMARK_MAIN();
