#include "device/focuser_device.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "driver/report_error.h"
#include "settings/port_map.h"

namespace device {

// Implemented per platform (focuser_device_posix.cpp).
bool IsCharacterDevice(const std::string& path);

namespace {

// What CFocuser answers for the temperature when it has none. The probe's
// range ends far below it, so a real focuser never reports 100 degrees: the
// value always means "no reading".
constexpr float kNoReading = 100.0f;

// How long a poll of a move lasts when the focuser sends nothing: the one-byte
// read's time-out. A poll that ends sooner without the completion byte means
// a line that fails at once (hung up, adapter pulled); the monitor waits out
// the rest rather than asking again straight away.
constexpr uint32_t kSilentPollMs = 104;

const ModelInfo& ModelOf(const DriverSettings& settings) {
  return ModelTable[settings.model == 1 ? 1 : 0];
}

// The calling thread's driver message, read right after the failing member.
std::string DriverMessage() {
  std::string text = LastError().description;
  return text.empty() ? std::string(::msg::kLinkFail) : text;
}

Result Fail(ErrorCode code, std::string message) {
  return Result{code, std::move(message)};
}

}  // namespace

struct FocuserDevice::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        store(options.settings != nullptr ? *options.settings : DefaultSettingsStore()),
        clock(options.clock != nullptr ? *options.clock : SystemClock()),
        root(options.settingsRoot.empty() ? DefaultSettingsDirectory() : options.settingsRoot),
        focuser(options.channels, store, clock) {
    dispatcher = std::thread([this] { Dispatch(); });
    if (options.sampleEvery.count() > 0) sampler = std::thread([this] { Sample(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(stateMu);
      stopping = true;
    }
    workCv.notify_all();
    sampleCv.notify_all();
    if (worker.joinable()) worker.join();
    if (sampler.joinable()) sampler.join();
    Disconnect();
    // Left behind by a link lost after a failed move, which Disconnect skips.
    if (monitor.joinable()) monitor.join();
    {
      std::lock_guard<std::mutex> lock(dispatchMu);
      dispatchStop = true;
    }
    dispatchCv.notify_all();
    dispatcher.join();
  }

  // ---- events and log, delivered in order on the dispatcher thread ----

  struct Item {
    bool isEvent = false;
    Event event{};
    LogLevel level = LogLevel::kDebug;
    std::string text;
  };

  void Emit(Event event) {
    Item item;
    item.isEvent = true;
    item.event = std::move(event);
    Queue(std::move(item));
  }

  void Log(LogLevel level, std::string text) {
    if (!options.log) return;
    Item item;
    item.level = level;
    item.text = std::move(text);
    Queue(std::move(item));
  }

  void Queue(Item item) {
    {
      std::lock_guard<std::mutex> lock(dispatchMu);
      items.push_back(std::move(item));
    }
    dispatchCv.notify_one();
  }

  void Dispatch() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(dispatchMu);
        dispatchCv.wait(lock, [this] { return !items.empty() || dispatchStop; });
        if (items.empty()) return;
        item = std::move(items.front());
        items.pop_front();
      }
      if (!item.isEvent) {
        options.log(item.level, item.text);
        continue;
      }
      std::vector<Listener> calls;
      {
        std::lock_guard<std::mutex> lock(listenerMu);
        for (const auto& entry : listeners) calls.push_back(entry.second);
        inCall = true;
      }
      for (const Listener& listener : calls) listener(item.event);
      {
        std::lock_guard<std::mutex> lock(listenerMu);
        inCall = false;
      }
      listenerCv.notify_all();
    }
  }

  // ---- readings ----

  // Caller holds stateMu.
  void Record(std::optional<int32_t> pos, std::optional<double> temp) {
    if (!pos && !temp) return;
    if (pos) {
      position = pos;
      positionError.clear();
    }
    if (temp) temperature = temp;
    if (options.historyLimit > 0) {
      history.push_back(Reading{std::chrono::system_clock::now(), pos, temp});
      while (history.size() > options.historyLimit) history.pop_front();
    }
    Event event{EventKind::kReading, {}, pos, temp, false};
    Emit(std::move(event));
  }

  // Caller holds lineMu and the focuser is idle and not compensating. Empty
  // when the focuser gave no reading.
  std::optional<double> ReadTemperature() {
    float celsius = kNoReading;
    if (focuser.get_Temperature(&celsius) != S_OK) return std::nullopt;
    if (celsius == kNoReading || !std::isfinite(celsius)) return std::nullopt;
    return static_cast<double>(celsius);
  }

  // Caller holds lineMu.
  bool FocuserBusy() const { return focuser.tempCompOn != 0 || focuser.moving != 0; }

  // Caller holds stateMu.
  bool Up() const { return link == LinkState::kUp; }
  bool Busy() const { return moving || monitorActive; }

  // ---- connection ----

  Result Connect() {
    std::lock_guard<std::mutex> connection(connectionMu);
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (Up()) return {};
    }
    bool linked = false;
    bool probeNow = false;
    std::string error;
    std::optional<int32_t> pos;
    std::optional<double> temp;
    {
      std::lock_guard<std::mutex> line(lineMu);
      ClearLastError();
      if (focuser.put_Link(VARIANT_TRUE) != S_OK) {
        error = DriverMessage();
      } else {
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
      return Fail(ErrorCode::kDriverError, error);
    }
    if (!pos) Log(LogLevel::kWarning, "Connected, but the position could not be read: " + error);
    link = LinkState::kUp;
    lastConnectError.clear();
    probe = probeNow;
    compOnFocuser = false;
    tempComp = false;
    moving = false;
    pending.reset();
    position.reset();
    temperature.reset();
    moveError.clear();
    positionError.clear();
    Log(LogLevel::kInfo, "Connected");
    Emit(Event{EventKind::kConnected, {}, pos, temp, false});
    Record(pos, temp);
    return {};
  }

  Result Disconnect() {
    std::lock_guard<std::mutex> connection(connectionMu);
    std::thread following;
    {
      std::lock_guard<std::mutex> lock(stateMu);
      // A failure told while linked is not carried over to the next link.
      moveError.clear();
      positionError.clear();
      if (!Up()) return {};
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
    tempComp = false;
    compOnFocuser = false;
    Log(LogLevel::kInfo, "Disconnected");
    Emit(Event{EventKind::kDisconnected, {}, std::nullopt, std::nullopt, false});
    return {};
  }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(stateMu);
    ++asyncPending;
    jobs.push_back(std::move(job));
    if (!worker.joinable()) worker = std::thread([this] { Work(); });
    workCv.notify_one();
  }

  void Work() {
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

  // ---- moves ----

  Result Move(int32_t target) {
    const int32_t maxStep = ModelOf(store.Load()).maxStep;
    const int32_t clamped = std::clamp(target, int32_t{0}, maxStep);
    std::lock_guard<std::mutex> lock(stateMu);
    if (!Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
    pending = clamped;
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

  // The monitor: runs the queued moves one after the other, then puts
  // compensation back as wanted, until nothing is left to do.
  void FollowMoves() {
    bool paused = false;  // compensation switched off for these moves
    bool failed = false;
    for (;;) {
      for (;;) {
        int32_t target = 0;
        {
          std::lock_guard<std::mutex> lock(stateMu);
          if (stopMonitor) {
            monitorActive = false;
            return;
          }
          if (!pending) break;
          target = *pending;
          pending.reset();
        }
        const Step step = MoveOnce(target, &paused);
        if (step == Step::kStopped) return Leave();
        if (step == Step::kFailed) {
          failed = true;
          break;
        }
      }
      if (!Finish(&paused, &failed)) return Leave();
      std::lock_guard<std::mutex> lock(stateMu);
      if (stopMonitor || (!pending && (tempComp == compOnFocuser || !Up()))) {
        monitorActive = false;
        return;
      }
    }
  }

  void Leave() {
    std::lock_guard<std::mutex> lock(stateMu);
    monitorActive = false;
  }

  enum class Step { kEnded, kFailed, kStopped };

  Step MoveOnce(int32_t target, bool* paused) {
    {
      std::lock_guard<std::mutex> line(lineMu);
      if (StopAsked()) return Step::kStopped;
      ClearLastError();
      if (focuser.tempCompOn != 0) {
        // The focuser refuses a move while it compensates.
        if (focuser.put_TempComp(VARIANT_FALSE) != S_OK) return MoveFailed(DriverMessage());
        *paused = true;
        std::lock_guard<std::mutex> lock(stateMu);
        compOnFocuser = false;
      }
      if (focuser.Move(target) != S_OK) return MoveFailed(DriverMessage());
    }
    {
      std::lock_guard<std::mutex> lock(stateMu);
      Emit(Event{EventKind::kMoveStarted, {}, target, std::nullopt, false});
    }
    Log(LogLevel::kDebug, "Moving to " + std::to_string(target));
    for (;;) {
      uint32_t pollMs = 0;
      {
        std::lock_guard<std::mutex> line(lineMu);
        if (StopAsked()) return Step::kStopped;
        VARIANT_BOOL stillMoving = VARIANT_FALSE;
        ClearLastError();
        const uint32_t before = clock.NowMs();
        if (focuser.get_IsMoving(&stillMoving) != S_OK) return MoveFailed(DriverMessage());
        if (stillMoving == VARIANT_FALSE) {
          // "*": the focuser stands at the target. Said at once, so that a
          // reader who sees the move end reads the new position.
          std::lock_guard<std::mutex> lock(stateMu);
          position = target;
          if (!pending) {
            moving = false;
            Emit(Event{EventKind::kMoveEnded, {}, target, std::nullopt, false});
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
  void PausePolling(uint32_t ms) {
    std::unique_lock<std::mutex> lock(stateMu);
    monitorCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopMonitor; });
  }

  bool StopAsked() {
    std::lock_guard<std::mutex> lock(stateMu);
    return stopMonitor;
  }

  // Caller holds lineMu.
  Step MoveFailed(const std::string& error) {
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
    moving = false;
    // Told to whoever polls, not only to listeners; the focuser may have
    // stopped anywhere, so the cached position no longer holds.
    moveError = error;
    positionError = error;
    position.reset();
    compOnFocuser = focuser.tempCompOn != 0;
    Log(LogLevel::kWarning, "Move failed: " + error);
    Emit(Event{EventKind::kMoveFailed, error, std::nullopt, std::nullopt, false});
    if (!lost.empty() && Up()) {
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
  bool Finish(bool* pausedForMoves, bool* failedMove) {
    std::lock_guard<std::mutex> line(lineMu);
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (stopMonitor) return false;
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
    bool wanted = false;
    {
      std::lock_guard<std::mutex> lock(stateMu);
      wanted = tempComp;
    }
    std::optional<double> temp;
    if (focuser.probeAttached != 0 && (paused || wanted) && !FocuserBusy())
      temp = ReadTemperature();
    bool switched = true;
    std::string error;
    if (wanted != (focuser.tempCompOn != 0)) {
      ClearLastError();
      switched = focuser.put_TempComp(wanted ? VARIANT_TRUE : VARIANT_FALSE) == S_OK;
      if (!switched) error = DriverMessage();
    }
    std::lock_guard<std::mutex> lock(stateMu);
    Record(pos, temp);
    compOnFocuser = focuser.tempCompOn != 0;
    if (!switched) {
      tempComp = compOnFocuser;
      Log(LogLevel::kWarning, std::string("Could not switch compensation ") +
                                  (wanted ? "on" : "off") + " after the move: " + error);
      Emit(Event{EventKind::kTempCompChanged, error, std::nullopt, std::nullopt, tempComp});
    } else if (failed && paused) {
      Emit(Event{EventKind::kTempCompChanged, {}, std::nullopt, std::nullopt, tempComp});
    }
    return true;
  }

  // ---- compensation and temperature ----

  Result SetTempComp(bool on) {
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (auto early = TempCompEarly(on)) return *early;
    }
    std::lock_guard<std::mutex> line(lineMu);
    {
      // A move may have been asked for while this call waited for the line.
      std::lock_guard<std::mutex> lock(stateMu);
      if (auto early = TempCompEarly(on)) return *early;
    }
    std::optional<double> temp;
    bool switched = true;
    std::string error;
    if (on != (focuser.tempCompOn != 0)) {
      // The last reading is what Temperature answers while compensating.
      if (on) temp = ReadTemperature();
      ClearLastError();
      switched = focuser.put_TempComp(on ? VARIANT_TRUE : VARIANT_FALSE) == S_OK;
      if (!switched) error = DriverMessage();
    }
    std::lock_guard<std::mutex> lock(stateMu);
    Record(std::nullopt, temp);
    compOnFocuser = focuser.tempCompOn != 0;
    if (!switched) {
      Log(LogLevel::kWarning, "Could not switch compensation: " + error);
      return Fail(ErrorCode::kDriverError, error);
    }
    SetVisibleTempComp(on);
    return {};
  }

  // Caller holds stateMu. Answers the call when it needs no line.
  std::optional<Result> TempCompEarly(bool on) {
    if (!Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
    if (!probe) {
      if (on) return Fail(ErrorCode::kNotImplemented, msg::kNoCompensation);
      return Result{};
    }
    if (Busy()) {
      // The monitor applies it when the moves have ended.
      SetVisibleTempComp(on);
      return Result{};
    }
    return std::nullopt;
  }

  // Caller holds stateMu.
  void SetVisibleTempComp(bool on) {
    if (tempComp == on) return;
    tempComp = on;
    Emit(Event{EventKind::kTempCompChanged, {}, std::nullopt, std::nullopt, on});
  }

  Result Temperature(double* celsius) {
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (auto early = TemperatureEarly(celsius)) return *early;
    }
    std::lock_guard<std::mutex> line(lineMu);
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (auto early = TemperatureEarly(celsius)) return *early;
    }
    std::optional<double> temp;
    if (!FocuserBusy()) temp = ReadTemperature();
    std::lock_guard<std::mutex> lock(stateMu);
    if (!temp) return Fail(ErrorCode::kDriverError, msg::kNoReading);
    Record(std::nullopt, temp);
    *celsius = *temp;
    return {};
  }

  // Caller holds stateMu. Answers from memory unless the focuser may be asked.
  std::optional<Result> TemperatureEarly(double* celsius) {
    if (!Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
    if (!probe) return Fail(ErrorCode::kNotImplemented, msg::kNoProbe);
    if (!Busy() && !tempComp) return std::nullopt;
    if (!temperature) return Fail(ErrorCode::kDriverError, msg::kNoReading);
    *celsius = *temperature;
    return Result{};
  }

  Result Position(int32_t* out) {
    {
      std::lock_guard<std::mutex> lock(stateMu);
      if (!Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
      // After a failed move the line is not asked again here: a dead line
      // would hold every reader for its time-outs.
      if (!positionError.empty()) return Fail(ErrorCode::kDriverError, positionError);
      if (position) {
        *out = *position;
        return {};
      }
      // The monitor has the line; a reader does not wait for it.
      if (Busy()) return Fail(ErrorCode::kDriverError, msg::kNoPosition);
    }
    // Not read at connect: ask now.
    std::lock_guard<std::mutex> line(lineMu);
    int32_t p = 0;
    ClearLastError();
    const bool read = focuser.linked != 0 && focuser.get_Position(&p) == S_OK;
    const std::string error = read ? std::string() : DriverMessage();
    std::lock_guard<std::mutex> lock(stateMu);
    if (!Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
    if (!read) return Fail(ErrorCode::kDriverError, error);
    if (!position) Record(p, std::nullopt);
    *out = *position;
    return {};
  }

  // ---- periodic sampling ----

  void Sample() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(stateMu);
        if (sampleCv.wait_for(lock, options.sampleEvery, [this] { return stopping; })) return;
        if (!Up() || Busy() || tempComp) continue;
      }
      std::lock_guard<std::mutex> line(lineMu);
      {
        std::lock_guard<std::mutex> lock(stateMu);
        if (!Up() || Busy() || tempComp) continue;
      }
      if (FocuserBusy()) continue;
      std::optional<int32_t> pos;
      int32_t p = 0;
      if (focuser.get_Position(&p) == S_OK) pos = p;
      std::optional<double> temp;
      if (focuser.probeAttached != 0) temp = ReadTemperature();
      std::lock_guard<std::mutex> lock(stateMu);
      Record(pos, temp);
    }
  }

  const Options options;
  SettingsStore& store;
  DriverClock& clock;
  const std::string root;

  // Lock order: connectionMu, lineMu, stateMu, then dispatchMu or listenerMu.
  std::mutex connectionMu;  // one Connect or Disconnect at a time
  std::mutex lineMu;        // everything that reaches the focuser object
  CFocuser focuser;

  mutable std::mutex stateMu;  // short: never held while the line is used
  enum class LinkState { kDown, kUp, kGoingDown };
  LinkState link = LinkState::kDown;
  std::string lastConnectError;
  bool probe = false;
  bool moving = false;         // as IsMoving answers
  bool monitorActive = false;  // a monitor thread is running
  bool stopMonitor = false;
  std::optional<int32_t> pending;  // the newest target not yet started
  std::optional<int32_t> position;
  // The driver's message of the last failed move, answered by IsMoving until
  // the next move or link; by Position also until a position is read.
  std::string moveError;
  std::string positionError;
  std::condition_variable monitorCv;  // wakes a monitor pausing between polls
  std::optional<double> temperature;  // the last reading
  bool tempComp = false;              // as TempComp answers
  bool compOnFocuser = false;         // as the focuser object has it
  std::deque<Reading> history;
  std::thread monitor;

  bool stopping = false;
  int asyncPending = 0;
  std::deque<std::function<void()>> jobs;
  std::condition_variable workCv;
  std::thread worker;
  std::condition_variable sampleCv;
  std::thread sampler;

  std::mutex dispatchMu;
  std::condition_variable dispatchCv;
  std::deque<Item> items;
  bool dispatchStop = false;
  std::thread dispatcher;

  std::mutex listenerMu;
  std::condition_variable listenerCv;
  std::map<int, Listener> listeners;
  int nextListener = 1;
  bool inCall = false;
};

FocuserDevice::FocuserDevice(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FocuserDevice::~FocuserDevice() = default;

Result FocuserDevice::Connect() {
  return impl_->Connect();
}

Result FocuserDevice::Disconnect() {
  return impl_->Disconnect();
}

void FocuserDevice::ConnectAsync() {
  // The job may run while the destructor drains the queue: it holds the
  // implementation itself, not this object's pointer to it.
  Impl* impl = impl_.get();
  impl->Post([impl] { impl->Connect(); });
}

void FocuserDevice::DisconnectAsync() {
  Impl* impl = impl_.get();
  impl->Post([impl] { impl->Disconnect(); });
}

bool FocuserDevice::Connected() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->Up();
}

bool FocuserDevice::Connecting() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->asyncPending > 0;
}

std::string FocuserDevice::LastConnectError() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->lastConnectError;
}

int32_t FocuserDevice::MaxStep() const {
  return ModelOf(impl_->store.Load()).maxStep;
}

int32_t FocuserDevice::MaxIncrement() const {
  return ModelOf(impl_->store.Load()).maxStep;
}

double FocuserDevice::StepSize() const {
  return static_cast<double>(ModelOf(impl_->store.Load()).stepSize);
}

bool FocuserDevice::TempCompAvailable() const {
  {
    std::lock_guard<std::mutex> lock(impl_->stateMu);
    if (impl_->Up()) return impl_->probe;
  }
  return impl_->store.Load().probeAttached != 0;
}

Result FocuserDevice::Move(int32_t target) {
  return impl_->Move(target);
}

Result FocuserDevice::Halt() {
  return Fail(ErrorCode::kNotImplemented, msg::kNoHalt);
}

Result FocuserDevice::IsMoving(bool* moving) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
  if (!impl_->moveError.empty()) return Fail(ErrorCode::kDriverError, impl_->moveError);
  *moving = impl_->moving;
  return {};
}

Result FocuserDevice::Position(int32_t* position) const {
  return impl_->Position(position);
}

Result FocuserDevice::TempComp(bool* on) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
  *on = impl_->tempComp;
  return {};
}

Result FocuserDevice::SetTempComp(bool on) {
  return impl_->SetTempComp(on);
}

Result FocuserDevice::Temperature(double* celsius) {
  return impl_->Temperature(celsius);
}

Result FocuserDevice::GetState(State* state) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return Fail(ErrorCode::kNotConnected, msg::kNotConnected);
  state->isMoving = impl_->moving;
  state->position = impl_->position;
  state->temperature = impl_->probe ? impl_->temperature : std::nullopt;
  state->timeStamp = std::chrono::system_clock::now();
  return {};
}

std::vector<Reading> FocuserDevice::History() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return std::vector<Reading>(impl_->history.begin(), impl_->history.end());
}

DriverSettings FocuserDevice::Settings() const {
  return impl_->store.Load();
}

Result FocuserDevice::SaveSettings(const DriverSettings& settings) {
  if (!impl_->store.Save(LimitSettings(settings))) {
    impl_->Log(LogLevel::kWarning, msg::kSettingsNotSaved);
    return Fail(ErrorCode::kDriverError, msg::kSettingsNotSaved);
  }
  return {};
}

std::string FocuserDevice::SerialDevice() const {
  const int number = impl_->store.Load().portIndex + 1;
  for (const PortMapping& mapping : ReadPortMap(impl_->root))
    if (mapping.number == number) return mapping.target;
  return {};
}

Result FocuserDevice::SetSerialDevice(const std::string& path) {
  // The path comes from a client: only an existing device node is linked.
  if (path.empty() || path[0] != '/') return Fail(ErrorCode::kInvalidValue, msg::kNotADevicePath);
  if (!IsCharacterDevice(path))
    return Fail(ErrorCode::kInvalidValue, std::string(msg::kNotADevice) + ": " + path);
  std::string error;
  if (!SetPortLink(impl_->root, impl_->store.Load().portIndex + 1, path, &error)) {
    impl_->Log(LogLevel::kWarning, "Could not map the port: " + error);
    return Fail(ErrorCode::kDriverError, error);
  }
  return {};
}

int FocuserDevice::AddListener(Listener listener) {
  std::lock_guard<std::mutex> lock(impl_->listenerMu);
  const int id = impl_->nextListener++;
  impl_->listeners[id] = std::move(listener);
  return id;
}

void FocuserDevice::RemoveListener(int id) {
  std::unique_lock<std::mutex> lock(impl_->listenerMu);
  impl_->listeners.erase(id);
  // Once this returns the listener is not called again, unless it is the
  // listener itself that removes it.
  if (std::this_thread::get_id() != impl_->dispatcher.get_id())
    impl_->listenerCv.wait(lock, [this] { return !impl_->inCall; });
}

}  // namespace device
