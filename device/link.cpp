// Connecting and disconnecting: one at a time, in the caller's thread or on
// the worker for the Async forms.
#include <utility>

#include "device/device_impl.h"
#include "driver/report_error.h"

namespace device {

bool FocuserDevice::Impl::OpenLink(std::string* error) {
  watch.Reset();
  ClearLastError();
  linkedPort = store.Load().portIndex + 1;
  if (focuser.put_Link(VARIANT_TRUE) == S_OK) return true;
  *error = PortOpenFailure(DriverMessage());
  return false;
}

Result FocuserDevice::Impl::Connect() {
  std::lock_guard<std::mutex> connection(connectionMu);
  {
    std::unique_lock<std::mutex> lock(stateMu);
    if (Up()) return {};
    if (link == LinkState::kLost) {
      // An attempt now; the keeper goes on trying if this one fails.
      lock.unlock();
      const std::string error = Relink(/*byKeeper=*/false);
      if (error.empty()) return {};
      return Fail(ErrorCode::kDriverError, error);
    }
  }
  uint64_t identity = 0;
  std::string path;
  bool linked = false;
  bool probeNow = false;
  std::string error;
  std::optional<int32_t> pos;
  std::optional<double> temp;
  {
    std::lock_guard<std::mutex> line(lineMu);
    if (OpenLink(&error)) {
      path = CurrentPortPath();
      identity = IdentityOf(path);
      linked = true;
      probeNow = focuser.probeAttached != 0;
      int32_t p = 0;
      if (focuser.get_Position(&p) == S_OK) {
        pos = p;
      } else {
        error = DriverMessage();
      }
      if (probeNow) temp = ReadTemperature();
    }
  }
  std::lock_guard<std::mutex> lock(stateMu);
  if (!linked) {
    lastConnectError = error;
    Log(LogLevel::kWarning, "Connect failed: " + error);
    Emit(Event{EventKind::kConnectFailed, error, std::nullopt, std::nullopt, false});
    NoteEvent("Connect failed: " + error);
    return Fail(ErrorCode::kDriverError, error);
  }
  if (!pos) Log(LogLevel::kWarning, "Connected, but the position could not be read: " + error);
  link = LinkState::kUp;
  linkedIdentity = identity;
  linkedPath = path;
  interrupted = false;
  StartKeeper();
  lastConnectError.clear();
  probe = probeNow;
  compOnFocuser = false;
  tempComp = false;
  moving = false;
  pending.reset();
  legs.clear();
  position.reset();
  temperature.reset();
  moveError.clear();
  positionError.clear();
  Log(LogLevel::kInfo, "Connected");
  Emit(Event{EventKind::kConnected, {}, pos, temp, false});
  Record(pos, temp);
  NoteEvent("Connected", pos, temp);
  return {};
}

Result FocuserDevice::Impl::Disconnect() {
  // The keeper first, without connectionMu: an attempt of its own under way
  // holds it.
  std::thread keeping;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    stopKeeper = true;
    keeping = std::move(keeper);
  }
  keeperCv.notify_all();
  if (keeping.joinable()) keeping.join();
  std::lock_guard<std::mutex> connection(connectionMu);
  std::thread following;
  {
    std::unique_lock<std::mutex> lock(stateMu);
    // A failure told while linked is not carried over to the next link.
    moveError.clear();
    positionError.clear();
    interrupted = false;
    if (link == LinkState::kLost) {
      link = LinkState::kDown;
      tempComp = false;
      following = std::move(monitor);
      Log(LogLevel::kInfo, "Disconnected; no more attempts to reconnect");
      Emit(Event{EventKind::kDisconnected, {}, std::nullopt, std::nullopt, false});
      NoteEvent("Disconnected");
    }
    if (!Up()) {
      // The monitor has left, or leaves without the line, after a loss.
      lock.unlock();
      if (following.joinable()) following.join();
      return {};
    }
    link = LinkState::kGoingDown;
    stopMonitor = true;
    following = std::move(monitor);
  }
  monitorCv.notify_all();
  // The monitor lets go of the line after its current poll.
  if (following.joinable()) following.join();
  {
    std::lock_guard<std::mutex> line(lineMu);
    focuser.put_Link(VARIANT_FALSE);
  }
  std::lock_guard<std::mutex> lock(stateMu);
  link = LinkState::kDown;
  stopMonitor = false;
  monitorActive = false;
  moving = false;
  pending.reset();
  legs.clear();
  tempComp = false;
  compOnFocuser = false;
  NoteEvent("Disconnected");
  Log(LogLevel::kInfo, "Disconnected");
  Emit(Event{EventKind::kDisconnected, {}, std::nullopt, std::nullopt, false});
  return {};
}

void FocuserDevice::Impl::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(stateMu);
  ++asyncPending;
  jobs.push_back(std::move(job));
  if (!worker.joinable()) worker = std::thread([this] { Work(); });
  workCv.notify_one();
}

void FocuserDevice::Impl::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(stateMu);
      workCv.wait(lock, [this] { return !jobs.empty() || stopping; });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
    std::lock_guard<std::mutex> lock(stateMu);
    --asyncPending;
  }
}

}  // namespace device
