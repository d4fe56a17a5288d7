// focuser-alpaca, as shipped (default limits), against the simulator while
// one attack after another runs from 127.0.0.1: compressed bodies, bodies
// without a length or past the limit, a million headers, a trickle on every
// slot, an idle flood, requests naming another site's Host, and a flood of
// garbage. A client polls `position` every 200 ms throughout, as an
// observatory's software does. For each attack it prints what the attack was
// answered, the server's peak memory above its idle memory, the poller's
// worst latency and errors, and how many log lines the server wrote.
// Then floods of idle connections from 127.0.0.2 at two rates, while a
// client on 127.0.0.1 polls every 500 ms on one keep-alive connection: its
// errors, and the most sockets the server held. Last, what one client
// repeats cheaply: 100,000 connects with distinct ClientIDs (memory, log,
// night log), and connects queued behind a silent or a linked focuser (how
// soon a disconnect and a SIGTERM end them).
// A plain harness: it prints figures and asserts nothing. With the argument
// "repetition" it runs the last part only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "settings/file_store.h"
#include "sim/fault.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A field of /proc/PID/status in MB.
double StatusMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return -1;
}

// Starts a new peak (VmHWM) at the current resident size.
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// A blocking TCP connection to the server, every wait bounded.
class Conn {
 public:
  explicit Conn(int port, int timeoutMs = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (ok_ && sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) ok_ = false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return ok_;
  }
  // One whole answer: its status, or 0 when none came (closed, timed out).
  int Answer(std::string* body = nullptr) {
    std::string got;
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(&got)) return 0;
    }
    std::smatch m;
    const std::string head = got.substr(0, end);
    size_t length = 0;
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    while (got.size() < end + 4 + length) {
      if (!Fill(&got)) return 0;
    }
    if (body != nullptr) *body = got.substr(end + 4, length);
    if (head.find("Connection: close") != std::string::npos) ok_ = false;
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
  }

 private:
  bool Fill(std::string* got) {
    char buffer[8192];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok_ = false;
      return false;
    }
    got->append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
};

std::string Request(const std::string& method, const std::string& path,
                    const std::string& headers = "", const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "PUT") {
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Polls position every 200 ms on a keep-alive connection, opening a new one
// when the server has closed it (a closed idle connection is what a client
// library retries on at once). Latency is from the first try to the answer.
class Poller {
 public:
  explicit Poller(int port) : port_(port), thread_([this] { Run(); }) {}
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  struct Figures {
    long polls = 0, errors = 0, reconnects = 0;
    double worstMs = 0;
  };
  // The figures since the last call.
  Figures Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Figures f = figures_;
    figures_ = {};
    return f;
  }

 private:
  void Run() {
    std::unique_ptr<Conn> c;
    while (!stop_) {
      const Clock::time_point start = Clock::now();
      bool done = false;
      long reconnects = 0;
      for (int attempt = 0; attempt < 3 && !done; ++attempt) {
        if (!c || !c->ok()) {
          if (c) ++reconnects;
          c = std::make_unique<Conn>(port_);
        }
        std::string body;
        done = c->Send(Request("GET", "/api/v1/focuser/0/position?ClientID=9")) &&
               c->Answer(&body) == 200 && body.find("\"ErrorNumber\":0") != std::string::npos;
      }
      const double ms = Ms(Clock::now() - start);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++figures_.polls;
        figures_.errors += done ? 0 : 1;
        figures_.reconnects += reconnects;
        figures_.worstMs = std::max(figures_.worstMs, ms);
      }
      std::this_thread::sleep_until(start + milliseconds(200));
    }
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Figures figures_;
  std::thread thread_;
};

// Streams `total` bytes of `unit` after `head` until the server stops
// taking them; the MB it took and its answer (0: none).
std::pair<double, int> Stream(int port, const std::string& head, const std::string& unit,
                              size_t total) {
  Conn c(port, 3000);
  size_t sent = 0;
  if (c.Send(head)) {
    while (sent < total && c.Send(unit)) sent += unit.size();
  }
  // The answer may have come while the client was still sending.
  return {static_cast<double>(sent) / 1e6, c.Answer()};
}

// `threads` threads each running `work` `times` times; answers counted by status.
std::map<int, long> Parallel(int threads, int times, const std::function<int()>& work) {
  std::mutex m;
  std::map<int, long> statuses;
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) {
    all.emplace_back([&] {
      for (int n = 0; n < times; ++n) {
        const int status = work();
        std::lock_guard<std::mutex> lock(m);
        ++statuses[status];
      }
    });
  }
  for (auto& t : all) t.join();
  return statuses;
}

std::string Statuses(const std::map<int, long>& s) {
  std::string out;
  for (const auto& [status, n] : s) {
    out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " +
           (status == 0 ? std::string("none") : std::to_string(status));
  }
  return out;
}

// Keeps `count` connections open for `seconds`, opening a new one for each
// the server closes; each sends `step` (from `head` on) every `everyMs`
// (never, with an empty step). The connections the server closed.
long Hold(int port, int count, double seconds, const std::string& head, const std::string& step,
          int everyMs) {
  std::vector<std::unique_ptr<Conn>> conns;
  long closedByServer = 0;
  auto open = [&] {
    auto c = std::make_unique<Conn>(port, 1000);
    if (!head.empty()) c->Send(head);
    return c;
  };
  for (int i = 0; i < count; ++i) conns.push_back(open());
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  Clock::time_point nextStep = Clock::now() + milliseconds(everyMs);
  while (Clock::now() < end) {
    std::vector<pollfd> fds;
    for (const auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < conns.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      if (recv(conns[i]->fd(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        ++closedByServer;
        conns[i] = open();
      }
    }
    if (!step.empty() && Clock::now() >= nextStep) {
      for (auto& c : conns) c->Send(step);
      nextStep += milliseconds(everyMs);
    }
  }
  return closedByServer;
}

// --- Floods from another address --------------------------------------

// A connection to the server from `from` (an address of 127.0.0.0/8), or -1.
int ConnectFrom(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // The port is chosen at connect, for this destination: thousands of
  // connections a second would otherwise run out of ports bound at bind.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The sockets process `pid` holds.
int Sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    n += std::filesystem::read_symlink(fd.path(), gone).string().rfind("socket:", 0) == 0;
  }
  return n;
}

struct FloodFigures {
  long opened = 0, failed = 0;  // the flood's connections
  long polls = 0, errors = 0;   // the poller's
  double worstMs = 0;
  int mostHeld = 0;  // connections the server held at once, the poller's among them
  size_t logLines = 0;
  double seconds = 0;
};

// For `seconds`, `perSecond` connections a second from 127.0.0.2 that send
// nothing (the flood closes its own oldest beyond 500 open), while a client
// on 127.0.0.1 polls position every 500 ms on one keep-alive connection: a
// poll that fails on it is an error (as "RemoteDisconnected" is to a client
// library), and the client connects again. `listening`: the sockets the
// server holds with no connection open.
FloodFigures FloodFromAnotherAddress(int port, pid_t pid, int listening, int perSecond,
                                     double seconds, const std::string& logFile) {
  FloodFigures f;
  const size_t logBefore = Lines(logFile);
  std::atomic<bool> stop{false};
  std::mutex m;
  std::thread sampler([&] {
    while (!stop) {
      const int held = Sockets(pid) - listening;
      {
        std::lock_guard<std::mutex> lock(m);
        f.mostHeld = std::max(f.mostHeld, held);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::thread poller([&] {
    auto c = std::make_unique<Conn>(port);
    while (!stop) {
      const Clock::time_point start = Clock::now();
      std::string body;
      const bool ok = c->Send(Request("GET", "/api/v1/focuser/0/position?ClientID=7")) &&
                      c->Answer(&body) == 200 &&
                      body.find("\"ErrorNumber\":0") != std::string::npos;
      {
        std::lock_guard<std::mutex> lock(m);
        ++f.polls;
        f.errors += ok ? 0 : 1;
        f.worstMs = std::max(f.worstMs, Ms(Clock::now() - start));
      }
      if (!ok || !c->ok()) c = std::make_unique<Conn>(port);
      std::this_thread::sleep_until(start + milliseconds(500));
    }
  });
  const Clock::time_point start = Clock::now();
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::deque<int> open;
  for (long i = 0; Clock::now() < start + length; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / perSecond));
    const int fd = ConnectFrom(port, "127.0.0.2");
    if (fd < 0) {
      ++f.failed;
      continue;
    }
    ++f.opened;
    open.push_back(fd);
    if (open.size() > 500) {
      close(open.front());
      open.pop_front();
    }
  }
  f.seconds = Ms(Clock::now() - start) / 1000.0;
  std::this_thread::sleep_for(milliseconds(600));  // the last poll of the flood
  stop = true;
  poller.join();
  sampler.join();
  for (int fd : open) close(fd);
  std::this_thread::sleep_for(milliseconds(300));
  f.logLines = Lines(logFile) - logBefore;
  return f;
}

void PrintFloods(int port, pid_t pid, int listening, const std::string& logFile) {
  std::printf(
      "\nfloods of idle connections from 127.0.0.2 (limit 128 connections) while a client on\n"
      "127.0.0.1 polls position every 500 ms on one keep-alive connection\n");
  std::printf("%-22s %9s %9s %7s %7s %9s %9s %6s\n", "flood", "opened", "per s", "polls", "errors",
              "poll ms", "sockets", "log");
  std::printf("%-22s %9s %9s %7s %7s %9s %9s %6s\n", "", "", "", "", "", "worst", "held max",
              "lines");
  for (const int rate : {400, 3000}) {
    const FloodFigures f = FloodFromAnotherAddress(port, pid, listening, rate, 8.0, logFile);
    std::printf("%-22s %9ld %9.0f %7ld %7ld %9.1f %9d %6zu   (%ld connects failed)\n",
                (std::to_string(rate) + " a second, 8 s").c_str(), f.opened,
                static_cast<double>(f.opened) / f.seconds, f.polls, f.errors, f.worstMs, f.mostHeld,
                f.logLines, f.failed);
    std::fflush(stdout);
    std::this_thread::sleep_for(milliseconds(5500));  // the flood's last connections time out
  }
}

// ---- Repetition: what one client repeats cheaply, against a server of its
// own each, so that no attack above leaves anything behind for these.

// A focuser-alpaca on `root` (COM3 configured), its log in `log`; port 0 when
// it did not start.
struct Served {
  std::unique_ptr<test_support::Child> child;
  int port = 0;
};

Served Serve(const std::string& root, const std::string& log) {
  DriverSettings s;
  s.portIndex = 2;
  FileSettingsStore(root).Save(s);
  Served out;
  out.child = std::make_unique<test_support::Child>(std::vector<std::string>{
      "/bin/sh", "-c",
      std::string("exec '") + FOCUSER_ALPACA_EXE + "' --settings '" + root +
          "' --bind 127.0.0.1 --http-port 0 --discovery-port 0 --log-level warning 2>'" + log +
          "'"});
  std::smatch m;
  if (!out.child->WaitForOutput("\n", 10000)) return out;
  const std::string banner = out.child->out();
  if (std::regex_search(banner, m, std::regex("port (\\d+);"))) out.port = std::stoi(m[1]);
  return out;
}

// One request on a fresh connection: its status and body.
int Ask(int port, const std::string& method, const std::string& path, const std::string& body,
        std::string* answer = nullptr) {
  Conn c(port);
  c.Send(Request(method, path, "", body));
  return c.Answer(answer);
}

bool WaitConnecting(int port, bool value, double seconds) {
  const Clock::time_point end = Clock::now() + milliseconds(static_cast<int>(seconds * 1000));
  const std::string want = std::string("\"Value\":") + (value ? "true" : "false");
  while (Clock::now() < end) {
    std::string body;
    Ask(port, "GET", "/api/v1/focuser/0/connecting", "", &body);
    if (body.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// `count` PUT connect from 8 threads on keep-alive connections, each with a
// ClientID of its own from `firstId` on.
void Connects(int port, int count, uint32_t firstId) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::unique_ptr<Conn> c;
      for (int i = next++; i < count; i = next++) {
        if (!c || !c->ok()) c = std::make_unique<Conn>(port);
        c->Send(Request("PUT", "/api/v1/focuser/0/connect", "",
                        "ClientID=" + std::to_string(firstId + static_cast<uint32_t>(i)) +
                            "&ClientTransactionID=1"));
        c->Answer();
      }
    });
  }
  for (auto& t : threads) t.join();
}

// 100,000 connects with distinct ClientIDs while the adapter is out, after a
// night's first move: the server's memory, its log, and its night log.
void DistinctClients() {
  sim::Options options;
  options.position = 0;
  bench::SimulatedPort line(options);
  const std::string log = line.root() + "/server.log";
  Served server = Serve(line.root(), log);
  if (server.port == 0 || !line.ok()) {
    std::printf("distinct ClientIDs: the server did not start\n");
    return;
  }
  const int port = server.port;
  const pid_t pid = server.child->pid();
  Ask(port, "PUT", "/api/v1/focuser/0/connected", "Connected=true");
  Ask(port, "PUT", "/api/v1/focuser/0/move", "Position=1000");
  for (int i = 0; i < 200; ++i) {
    std::string body;
    Ask(port, "GET", "/api/v1/focuser/0/ismoving", "", &body);
    if (body.find("\"Value\":false") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  Ask(port, "PUT", "/api/v1/focuser/0/connected", "Connected=false");
  std::filesystem::remove(line.root() + "/ports/com3");  // the adapter is out
  // Warmed up: the connections and threads a flood uses exist once.
  Connects(port, 2000, 1000000);
  WaitConnecting(port, false, 10);
  const double before = StatusMb(pid, "VmRSS");
  const size_t logBefore = Lines(log);
  const Clock::time_point start = Clock::now();
  Connects(port, 100000, 1);
  const double seconds = Ms(Clock::now() - start) / 1000.0;
  WaitConnecting(port, false, 10);
  const double after = StatusMb(pid, "VmRSS");
  std::string csv;
  Ask(port, "GET", "/setup/v1/focuser/0/log.csv", "", &csv);
  const size_t rows = static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')) - 1;
  std::smatch counted;
  std::regex_search(csv, counted, std::regex("Connect failed[^\"]*, ([0-9,]+) times"));
  std::printf("\n100,000 PUT connect, each a new ClientID, adapter out (%.1f s):\n", seconds);
  std::printf("  server %.1f MB resident before, %.1f MB after (%+.1f MB)\n", before, after,
              after - before);
  std::printf("  log lines written: %zu\n", Lines(log) - logBefore);
  std::printf("  log.csv: %zu rows; the move before it %s; failed connects in one row: %s\n", rows,
              csv.find("Move to 1000 ended") != std::string::npos ? "kept" : "LOST",
              counted.empty() ? "no" : counted[1].str().c_str());
  kill(pid, SIGTERM);
  server.child->Finish(15000);
}

// Connects queued against a focuser that never answers (each attempt lasts
// its handshake, about a second): how soon a disconnect is answered and
// connecting ends, and how soon SIGTERM ends the server; then the same stop
// of a linked focuser, which must be unlinked ("FFMODE") on the way out.
void QueuedConnects() {
  for (const bool linked : {false, true}) {
    sim::Options options;
    if (!linked) options.fault = sim::ParseFault("silence").script;
    bench::SimulatedPort line(options);
    const std::string log = line.root() + "/server.log";
    Served server = Serve(line.root(), log);
    if (server.port == 0 || !line.ok()) {
      std::printf("queued connects: the server did not start\n");
      return;
    }
    const int port = server.port;
    if (linked) {
      Ask(port, "PUT", "/api/v1/focuser/0/connected", "Connected=true");
    } else {
      Connects(port, 20, 1);
      const Clock::time_point asked = Clock::now();
      Ask(port, "PUT", "/api/v1/focuser/0/disconnect", "");
      const double answered = Ms(Clock::now() - asked);
      WaitConnecting(port, false, 60);
      std::printf(
          "\n20 PUT connect to a silent focuser, then PUT disconnect: answered in %.0f ms,"
          " connecting false after %.1f s\n",
          answered, Ms(Clock::now() - asked) / 1000.0);
    }
    Connects(port, 1000, 1);
    const size_t before = line.sim().Commands().size();
    const Clock::time_point stop = Clock::now();
    kill(server.child->pid(), SIGTERM);
    const int status = server.child->Finish(120000);
    const double seconds = Ms(Clock::now() - stop) / 1000.0;
    line.sim().WaitForCommands(before + 1, 2000);  // the last bytes still crossing the line
    const std::vector<std::string> commands = line.sim().Commands();
    const bool unlinked = std::find(commands.begin() + static_cast<long>(before), commands.end(),
                                    "FFMODE") != commands.end();
    std::printf("1,000 PUT connect to a %s focuser, then SIGTERM: exit %d after %.1f s%s\n",
                linked ? "linked" : "silent", status, seconds,
                linked ? (unlinked ? ", FFMODE sent" : ", NOT unlinked") : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "repetition": only the repetition cases, the last part.
  if (argc > 1 && std::string(argv[1]) == "repetition") {
    DistinctClients();
    QueuedConnects();
    return 0;
  }
  sim::Options options;
  options.position = 0;
  bench::SimulatedPort line(options);
  if (!line.ok()) {
    std::fprintf(stderr, "alpaca_abuse_bench: no simulator\n");
    return 1;
  }
  DriverSettings s;
  s.portIndex = 2;  // COM3, the simulator's link in the settings directory
  s.probeAttached = 1;
  FileSettingsStore(line.root()).Save(s);

  // The log goes to a file, so that nothing waits on a pipe no one reads.
  const std::string logFile = line.root() + "/server.log";
  test_support::Child server({"/bin/sh", "-c",
                              std::string("exec '") + FOCUSER_ALPACA_EXE + "' --settings '" +
                                  line.root() +
                                  "' --bind 127.0.0.1 --http-port 0 --discovery-port 0 "
                                  "--log-level warning 2>'" +
                                  logFile + "'"});
  if (!server.WaitForOutput("\n", 10000)) {
    std::fprintf(stderr, "alpaca_abuse_bench: the server did not start\n");
    return 1;
  }
  std::smatch m;
  const std::string banner = server.out();
  if (!std::regex_search(banner, m, std::regex("port (\\d+);"))) return 1;
  const int port = std::stoi(m[1]);
  const pid_t pid = server.pid();
  {
    Conn c(port);
    c.Send(Request("PUT", "/api/v1/focuser/0/connected", "", "Connected=true"));
    std::string body;
    if (c.Answer(&body) != 200 || body.find("\"ErrorNumber\":0") == std::string::npos) {
      std::fprintf(stderr, "alpaca_abuse_bench: cannot link: %s\n", body.c_str());
      return 1;
    }
  }

  std::printf("focuser-alpaca (default limits) against the simulator, attacked from 127.0.0.1\n");
  std::printf("while a client polls position every 200 ms; machine: %ld cores\n\n",
              sysconf(_SC_NPROCESSORS_ONLN));
  std::this_thread::sleep_for(milliseconds(200));  // the linking connection has gone
  const int listening = Sockets(pid);
  Poller poller(port);
  std::this_thread::sleep_for(milliseconds(1000));
  const double idleMb = StatusMb(pid, "VmRSS");
  poller.Take();
  std::printf("server idle (linked, one poller): %.1f MB resident\n\n", idleMb);
  std::printf("%-44s %-34s %9s %9s %7s %6s %6s\n", "attack", "answered", "peak MB", "poll ms",
              "polls", "errors", "log");
  std::printf("%-44s %-34s %9s %9s %7s %6s %6s\n", "", "", "over idle", "worst", "", "", "lines");

  auto run = [&](const char* name, const std::function<std::string()>& attack) {
    ResetPeak(pid);
    const size_t logBefore = Lines(logFile);
    poller.Take();
    const Clock::time_point start = Clock::now();
    const std::string answered = attack();
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    std::this_thread::sleep_for(milliseconds(300));
    const double peakMb = StatusMb(pid, "VmHWM");
    const Poller::Figures f = poller.Take();
    std::printf("%-44s %-34s %9.1f %9.1f %7ld %6ld %6zu   (%.1f s)\n", name, answered.c_str(),
                peakMb - idleMb, f.worstMs, f.polls, f.errors, Lines(logFile) - logBefore, seconds);
    std::fflush(stdout);
  };

  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string move = "PUT /api/v1/focuser/0/move HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form;
  run("60 x 20 gzip bodies of 15 KB in parallel", [&] {
    const std::string body(15000, 'z');
    return Statuses(Parallel(60, 20, [&] {
      Conn c(port);
      c.Send(move + "Content-Encoding: gzip\r\nContent-Length: 15000\r\n\r\n" + body);
      return c.Answer();
    }));
  });
  run("an 869-byte brotli body", [&] {
    Conn c(port);
    c.Send(move + "Content-Encoding: br\r\nContent-Length: 869\r\n\r\n" + std::string(869, 'b'));
    return Statuses({{c.Answer(), 1}});
  });
  const std::string mb(1 << 16, 'x');
  run("a 200 MB body without a length", [&] {
    const auto r = Stream(port, move + "\r\n", mb, 200u << 20);
    return std::to_string(r.second) + " after " + std::to_string(r.first) + " MB";
  });
  run("a 200 MB body with its Content-Length", [&] {
    const auto r = Stream(port, move + "Content-Length: 209715200\r\n\r\n", mb, 200u << 20);
    return std::to_string(r.second) + " after " + std::to_string(r.first) + " MB";
  });
  run("a 7fffffff chunk, then 100 MB", [&] {
    const auto r =
        Stream(port, move + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n", mb, 100u << 20);
    return std::to_string(r.second) + " after " + std::to_string(r.first) + " MB";
  });
  run("chunks of 1 KB up to 100 MB", [&] {
    const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
    std::string many;
    for (int i = 0; i < 64; ++i) many += chunk;
    const auto r = Stream(port, move + "Transfer-Encoding: chunked\r\n\r\n", many, 100u << 20);
    return std::to_string(r.second) + " after " + std::to_string(r.first) + " MB";
  });
  run("1,000,000 headers", [&] {
    std::string block;
    for (int i = 0; i < 10000; ++i) block += "X-A: b\r\n";
    const auto r = Stream(port, "GET /api/v1/focuser/0/position HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                          block, 1000000u * 8);
    return std::to_string(r.second) + " after " + std::to_string(r.first) + " MB";
  });
  run("160 connections trickling a byte every 2 s", [&] {
    const long closed =
        Hold(port, 160, 24.0, "GET /api/v1/focuser/0/position HTTP/1.1\r\n", "X", 2000);
    return std::to_string(closed) + " closed by the server";
  });
  run("300 idle connections, reopened when closed", [&] {
    const long closed = Hold(port, 300, 12.0, "", "", 0);
    return std::to_string(closed) + " closed by the server";
  });
  run("2,000 moves and setup posts for another Host", [&] {
    std::atomic<int> n{0};
    return Statuses(Parallel(4, 500, [&] {
      Conn c(port);
      const bool api = n++ % 2 == 0;
      const std::string origin = "Host: evil.example:" + std::to_string(port) +
                                 "\r\nOrigin: http://evil.example:" + std::to_string(port) + "\r\n";
      const std::string body =
          api ? "Position=123" : "device=&model=1&probe=0&profile=0&backlash=0&approach=0";
      c.Send(std::string(api ? "PUT /api/v1/focuser/0/move" : "POST /setup/v1/focuser/0/setup") +
             " HTTP/1.1\r\n" + origin + form + "Content-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
      return c.Answer();
    }));
  });
  run("20,000 garbage requests from 8 threads", [&] {
    return Statuses(Parallel(8, 2500, [&] {
      Conn c(port);
      c.Send("\x16\x03\x01 not http at all\r\n\r\n");
      return c.Answer();
    }));
  });

  PrintFloods(port, pid, listening, logFile);

  {
    Conn c(port);
    c.Send(Request("GET", "/api/v1/focuser/0/position"));
    std::string body;
    c.Answer(&body);
    std::printf("\nposition after the Host attack: %s (0 before: nothing moved)\n", body.c_str());
    const DriverSettings after = FileSettingsStore(line.root()).Load();
    std::printf("settings after it: model %d, probe %d (%d and %d before)\n", after.model,
                after.probeAttached, s.model, s.probeAttached);
  }
  std::printf("server at the end: %.1f MB resident\n", StatusMb(pid, "VmRSS"));
  kill(pid, SIGTERM);
  server.Finish(15000);

  DistinctClients();
  QueuedConnects();
  return 0;
}
