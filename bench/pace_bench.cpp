// Moves at the pace of the wire: against the simulator pacing its bytes at
// 19200 baud, how long a 10-step move takes from the move request to "not
// moving" through the Alpaca server and through the INDI driver, and how long
// a position read that goes to the line takes, each beside the wire's own time
// for the bytes that crossed the line meanwhile (from the simulator's
// transcript) plus the steps' travel. A plain harness: it prints figures and
// asserts nothing.
//
// A move is timed twice: after an idle line (the client paused, as it does
// for an exposure) and back to back (the next move asked for as soon as the
// last one reads "not moving", when the device may still be reading the
// position that follows every move).
//
// indiserver listens on every address, so the harness runs itself in a
// network namespace of its own where only loopback exists, as indi_bench does.
//
//   pace_bench [--moves N] [--alpaca PATH] [--indi PATH]
//
// --alpaca and --indi run other builds of the two front ends (an older tree's,
// for figures before and after).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/bench_http.h"
#include "bench/bench_indi.h"
#include "bench/bench_support.h"
#include "driver/focuser.h"
#include "driver/serial_port.h"
#include "settings/file_store.h"
#include "sim/simulator.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::AlpacaClient;
using nlohmann::json;
constexpr char kIndiDevice[] = "Halvorin Focuser";
constexpr int32_t kSteps = 10;
constexpr double kSpeed = 2000;  // steps a second, the simulator's default

// The wire's time for what the simulator took in and sent between two of its
// times: every command whose last byte came in, every reply that went out,
// and the travel of `steps`.
double WireMsBetween(sim::FocuserSimulator& sim, double fromMs, double toMs, int32_t steps,
                     size_t* bytesOut) {
  size_t bytes = 0;
  for (const sim::Received& r : sim.Transcript())
    if (r.ms >= fromMs && r.ms <= toMs) bytes += r.text.size();
  for (const sim::Sent& s : sim.Replies())
    if (s.ms >= fromMs && s.ms <= toMs) bytes += s.bytes.size();
  if (bytesOut != nullptr) *bytesOut = bytes;
  return bench::WireMs(bytes) + 1000.0 * steps / kSpeed;
}

struct Figures {
  std::vector<double> ms, wire, ratio;
  size_t bytes = 0;
  int wrong = 0;  // moves that did not end at their target
};

void Print(const char* what, const Figures& f) {
  if (f.ms.empty()) {
    std::printf("  %-34s  no moves measured\n", what);
    return;
  }
  std::printf("  %-34s  median %7.2f ms  wire %6.2f ms  x%5.2f  (p90 x%5.2f, worst x%5.2f)%s\n",
              what, bench::Percentile(f.ms, 0.5), bench::Percentile(f.wire, 0.5),
              bench::Percentile(f.ratio, 0.5), bench::Percentile(f.ratio, 0.9),
              *std::max_element(f.ratio.begin(), f.ratio.end()),
              f.wrong != 0 ? ("  " + std::to_string(f.wrong) + " OFF TARGET").c_str() : "");
}

// Times `moves` moves of kSteps, each started by `start(target)` and over
// when `still()` returns (the client has seen "not moving").
Figures TimeMoves(sim::FocuserSimulator& sim, int moves, bool backToBack,
                  const std::function<void(int32_t)>& start, const std::function<bool()>& still) {
  Figures f;
  int32_t target = sim.Position();
  for (int i = 0; i < moves; ++i) {
    target += i % 2 == 0 ? kSteps : -kSteps;
    if (!backToBack) {
      sim.WaitForQuiet(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double from = sim.NowMs();
    const Clock::time_point t0 = Clock::now();
    start(target);
    if (!still()) break;
    const double ms = bench::Ms(Clock::now() - t0);
    const double to = sim.NowMs();
    size_t bytes = 0;
    const double wire = WireMsBetween(sim, from, to, kSteps, &bytes);
    f.ms.push_back(ms);
    f.wire.push_back(wire);
    f.ratio.push_back(ms / wire);
    f.bytes = bytes;
    if (sim.Position() != target) ++f.wrong;
    if (getenv("PACE_DEBUG") != nullptr) {
      std::printf("move to %d: %.2f ms\n", target, ms);
      for (const sim::Received& r : sim.Transcript())
        if (r.ms >= from - 60 && r.ms <= to)
          std::printf("   in  %8.2f %s\n", r.ms - from, r.text.c_str());
      for (const sim::Sent& r : sim.Replies())
        if (r.ms >= from - 60 && r.ms <= to)
          std::printf("   out %8.2f %zu bytes\n", r.ms - from, r.bytes.size());
      std::printf("   end %8.2f\n", to - from);
    }
  }
  return f;
}

// ---- Alpaca ----

void RunAlpaca(const std::string& exe, int moves) {
  bench::SimulatedPort line;
  if (!line.ok()) return;
  DriverSettings s;
  s.portIndex = 2;  // COM3, the simulator's link
  FileSettingsStore(line.root()).Save(s);
  test_support::Child server({exe, "--settings", line.root(), "--bind", "127.0.0.1", "--http-port",
                              "0", "--discovery-port", "0", "--log-level", "error"});
  std::smatch m;
  std::string banner;
  if (server.WaitForOutput("\n", 10000)) banner = server.out();
  if (!std::regex_search(banner, m, std::regex("port (\\d+);"))) {
    std::printf("  Alpaca: the server did not start\n");
    return;
  }
  AlpacaClient c(std::stoi(m[1]));
  if (c.Put("connected", "Connected=true").value("ErrorNumber", -1) != 0) {
    std::printf("  Alpaca: cannot link\n");
    return;
  }
  const auto start = [&](int32_t target) { c.Put("move", "Position=" + std::to_string(target)); };
  // Polled back to back, as a client that waits for the end does.
  const auto still = [&] {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end)
      if (c.Get("ismoving").value("Value", true) == false) return true;
    return false;
  };
  Print("Alpaca, after an idle line", TimeMoves(line.sim(), moves, false, start, still));
  Print("Alpaca, back to back", TimeMoves(line.sim(), moves, true, start, still));
  c.Put("connected", "Connected=false");
  kill(server.pid(), SIGTERM);
  server.Finish(15000);
}

// ---- INDI ----

void RunIndi(const std::string& driverExe, int moves) {
  char pattern[] = "/tmp/halvorin-pace-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return;
  const std::string root = dir;
  const std::string settings = root + "/halvorin";
  std::filesystem::create_directories(settings + "/ports");
  std::filesystem::create_directories(root + "/home");
  DriverSettings s;
  s.portIndex = 2;
  FileSettingsStore(settings).Save(s);
  sim::Options options;
  options.link = settings + "/ports/com3";
  sim::FocuserSimulator simulator(options);
  if (simulator.Start().empty()) return;

  const int port = 7624;  // free: this namespace has nothing else in it
  const pid_t server = fork();
  if (server == 0) {
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    if (freopen((root + "/server.log").c_str(), "w", stderr) == nullptr) _exit(127);
    execlp("indiserver", "indiserver", "-p", std::to_string(port).c_str(), "-u",
           (root + "/indi.sock").c_str(), "-r", "0", driverExe.c_str(), nullptr);
    _exit(127);
  }
  bench::IndiClient client(/*quickAck=*/true);
  bool keep = false;  // the server's log, when it did not connect
  const std::string dev = std::string("device=\"") + kIndiDevice + "\"";
  if (client.Connect(port)) {
    client.Send("<getProperties version=\"1.7\"/>\n");
    client.WaitFor("<defSwitchVector", "name=\"CONNECTION\"", 5000);
    client.Send("<newSwitchVector " + dev +
                " name=\"CONNECTION\"><oneSwitch name=\"CONNECT\">On</oneSwitch>"
                "</newSwitchVector>\n");
    if (client.WaitFor("<defNumberVector", "name=\"ABS_FOCUS_POSITION\"", 10000) >= 0) {
      const auto start = [&](int32_t target) {
        client.Send("<newNumberVector " + dev +
                    " name=\"ABS_FOCUS_POSITION\"><oneNumber name=\"FOCUS_ABSOLUTE_POSITION\">" +
                    std::to_string(target) + "</oneNumber></newNumberVector>\n");
      };
      // Busy first, so that an earlier Ok is never taken for this move's.
      const auto still = [&] {
        return client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Busy\"",
                              5000) >= 0 &&
               client.WaitFor("<setNumberVector", "name=\"ABS_FOCUS_POSITION\" state=\"Ok\"",
                              5000) >= 0;
      };
      Print("INDI, after an idle line", TimeMoves(simulator, moves, false, start, still));
      Print("INDI, back to back", TimeMoves(simulator, moves, true, start, still));
    } else {
      std::printf("  INDI: connect failed (see %s/server.log)\n", root.c_str());
      keep = true;
    }
  } else {
    std::printf("  INDI: no indiserver\n");
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  simulator.Stop();
  std::error_code ec;
  if (!keep) std::filesystem::remove_all(root, ec);
}

// ---- a position read that goes to the line ----

struct NoSettings final : SettingsStore {
  DriverSettings Load() override {
    DriverSettings s;
    s.portIndex = 2;
    return s;
  }
  bool Save(const DriverSettings&) override { return true; }
};

void RunPositionReads(int reads) {
  for (const bool framed : {false, true}) {
    bench::SimulatedPort line;
    if (!line.ok()) return;
    NoSettings settings;
    const std::string root = line.root();
    CFocuser focuser([root] { return std::unique_ptr<SerialChannel>(new CSerialPort(root)); },
                     settings, SystemClock());
    focuser.UseFramedReads(framed);
    if (focuser.put_Link(VARIANT_TRUE) != S_OK) return;
    int32_t p = 0;
    focuser.get_Position(&p);  // the link's first, whole read
    Figures f;
    for (int i = 0; i < reads; ++i) {
      line.sim().WaitForQuiet(1000);
      const double from = line.sim().NowMs();
      const Clock::time_point t0 = Clock::now();
      if (focuser.get_Position(&p) != S_OK) break;
      const double ms = bench::Ms(Clock::now() - t0);
      const double wire = WireMsBetween(line.sim(), from, line.sim().NowMs(), 0, &f.bytes);
      f.ms.push_back(ms);
      f.wire.push_back(wire);
      f.ratio.push_back(ms / wire);
      if (p != line.sim().Position()) ++f.wrong;
    }
    Print(framed ? "position, the device layer's read" : "position, the COM DLL's read", f);
    focuser.put_Link(VARIANT_FALSE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int moves = 20;
  std::string alpaca = FOCUSER_ALPACA_EXE;
  std::string indi = HALVORIN_INDI_DRIVER;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--moves") == 0) moves = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--alpaca") == 0) alpaca = argv[i + 1];
    if (std::strcmp(argv[i], "--indi") == 0) indi = argv[i + 1];
  }
  if (!bench::InPrivateNetwork(argc, argv, "PACE_BENCH_NETNS", "pace_bench")) return 1;
  std::printf(
      "against the simulator on a pseudo-terminal, 19200-baud pacing, %d-step moves at "
      "%.0f steps/s\nmachine: %s, %ld cores\n",
      kSteps, kSpeed, bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("each: median of %d, the wire's time for the same bytes and steps, the ratio\n",
              moves);
  RunPositionReads(moves);
  RunAlpaca(alpaca, moves);
  RunIndi(indi, moves);
  return 0;
}
