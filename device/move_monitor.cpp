// The monitor: one thread per run of moves. It starts each queued move,
// follows it through the focuser's polls until "*", and puts compensation
// back as the caller wants it once the last move has ended. Readers never wait
// for it: they answer from the state it caches.
#include <utility>

#include "device/device_impl.h"
#include "device/move_plan.h"
#include "driver/report_error.h"

namespace device {

namespace {

// How long a poll of a move lasts when the focuser sends nothing: the one-byte
// read's time-out. A poll that ends sooner without the completion byte means
// a line that fails at once (hung up, adapter pulled); the monitor waits out
// the rest rather than asking again straight away.
constexpr uint32_t kSilentPollMs = 104;

}  // namespace

Result FocuserDevice::Impl::Move(int32_t target) {
  const int32_t maxStep = ModelOf(store.Load()).maxStep;
  const int32_t clamped = ClampTarget(target, maxStep);
  const BacklashSettings backlash = store.LoadBacklash();
  std::lock_guard<std::mutex> lock(stateMu);
  if (!Up()) return NotLinked();
  pending = clamped;
  pendingMaxStep = maxStep;
  pendingBacklash = backlash;
  moving = true;
  moveError.clear();
  positionError.clear();
  if (!monitorActive) {
    monitorActive = true;
    // The previous monitor has ended: its last act was to clear monitorActive.
    if (monitor.joinable()) monitor.join();
    monitor = std::thread([this] { FollowMoves(); });
  }
  return {};
}

// The monitor: runs the legs of the queued moves one after the other, then
// puts compensation back as wanted, until nothing is left to do.
void FocuserDevice::Impl::FollowMoves() {
  bool paused = false;  // compensation switched off for these moves
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    monitorEpoch = linkEpoch;
  }
  for (;;) {
    for (;;) {
      Leg leg;
      {
        std::lock_guard<std::mutex> lock(stateMu);
        if (Halted()) {
          // After a lost line this monitor's legs are over: it never polls
          // the new link for them. A move asked for since is followed anew.
          if (stopMonitor || !Up() || !pending) {
            monitorActive = false;
            return;
          }
          monitorEpoch = linkEpoch;
          paused = false;
          failed = false;
        }
        if (pending) {
          // A newer target replaces the legs not started yet, planned from
          // where the focuser stands now (the end of the last leg).
          const std::vector<int32_t> planned =
              PlanLegs(position, *pending, pendingMaxStep, pendingBacklash);
          legs.assign(planned.begin(), planned.end());
          moveTarget = *pending;
          pending.reset();
          leg.first = true;
        }
        if (legs.empty()) break;
        leg.to = legs.front();
        legs.pop_front();
        leg.target = moveTarget;
        leg.last = legs.empty();
      }
      const Step step = MoveOnce(leg, &paused);
      if (step == Step::kStopped) continue;  // the look above leaves
      if (step == Step::kFailed) {
        failed = true;
        break;
      }
    }
    if (!Finish(&paused, &failed)) continue;
    std::lock_guard<std::mutex> lock(stateMu);
    if (Halted()) continue;
    if (!pending && (tempComp == compOnFocuser || !Up())) {
      monitorActive = false;
      return;
    }
  }
}

FocuserDevice::Impl::Step FocuserDevice::Impl::MoveOnce(const Leg& leg, bool* paused) {
  {
    std::lock_guard<std::mutex> line(lineMu);
    if (StopAsked()) return Step::kStopped;
    ClearLastError();
    if (focuser.tempCompOn != 0) {
      // The focuser refuses a move while it compensates.
      if (focuser.put_TempComp(VARIANT_FALSE) != S_OK)
        return LineLost() ? Step::kStopped : MoveFailed(DriverMessage());
      *paused = true;
      // The ends of the period just over: where compensation left the
      // focuser and at what temperature.
      std::optional<int32_t> pos;
      int32_t p = 0;
      if (focuser.get_Position(&p) == S_OK) pos = p;
      const std::optional<double> temp = ReadTemperature();
      if (LineLost()) return Step::kStopped;
      std::lock_guard<std::mutex> lock(stateMu);
      Record(pos, temp);
      compOnFocuser = false;
      history.CompensationOff(Now(), pos, temp);
      NoteEvent("Compensation paused for a move", pos, temp);
    }
    if (focuser.Move(leg.to) != S_OK)
      return LineLost() ? Step::kStopped : MoveFailed(DriverMessage());
    if (LineLost()) return Step::kStopped;
  }
  {
    std::lock_guard<std::mutex> lock(stateMu);
    heading = leg.to;
    if (leg.first) {
      Emit(Event{EventKind::kMoveStarted, {}, leg.target, std::nullopt, false});
      NoteEvent("Move to " + std::to_string(leg.target) + " started", position);
    }
  }
  Log(LogLevel::kDebug, leg.to == leg.target
                            ? "Moving to " + std::to_string(leg.to)
                            : "Moving to " + std::to_string(leg.to) + ", past " +
                                  std::to_string(leg.target) + " for the backlash");
  for (;;) {
    uint32_t pollMs = 0;
    {
      std::lock_guard<std::mutex> line(lineMu);
      if (StopAsked()) return Step::kStopped;
      VARIANT_BOOL stillMoving = VARIANT_FALSE;
      ClearLastError();
      const uint32_t before = clock.NowMs();
      const HRESULT polled = focuser.get_IsMoving(&stillMoving);
      if (LineLost()) return Step::kStopped;
      if (polled != S_OK) return MoveFailed(DriverMessage());
      if (stillMoving == VARIANT_FALSE) {
        // "*": the focuser stands at the leg's end. Said at once, so that a
        // reader who sees the move end reads the new position.
        std::lock_guard<std::mutex> lock(stateMu);
        position = leg.to;
        positionTime = Now();
        heading.reset();
        if (leg.last && !pending) {
          moving = false;
          Emit(Event{EventKind::kMoveEnded, {}, leg.to, std::nullopt, false});
          NoteEvent("Move to " + std::to_string(leg.to) + " ended", leg.to);
        }
        return Step::kEnded;
      }
      pollMs = clock.NowMs() - before;
    }
    if (pollMs < kSilentPollMs) PausePolling(kSilentPollMs - pollMs);
  }
}

// Without the line lock, so readers and callers are not held up; ends early
// when the monitor is told to stop.
void FocuserDevice::Impl::PausePolling(uint32_t ms) {
  std::unique_lock<std::mutex> lock(stateMu);
  waitClock.WaitUntil(lock, monitorCv, waitClock.Now() + std::chrono::milliseconds(ms),
                      [this] { return Halted(); });
}

bool FocuserDevice::Impl::StopAsked() {
  std::lock_guard<std::mutex> lock(stateMu);
  return Halted();
}

// Caller holds lineMu.
FocuserDevice::Impl::Step FocuserDevice::Impl::MoveFailed(const std::string& error) {
  // After a missed "*" the driver object still counts the move as running
  // and would refuse every further one; a fresh link clears that.
  std::string lost;
  if (focuser.moving != 0) {
    focuser.put_Link(VARIANT_FALSE);
    ClearLastError();
    if (focuser.put_Link(VARIANT_TRUE) != S_OK) lost = DriverMessage();
  }
  std::lock_guard<std::mutex> lock(stateMu);
  pending.reset();
  legs.clear();
  moving = false;
  heading.reset();
  // Told to whoever polls, not only to listeners; the focuser may have
  // stopped anywhere, so the cached position no longer holds.
  moveError = error;
  positionError = error;
  position.reset();
  compOnFocuser = focuser.tempCompOn != 0;
  Log(LogLevel::kWarning, "Move failed: " + error);
  Emit(Event{EventKind::kMoveFailed, error, std::nullopt, std::nullopt, false});
  if (!lost.empty() && Up()) {
    ++linkEpoch;
    link = LinkState::kDown;
    tempComp = false;
    compOnFocuser = false;
    Log(LogLevel::kError, "The link was lost after the failed move: " + lost);
    Emit(Event{EventKind::kDisconnected, lost, std::nullopt, std::nullopt, false});
  }
  return Step::kFailed;
}

// After the last move: the position read again, a temperature reading, and
// compensation as the caller wants it. False when asked to stop.
bool FocuserDevice::Impl::Finish(bool* pausedForMoves, bool* failedMove) {
  std::lock_guard<std::mutex> line(lineMu);
  {
    std::lock_guard<std::mutex> lock(stateMu);
    if (Halted()) return false;
    // A move asked for as the last one ended goes first; compensation
    // stays paused until it too has ended.
    if (pending) return true;
  }
  const bool paused = *pausedForMoves;
  const bool failed = *failedMove;
  *pausedForMoves = false;
  *failedMove = false;
  if (focuser.linked == 0) return true;
  std::optional<int32_t> pos;
  int32_t p = 0;
  if (focuser.get_Position(&p) == S_OK) pos = p;
  if (LineLost()) return false;
  bool wanted = false;
  {
    std::lock_guard<std::mutex> lock(stateMu);
    wanted = tempComp;
  }
  std::optional<double> temp;
  if (focuser.probeAttached != 0 && (paused || wanted) && !FocuserBusy()) temp = ReadTemperature();
  bool switched = true;
  std::string error;
  if (wanted != (focuser.tempCompOn != 0)) {
    ClearLastError();
    switched = focuser.put_TempComp(wanted ? VARIANT_TRUE : VARIANT_FALSE) == S_OK;
    if (!switched) error = DriverMessage();
  }
  if (LineLost()) return false;
  std::lock_guard<std::mutex> lock(stateMu);
  Record(pos, temp);
  const bool wasOn = compOnFocuser;
  compOnFocuser = focuser.tempCompOn != 0;
  if (compOnFocuser && !wasOn) {
    history.CompensationOn(Now(), pos, temp);
    NoteEvent(paused ? "Compensation on again after the move" : "Compensation on", pos, temp);
  } else if (!compOnFocuser && wasOn) {
    history.CompensationOff(Now(), pos, temp);
    NoteEvent("Compensation off", pos, temp);
  } else {
    history.Sample(Now(), pos, temp, compOnFocuser);
  }
  if (!switched) {
    NoteEvent("Compensation could not be switched " + std::string(wanted ? "on" : "off") + ": " +
              error);
    tempComp = compOnFocuser;
    Log(LogLevel::kWarning, std::string("Could not switch compensation ") +
                                (wanted ? "on" : "off") + " after the move: " + error);
    Emit(Event{EventKind::kTempCompChanged, error, std::nullopt, std::nullopt, tempComp});
  } else if (failed && paused) {
    Emit(Event{EventKind::kTempCompChanged, {}, std::nullopt, std::nullopt, tempComp});
  }
  return true;
}

}  // namespace device
