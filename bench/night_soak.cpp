// A simulated night: one client links, moves every few seconds, switches
// compensation on and off, reads the temperature and polls the position
// throughout, while the simulator misbehaves now and then (faults set through
// its control line for a few seconds). Reports memory, descriptors and
// threads at the start and the end, the calls and errors of each member, and
// the longest call. An error outside a fault's window, or descriptors or
// threads that grew, fail the run (exit status 1).
//
// Natively the client drives the driver object itself; with --device it
// drives the thread-safe device layer, with pollers on threads of their own
// reading its cached state as the network front ends' clients do; with
// --alpaca all of them are HTTP clients of an Alpaca server on 127.0.0.1
// (a port the system picks) over the device layer. The device forms run with
// backlash compensation on (100 steps, inward approach, unless --backlash
// says otherwise) and pull the adapter now and then (--unplug-every): the
// simulator's terminal and link go for a few seconds and come back, and the
// device must link again by itself, with no action of the client's.
//
//   night_soak [--minutes M | --hours H] [--device | --alpaca] [--pollers N]
//              [--move-every S] [--fault-every S] [--seed N]
//              [--backlash STEPS] [--unplug-every S]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/focuser.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "settings/file_store.h"
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "alpaca/focuser_api.h"
#include "alpaca/server.h"
#include "device/focuser_device.h"
#include "sim/control.h"
#include "sim/simulator.h"

namespace {

using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

struct Resources {
  long rssKb = 0;
  int fds = 0;
  int threads = 0;
};

Resources Sample() {
  Resources r;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) r.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++r.fds;
    closedir(d);
    --r.fds;  // the directory's own descriptor
  }
  return r;
}

// Faults the night brings, each for a few seconds, scoped to one command.
const char* const kFaults[] = {
    "silence@FPOSRO",        "late:200@FTMPRO", "garbage@FPOSRO",     "wrong-byte:Q@FPOSRO",
    "hangup-after:1@FPOSRO", "ack-at:3@FAMODE", "split:4:250@FTMPRO", "silence@FAMODE",
};
constexpr double kFaultSeconds = 3.0;
// Errors this long after a fault is cleared still belong to it: the call in
// flight, and the calls until the client has linked again after a hang-up.
constexpr double kGraceSeconds = 3.0;
// How long the adapter stays out, and how soon after it is back the device
// must be working again.
constexpr double kUnpluggedSeconds = 3.0;
constexpr double kBackWithinSeconds = 5.0;

// What the night asks of the focuser; each call gives the error text, empty
// on success.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::string Link() = 0;
  virtual std::string Unlink() = 0;
  virtual std::string Position(int32_t* position) = 0;
  virtual std::string Move(int32_t target) = 0;
  virtual std::string IsMoving(bool* moving) = 0;
  virtual std::string SetTempComp(bool on) = 0;
  virtual std::string Temperature(double* celsius) = 0;
  // Cached state a poller on another thread may read (the device layer's).
  virtual std::string State() { return {}; }
};

// The driver object, called on one thread as its apartment would.
class DriverClient final : public Client {
 public:
  DriverClient(const std::string& root, SettingsStore& store)
      : focuser_(
            [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); },
            store, SystemClock()) {}
  std::string Link() override { return Text(focuser_.put_Link(VARIANT_TRUE)); }
  std::string Unlink() override { return Text(focuser_.put_Link(VARIANT_FALSE)); }
  std::string Position(int32_t* p) override { return Text(focuser_.get_Position(p)); }
  std::string Move(int32_t target) override { return Text(focuser_.Move(target)); }
  std::string IsMoving(bool* moving) override {
    VARIANT_BOOL v = VARIANT_FALSE;
    const std::string text = Text(focuser_.get_IsMoving(&v));
    *moving = v != VARIANT_FALSE;
    return text;
  }
  std::string SetTempComp(bool on) override {
    return Text(focuser_.put_TempComp(on ? VARIANT_TRUE : VARIANT_FALSE));
  }
  std::string Temperature(double* celsius) override {
    float t = 0;
    const std::string text = Text(focuser_.get_Temperature(&t));
    *celsius = t;
    return text;
  }

 private:
  static std::string Text(HRESULT hr) {
    if (hr == S_OK) return {};
    const std::string text = LastError().description;
    ClearLastError();
    return text.empty() ? "failed without a message" : text;
  }
  CFocuser focuser_;
};

// The device layer, as the Alpaca server and the INDI driver use it.
class DeviceClient final : public Client {
 public:
  DeviceClient(const std::string& root, SettingsStore& store) {
    device::Options options;
    options.channels = device::SerialChannels(root);
    options.settings = &store;
    options.settingsRoot = root;
    options.sampleEvery = std::chrono::seconds(5);
    options.historyLimit = 1000;
    device_ = std::make_unique<device::FocuserDevice>(options);
  }
  std::string Link() override { return Text(device_->Connect()); }
  std::string Unlink() override { return Text(device_->Disconnect()); }
  std::string Position(int32_t* p) override { return Text(device_->Position(p)); }
  std::string Move(int32_t target) override { return Text(device_->Move(target)); }
  std::string IsMoving(bool* moving) override { return Text(device_->IsMoving(moving)); }
  std::string SetTempComp(bool on) override { return Text(device_->SetTempComp(on)); }
  std::string Temperature(double* celsius) override { return Text(device_->Temperature(celsius)); }
  std::string State() override {
    device::State state;
    const std::string text = Text(device_->GetState(&state));
    device_->History();
    return text;
  }

 private:
  static std::string Text(const device::Result& r) {
    if (r.ok()) return {};
    return r.message.empty() ? "failed without a message" : r.message;
  }
  std::unique_ptr<device::FocuserDevice> device_;
};

// An Alpaca client: every call a request to the server, on a keep-alive
// connection of its own per thread.
class AlpacaClient final : public Client {
 public:
  explicit AlpacaClient(uint16_t port) : port_(port) {}
  std::string Link() override { return Put("connected", "Connected=True"); }
  std::string Unlink() override { return Put("connected", "Connected=False"); }
  std::string Position(int32_t* p) override {
    nlohmann::json value;
    const std::string text = Get("position", &value);
    if (text.empty() && value.is_number_integer()) *p = value.get<int32_t>();
    return text;
  }
  std::string Move(int32_t target) override {
    return Put("move", "Position=" + std::to_string(target));
  }
  std::string IsMoving(bool* moving) override {
    nlohmann::json value;
    const std::string text = Get("ismoving", &value);
    if (text.empty() && value.is_boolean()) *moving = value.get<bool>();
    return text;
  }
  std::string SetTempComp(bool on) override {
    return Put("tempcomp", on ? "TempComp=True" : "TempComp=False");
  }
  std::string Temperature(double* celsius) override {
    nlohmann::json value;
    const std::string text = Get("temperature", &value);
    if (text.empty() && value.is_number()) *celsius = value.get<double>();
    return text;
  }
  std::string State() override {
    nlohmann::json value;
    return Get("devicestate", &value);
  }

 private:
  httplib::Client& Http() {
    thread_local std::unique_ptr<httplib::Client> client;
    thread_local uint16_t port = 0;
    if (!client || port != port_) {
      client = std::make_unique<httplib::Client>("127.0.0.1", port_);
      client->set_keep_alive(true);
      client->set_read_timeout(40, 0);
      port = port_;
    }
    return *client;
  }
  std::string Ids() { return "ClientID=7&ClientTransactionID=" + std::to_string(++transaction_); }
  static std::string Answer(const httplib::Result& r, nlohmann::json* value) {
    if (!r) return "no HTTP answer (" + httplib::to_string(r.error()) + ")";
    if (r->status != 200) return "HTTP " + std::to_string(r->status) + ": " + r->body;
    const auto json = nlohmann::json::parse(r->body, nullptr, false);
    if (json.is_discarded()) return "not JSON: " + r->body;
    if (json.value("ErrorNumber", 0) != 0) return json.value("ErrorMessage", std::string("error"));
    if (value != nullptr && json.contains("Value")) *value = json["Value"];
    return {};
  }
  std::string Get(const std::string& member, nlohmann::json* value) {
    return Answer(Http().Get("/api/v1/focuser/0/" + member + "?" + Ids()), value);
  }
  std::string Put(const std::string& member, const std::string& form) {
    return Answer(Http().Put("/api/v1/focuser/0/" + member, form + "&" + Ids(),
                             "application/x-www-form-urlencoded"),
                  nullptr);
  }

  const uint16_t port_;
  std::atomic<uint32_t> transaction_{0};
};

// The Alpaca server over the device layer, as focuser-alpaca runs it.
class AlpacaRig {
 public:
  AlpacaRig(const std::string& root, SettingsStore& store) {
    device::Options options;
    options.channels = device::SerialChannels(root);
    options.settings = &store;
    options.settingsRoot = root;
    options.sampleEvery = std::chrono::seconds(5);
    device_ = std::make_unique<device::FocuserDevice>(options);
    api_ = alpaca::WrapDevice(*device_);
    alpaca::ServerOptions server;
    server.bind = "127.0.0.1";
    server.httpPort = 0;
    server.maxConnections = 8;
    server_ = std::make_unique<alpaca::AlpacaServer>(*api_, server);
  }
  bool Start(std::string* error) { return server_->Start(error); }
  uint16_t Port() const { return server_->HttpPort(); }

 private:
  std::unique_ptr<device::FocuserDevice> device_;
  std::unique_ptr<alpaca::FocuserApi> api_;
  std::unique_ptr<alpaca::AlpacaServer> server_;
};

struct Stats {
  long calls = 0;
  double longestMs = 0;
  std::map<std::string, long> explained;
  std::map<std::string, long> unexplained;
};

class Night {
 public:
  Night(double seconds, double moveEvery, double faultEvery, unsigned seed, bool device,
        bool alpaca, int pollers, int backlash, double unplugEvery)
      : seconds_(seconds),
        backlash_(device || alpaca ? backlash : 0),
        unplugEvery_(device || alpaca ? unplugEvery : 0),
        moveEvery_(moveEvery),
        faultEvery_(faultEvery),
        random_(seed),
        faultRandom_(seed + 1),
        device_(device || alpaca),
        alpaca_(alpaca),
        pollers_(device || alpaca ? pollers : 0) {}

  int Run() {
    char pattern[] = "/tmp/halvorin-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail("no temporary directory");
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/ports");
    FileSettingsStore store(root_);
    DriverSettings s;
    s.portIndex = 2;
    s.probeAttached = 1;
    store.Save(s);
    store.SaveBacklash(BacklashSettings{backlash_, kApproachInward});
    sim::Options options;
    options.link = root_ + "/ports/com3";
    options.driftPerHour = -0.5;
    sim_ = std::make_unique<sim::FocuserSimulator>(options);
    sim_->SetObserver([](const sim::Event&) {});
    if (sim_->Start().empty()) return Fail(sim_->Error());
    if (alpaca_) {
      alpacaRig_ = std::make_unique<AlpacaRig>(root_, store);
      std::string error;
      if (!alpacaRig_->Start(&error)) return Fail("Alpaca server: " + error);
      client_ = std::make_unique<AlpacaClient>(alpacaRig_->Port());
    } else if (device_) {
      client_ = std::make_unique<DeviceClient>(root_, store);
    } else {
      client_ = std::make_unique<DriverClient>(root_, store);
    }

    start_ = Steady::now();
    if (!Call("Link", [&] { return client_->Link(); })) return Fail("first link");
    // The start figures after one of each exchange, with the pollers
    // running, so that first-use allocations and the pollers' own threads and
    // connections do not count as growth.
    std::vector<std::thread> pollers;
    for (int i = 0; i < pollers_; ++i) pollers.emplace_back(&Night::Poll, this);
    OneOfEach();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Resources first = Sample();

    std::thread injector(&Night::Inject, this);
    std::thread unplugger;
    if (unplugEvery_ > 0) unplugger = std::thread(&Night::Unplugs, this);
    ClientLoop();
    faultsOver_ = true;
    wake_.notify_all();
    injector.join();
    if (unplugger.joinable()) unplugger.join();
    sim_->SetFault("none");
    // As at the start: the work of the last call (a move's closing reads on
    // the monitor thread) is let finish before the figures are taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Resources last = Sample();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& poller : pollers) poller.join();
    Call("Link", [&] { return client_->Unlink(); });
    client_.reset();
    alpacaRig_.reset();
    sim_->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    return Report(first, last);
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "night_soak: %s\n", why.c_str());
    return 2;
  }

  bool InFaultWindow(double at) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : windows_)
      if (at >= w.first && at <= w.second + kGraceSeconds) return true;
    return false;
  }

  // Whether a fault's window (with its grace) overlaps from..to.
  bool WindowSince(double from, double to) {
    if (from < 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& w : windows_)
      if (w.first <= to && w.second + kGraceSeconds >= from) return true;
    return false;
  }

  template <typename F>
  bool Call(const std::string& member, F call) {
    const double at = SecondsSince(start_);
    const auto t = Steady::now();
    const std::string text = call();
    LastError() = text;
    const double ms = SecondsSince(t) * 1000.0;
    // After a hang-up the port stays dead until the client links again; what
    // fails meanwhile belongs to the hang-up, however long it takes the
    // client to notice.
    const bool dead = deadLine_.load();
    // A failed move is answered by IsMoving and Position until the client's
    // next move (the driver's message, or that the adapter's pull cut it
    // short): it belongs to a fault the move ran into, however long the
    // client takes to move again.
    const bool persisted = (member.rfind("IsMoving", 0) == 0 || member.rfind("Position", 0) == 0) &&
                           WindowSince(lastMoveAt_.load(), at);
    const bool explained = text.empty() || dead || persisted || InFaultWindow(at) ||
                           InFaultWindow(SecondsSince(start_));
    if (text.empty() && member == "Move") lastMoveAt_ = at;
    if (text.empty() && member == "Link") deadLine_ = false;
    std::lock_guard<std::mutex> lock(statsMu_);
    Stats& st = stats_[member];
    ++st.calls;
    st.longestMs = std::max(st.longestMs, ms);
    if (text.empty()) return true;
    if (explained) {
      ++st.explained[dead ? text + " (dead line after a hang-up)" : text];
    } else {
      ++st.unexplained[text];
      std::fprintf(stderr, "%9.1f s  %s: %s (unexplained)\n", at, member.c_str(), text.c_str());
    }
    return false;
  }

  // The text of this thread's last call.
  static std::string& LastError() {
    thread_local std::string text;
    return text;
  }

  void OneOfEach() {
    int32_t p = 0;
    double t = 0;
    Call("Position", [&] { return client_->Position(&p); });
    Call("Temperature", [&] { return client_->Temperature(&t); });
    Call("Move", [&] { return client_->Move(p + 100); });
    WaitForMoveEnd();
  }

  bool WaitForMoveEnd() {
    for (int i = 0; i < 1000; ++i) {
      bool moving = false;
      if (!Call("IsMoving", [&] { return client_->IsMoving(&moving); })) return false;
      if (!moving) {
        ++movesDone_;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // As a user's software does: after errors in a row, link again.
  void Recover() {
    ++relinks_;
    Call("Link", [&] { return client_->Unlink(); });
    for (int i = 0; i < 50; ++i) {
      if (Call("Link", [&] { return client_->Link(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void ClientLoop() {
    std::uniform_int_distribution<int32_t> target(500, 6500);
    double nextMove = moveEvery_, nextTemperature = 10, nextCompensation = 45;
    bool compensating = false;
    int failuresInARow = 0;
    auto note = [&](bool ok) {
      // The device names an outage it is reconnecting from: a client that
      // reads it waits rather than link again.
      if (!ok && LastError() == device::msg::kLinkLost) return;
      failuresInARow = ok ? 0 : failuresInARow + 1;
      if (failuresInARow >= 3) {
        Recover();
        compensating = false;
        failuresInARow = 0;
      }
    };
    while (SecondsSince(start_) < seconds_) {
      const double now = SecondsSince(start_);
      if (now >= nextCompensation) {
        // On for 20 s of every minute; moves wait meanwhile.
        const bool on = !compensating;
        const bool ok = Call(on ? "TempComp = true" : "TempComp = false",
                             [&] { return client_->SetTempComp(on); });
        if (ok) compensating = on;
        nextCompensation = now + (compensating ? 20 : 40);
        note(ok);
      } else if (!compensating && now >= nextMove) {
        const int32_t to = target(random_);
        const bool ok = Call("Move", [&] { return client_->Move(to); });
        if (ok && WaitForMoveEnd()) {
          // The client's check of where the focuser ended up: a move that
          // "ended" elsewhere failed, whatever the calls said.
          note(Call("Move arrived", [&] {
            const int32_t at = sim_->Position();
            if (at == to) return std::string();
            ++movesElsewhere_;
            return "move ended, focuser at " + std::to_string(at) + " not " + std::to_string(to);
          }));
        } else {
          note(false);
        }
        nextMove = now + moveEvery_;
      } else if (now >= nextTemperature) {
        double t = 0;
        note(Call("Temperature", [&] { return client_->Temperature(&t); }));
        nextTemperature = now + 10;
      } else {
        int32_t p = 0;
        const bool ok = Call("Position", [&] { return client_->Position(&p); });
        // The device layer answers the position from its cache: a success
        // there says nothing about the line.
        if (!device_ || !ok) note(ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      // The simulator keeps a transcript of everything; a night would fill it.
      if (++loops_ % 100 == 0) sim_->ClearTranscript();
    }
  }

  // A client of a network front end: reads the cached state every 100 ms,
  // on its own thread, whatever the night's client is doing.
  void Poll() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; })) {
      lock.unlock();
      int32_t p = 0;
      bool moving = false;
      Call("Position (poller)", [&] { return client_->Position(&p); });
      Call("IsMoving (poller)", [&] { return client_->IsMoving(&moving); });
      Call("State (poller)", [&] { return client_->State(); });
      lock.lock();
    }
  }

  // The simulator's control line sets each fault and clears it again.
  void Inject() {
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    size_t next = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && !faultsOver_) {
      const auto wait = std::chrono::duration<double>(faultEvery_ * jitter(faultRandom_));
      if (wake_.wait_for(lock, wait, [&] { return stop_ || faultsOver_; })) break;
      const char* fault = kFaults[next++ % (sizeof kFaults / sizeof kFaults[0])];
      const double from = SecondsSince(start_);
      // The device layer links again by itself after a hang-up; the driver
      // object waits for its client to.
      if (!device_ && std::string(fault).rfind("hangup-after", 0) == 0) deadLine_ = true;
      windows_.emplace_back(from, from + kFaultSeconds);
      lock.unlock();
      const std::string answer = sim::HandleControlLine(*sim_, std::string("fault ") + fault);
      if (answer != "ok") std::fprintf(stderr, "fault %s: %s\n", fault, answer.c_str());
      std::this_thread::sleep_for(std::chrono::duration<double>(kFaultSeconds));
      sim::HandleControlLine(*sim_, "fault none");
      lock.lock();
      windows_.back().second = SecondsSince(start_);
      ++injected_[fault];
    }
  }

  // The adapter pulled and plugged in again: the terminal and its link go,
  // then come back on a fresh terminal with the focuser where it stood. The
  // client does nothing; the time until its calls work again is measured.
  void Unplugs() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const auto wait = std::chrono::duration<double>(unplugEvery_);
      if (wake_.wait_for(lock, wait, [&] { return stop_ || faultsOver_; })) return;
      const double from = SecondsSince(start_);
      windows_.emplace_back(from, from + kUnpluggedSeconds + kBackWithinSeconds);
      lock.unlock();
      const int32_t at = sim_->Position();
      sim_->Stop();
      std::this_thread::sleep_for(std::chrono::duration<double>(kUnpluggedSeconds));
      if (sim_->Start().empty()) std::fprintf(stderr, "unplug: %s\n", sim_->Error().c_str());
      sim_->SetPosition(at);
      const auto back = Steady::now();
      double seconds = -1;
      while (SecondsSince(back) < 3 * kBackWithinSeconds) {
        if (client_->State().empty()) {
          seconds = SecondsSince(back);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      lock.lock();
      ++unplugs_;
      backWithin_.push_back(seconds);
      windows_.back().second =
          std::max(windows_.back().second, SecondsSince(start_) + kGraceSeconds);
    }
  }

  int Report(const Resources& first, const Resources& last) {
    long unexplained = 0;
    std::printf(
        "# Night soak%s: %.0f s simulated night, a move every %.0f s, a fault every ~%.0f s\n\n",
        alpaca_ ? " through the Alpaca server" : (device_ ? " through the device layer" : ""),
        SecondsSince(start_), moveEvery_, faultEvery_);
    if (pollers_) std::printf("%d pollers on threads of their own\n\n", pollers_);
    if (backlash_) std::printf("backlash %d steps, final approach inward\n\n", backlash_);
    long late = 0;
    if (unplugEvery_ > 0) {
      double longest = 0, total = 0;
      for (double s : backWithin_) {
        if (s < 0 || s > kBackWithinSeconds) ++late;
        longest = std::max(longest, s);
        total += s < 0 ? 0 : s;
      }
      std::printf(
          "unplugged %d times for %.0f s each; working again after %.2f s on average, %.2f s "
          "at most (%ld later than %.0f s or never)\n\n",
          unplugs_, kUnpluggedSeconds,
          backWithin_.empty() ? 0.0 : total / double(backWithin_.size()), longest, late,
          kBackWithinSeconds);
    }
    std::printf("| | start | end |\n|---|---|---|\n");
    std::printf("| resident memory (KiB) | %ld | %ld |\n", first.rssKb, last.rssKb);
    std::printf("| open descriptors | %d | %d |\n", first.fds, last.fds);
    std::printf("| threads | %d | %d |\n\n", first.threads, last.threads);
    std::printf(
        "| member | calls | longest (ms) | errors in a fault's window | errors outside |\n"
        "|---|---|---|---|---|\n");
    for (const auto& [member, st] : stats_) {
      std::string in, out;
      for (const auto& [text, n] : st.explained) in += text + " x" + std::to_string(n) + "; ";
      for (const auto& [text, n] : st.unexplained) {
        out += text + " x" + std::to_string(n) + "; ";
        unexplained += n;
      }
      std::printf("| %s | %ld | %.0f | %s | %s |\n", member.c_str(), st.calls, st.longestMs,
                  in.empty() ? "0" : in.c_str(), out.empty() ? "0" : out.c_str());
    }
    std::printf(
        "\nmoves ended: %ld (of them with the focuser elsewhere: %ld); links again after errors: "
        "%ld; faults injected:",
        movesDone_, movesElsewhere_, relinks_);
    for (const auto& [fault, n] : injected_) std::printf(" %s x%d", fault.c_str(), n);
    std::printf("\n");
    const bool grew = last.fds > first.fds || last.threads > first.threads;
    if (grew) std::printf("descriptors or threads grew\n");
    if (unexplained) std::printf("%ld error(s) outside any fault's window\n", unexplained);
    if (late)
      std::printf("%ld unplug(s) not working again within %.0f s\n", late, kBackWithinSeconds);
    return grew || unexplained || late ? 1 : 0;
  }

  const double seconds_;
  const int backlash_;
  const double unplugEvery_;
  const double moveEvery_, faultEvery_;
  int unplugs_ = 0;
  std::vector<double> backWithin_;
  std::mt19937 random_;
  std::mt19937 faultRandom_;  // the injector's own
  std::string root_;
  std::unique_ptr<sim::FocuserSimulator> sim_;
  const bool device_;
  const bool alpaca_;
  const int pollers_;
  std::unique_ptr<AlpacaRig> alpacaRig_;
  std::unique_ptr<Client> client_;
  Steady::time_point start_;
  std::mutex statsMu_;
  std::map<std::string, Stats> stats_;
  long movesDone_ = 0, relinks_ = 0, loops_ = 0, movesElsewhere_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> faultsOver_{false};
  std::atomic<bool> deadLine_{false};  // a hang-up was set, no link since
  std::atomic<double> lastMoveAt_{-1};
  std::vector<std::pair<double, double>> windows_;
  std::map<std::string, int> injected_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120, moveEvery = 5, faultEvery = 20;
  unsigned seed = 1;
  bool device = false;
  bool alpaca = false;
  int pollers = 3;
  int backlash = 100;
  double unplugEvery = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--minutes" && more) {
      seconds = std::atof(argv[++i]) * 60;
    } else if (a == "--hours" && more) {
      seconds = std::atof(argv[++i]) * 3600;
    } else if (a == "--move-every" && more) {
      moveEvery = std::atof(argv[++i]);
    } else if (a == "--fault-every" && more) {
      faultEvery = std::atof(argv[++i]);
    } else if (a == "--device") {
      device = true;
    } else if (a == "--alpaca") {
      alpaca = true;
    } else if (a == "--pollers" && more) {
      pollers = std::atoi(argv[++i]);
    } else if (a == "--backlash" && more) {
      backlash = std::atoi(argv[++i]);
    } else if (a == "--unplug-every" && more) {
      unplugEvery = std::atof(argv[++i]);
    } else if (a == "--seed" && more) {
      seed = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(
          stderr,
          "usage: night_soak [--minutes M | --hours H] [--device | --alpaca] [--pollers N] "
          "[--move-every S] [--fault-every S] [--seed N] [--backlash STEPS] [--unplug-every S]\n"
          "  default: 2 minutes, the driver object, a move every 5 s, a fault every ~20 s;\n"
          "  --device: the device layer with 3 pollers, backlash 100 steps, the adapter\n"
          "  pulled every 50 s (0: never); --alpaca: HTTP clients of an Alpaca server over it\n");
      return 2;
    }
  }
  if (seconds <= 0 || moveEvery <= 0 || faultEvery <= 0 || unplugEvery < 0 || backlash < 0) {
    std::fprintf(stderr, "night_soak: durations must be positive\n");
    return 2;
  }
  return Night(seconds, moveEvery, faultEvery, seed, device, alpaca, pollers, backlash, unplugEvery)
      .Run();
}
