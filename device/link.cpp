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
  // The same attempts as the Async form: a caller that finds one waiting
  // shares it, so callers asking at once never queue one attempt each.
  std::unique_lock<std::mutex> lock(stateMu);
  if (Up()) return {};
  if (stopping) return Fail(ErrorCode::kNotConnected, msg::kConnectCancelled);
  const uint64_t ticket = connectsBegun + 1;  // the next attempt to begin
  const uint64_t asked = disconnects;
  PostLocked(Job::kConnect);
  connectCv.wait(lock, [&] { return connectsEnded >= ticket || disconnects != asked || stopping; });
  if (Up()) return {};
  if (connectsEnded < ticket) return Fail(ErrorCode::kNotConnected, msg::kConnectCancelled);
  return Fail(ErrorCode::kDriverError,
              lastConnectError.empty() ? std::string(msg::kNotConnected) : lastConnectError);
}

Result FocuserDevice::Impl::ConnectHeld() {
  {
    std::unique_lock<std::mutex> lock(stateMu);
    if (Up()) return {};
    if (link == LinkState::kLost) {
      // An attempt now; the keeper goes on trying if this one fails.
      lock.unlock();
      const std::string error = Relink(/*byKeeper=*/false);
      if (error.empty()) return {};
      lock.lock();
      lastConnectError = error;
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
  if (cutShort && pos != cutShort) {
    // Answered by IsMoving until the next move: the client's last move did
    // not end where it asked, and it must not take the focuser for there.
    moveError = "The move to " + std::to_string(*cutShort) +
                " was cut short when the focuser was disconnected; it stands at " +
                (pos ? std::to_string(*pos) : std::string("a position not read"));
    Log(LogLevel::kWarning, moveError);
  }
  cutShort.reset();
  Emit(Event{EventKind::kConnected, pos ? std::string() : error, pos, temp, false});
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
    // A move the outage cut short stays told, at the next connect.
    if (link == LinkState::kLost && interrupted) cutShort = moveTarget;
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
  if (moving) {
    // The focuser has no stop command: it finishes the leg under way by
    // itself, and the legs or moves after it are never started. A disconnect
    // (or the server's stop) must not wait for them, so the move is told as
    // cut short wherever it will not end at its target.
    const int32_t target = pending ? *pending : moveTarget;
    const std::optional<int32_t> endsAt = heading ? heading : position;
    if (endsAt != target) {
      cutShort = target;
      const std::string text =
          "Move to " + std::to_string(target) + " cut short by the disconnect; the focuser " +
          (endsAt ? "ends at " + std::to_string(*endsAt) : std::string("stops where it is"));
      NoteEvent(text, position);
      Log(LogLevel::kWarning, text);
    }
  }
  heading.reset();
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

void FocuserDevice::Impl::CancelConnects() {
  ++disconnects;
  connectCv.notify_all();
  if (queued == Job::kConnect) queued = Job::kNone;
  if (running == Job::kConnect && !begun) {
    running = queued;
    queued = Job::kNone;
  }
}

void FocuserDevice::Impl::Post(Job job) {
  std::lock_guard<std::mutex> lock(stateMu);
  PostLocked(job);
}

void FocuserDevice::Impl::PostLocked(Job job) {
  if (stopping) return;
  if (job == Job::kDisconnect) CancelConnects();
  if (running == Job::kNone) {
    running = job;
  } else if (!(running == job && !begun)) {
    // The newest wish waits behind the job under way; an earlier one it
    // replaces was never begun, so nothing is lost.
    queued = job;
  }
  if (!worker.joinable()) worker = std::thread([this] { Work(); });
  workCv.notify_one();
}

void FocuserDevice::Impl::Work() {
  std::unique_lock<std::mutex> lock(stateMu);
  for (;;) {
    workCv.wait(lock, [this] { return running != Job::kNone || stopping; });
    if (running == Job::kNone) return;
    const Job job = running;
    const uint64_t asked = disconnects;
    begun = true;
    if (job == Job::kConnect) ++connectsBegun;
    lock.unlock();
    if (job == Job::kConnect) {
      std::lock_guard<std::mutex> connection(connectionMu);
      bool cancelled = false;
      {
        std::lock_guard<std::mutex> state(stateMu);
        cancelled = disconnects != asked;
      }
      // A disconnect asked for after this job was taken, but before it got
      // the connection lock, wins.
      if (!cancelled) ConnectHeld();
    } else {
      Disconnect();
    }
    lock.lock();
    if (job == Job::kConnect) ++connectsEnded;
    connectCv.notify_all();
    begun = false;
    running = stopping ? Job::kNone : queued;
    queued = Job::kNone;
  }
}

}  // namespace device
