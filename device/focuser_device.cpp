/*
 * Carries the public FocuserDevice calls over to Impl and runs the thread that delivers events and
 * log lines. Calls that act on the link or the motion are forwarded to Impl, most state getters
 * copy cached fields under stateMu, and the settings calls go to the store. Emit and Log put what
 * happened in one queue, and Dispatch takes it out again and calls the log or the listeners.
 * Separate locks guard the parts: stateMu the link and motion state, dispatchMu the queue,
 * listenerMu the listener table.
 */
#include "device/focuser_device.h"

#include <thread>
#include <utility>

#include "device/device_impl.h"
#include "driver/report_error.h"
#include "settings/port_map.h"

namespace device {

// Any model other than 1 takes entry 0, so a stray stored value such as 7 cannot index past the
// table.
const ModelInfo& ModelOf(const DriverSettings& settings) {
  return ModelTable[settings.model == 1 ? 1 : 0];
}

// Falls back to the link failure text when the driver left no description, so that a failed Result
// does not go out with an empty message.
std::string DriverMessage() {
  std::string text = LastError().description;
  return text.empty() ? std::string(::msg::kLinkFail) : text;
}

// The initialisers read the member options, since o has been moved from. Members are initialised
// in the order the class declares them, so options must be declared before those that read it, and
// store, clock and watch before focuser.
FocuserDevice::Impl::Impl(Options o)
    : options(std::move(o)),
      store(options.settings != nullptr ? *options.settings : DefaultSettingsStore()),
      clock(options.clock != nullptr ? *options.clock : SystemClock()),
      root(options.settingsRoot.empty() ? DefaultSettingsDirectory() : options.settingsRoot),
      focuser(WatchChannels(options.channels, clock, watch), store, clock),
      history(NightRecord::Limits{options.historyLimit, options.logResolution, options.logSpan}),
      waitClock(options.waitClock != nullptr ? *options.waitClock : SteadyWaitClock()) {
  // Replies at the pace of the line: the COM DLL's fixed reads are not ours.
  focuser.UseFramedReads(true);
  // The threads use the members through this, so they start in the body, after the initialisers
  // have run.
  dispatcher = std::thread([this] { Dispatch(); });
  if (options.sampleEvery.count() > 0) sampler = std::thread([this] { Sample(); });
}

FocuserDevice::Impl::~Impl() {
  {
    // Whatever was asked for and not begun is dropped: a stop must not wait
    // behind a queue of connects. The one under way ends within its
    // handshake, and the disconnect below unlinks what it linked.
    std::lock_guard<std::mutex> lock(stateMu);
    stopping = true;
    CancelConnects();
    queued = Job::kNone;
    // A job taken up but not begun is dropped like a queued one; one that has begun keeps running
    // set until it ends.
    if (!begun) running = Job::kNone;
  }
  workCv.notify_all();
  sampleCv.notify_all();
  // Both threads are joined before Disconnect, so neither can start new work on the line after the
  // unlink.
  if (worker.joinable()) worker.join();
  if (sampler.joinable()) sampler.join();
  Disconnect();
  // Left behind by a link lost after a failed move, which Disconnect skips.
  if (monitor.joinable()) monitor.join();
  {
    std::lock_guard<std::mutex> lock(dispatchMu);
    dispatchStop = true;
  }
  // The dispatcher goes last: Dispatch empties the queue before it heeds dispatchStop, so events
  // and log lines queued by the steps above are still delivered.
  dispatchCv.notify_all();
  dispatcher.join();
}

void FocuserDevice::Impl::Emit(Event event) {
  Item item;
  item.isEvent = true;
  item.event = std::move(event);
  Queue(std::move(item));
}

void FocuserDevice::Impl::Log(LogLevel level, std::string text) {
  // Dispatch calls options.log without testing it, so nothing may be queued for an empty function,
  // which would throw when called.
  if (!options.log) return;
  Item item;
  item.level = level;
  item.text = std::move(text);
  Queue(std::move(item));
}

// Events and log lines share this queue, which is what keeps them in order with each other. The
// caller holds dispatchMu just for the push and never waits for a listener to finish.
void FocuserDevice::Impl::Queue(Item item) {
  {
    std::lock_guard<std::mutex> lock(dispatchMu);
    items.push_back(std::move(item));
  }
  dispatchCv.notify_one();
}

void FocuserDevice::Impl::Dispatch() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(dispatchMu);
      dispatchCv.wait(lock, [this] { return !items.empty() || dispatchStop; });
      // The wait ends with an empty queue only once dispatchStop is set, so this is the way out of
      // the thread and no item is left behind.
      if (items.empty()) return;
      item = std::move(items.front());
      items.pop_front();
    }
    if (!item.isEvent) {
      options.log(item.level, item.text);
      continue;
    }
    // The listeners are copied under listenerMu and called without it, so one of them can add or
    // remove listeners without deadlock. A listener added during the calls first hears the next
    // event.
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
    // Wakes a RemoveListener that is waiting for inCall to clear.
    listenerCv.notify_all();
  }
}

FocuserDevice::FocuserDevice(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
FocuserDevice::~FocuserDevice() = default;

Result FocuserDevice::Connect() {
  return impl_->Connect();
}

Result FocuserDevice::Disconnect() {
  {
    // A connect asked for earlier and not begun would link again after it.
    std::lock_guard<std::mutex> lock(impl_->stateMu);
    impl_->CancelConnects();
  }
  return impl_->Disconnect();
}

void FocuserDevice::ConnectAsync() {
  impl_->Post(Impl::Job::kConnect);
}

void FocuserDevice::DisconnectAsync() {
  impl_->Post(Impl::Job::kDisconnect);
}

bool FocuserDevice::Connected() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->Up();
}

bool FocuserDevice::Connecting() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->running != Impl::Job::kNone || impl_->queued != Impl::Job::kNone;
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

// The inner scope releases stateMu before the store is read, so a slow store does not hold up
// other state calls.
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

// The link is tested first, then a failed move; *moving is written on success alone, so a caller
// must check the Result before using it.
Result FocuserDevice::IsMoving(bool* moving) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return impl_->NotLinked();
  if (!impl_->moveError.empty()) return Fail(ErrorCode::kDriverError, impl_->moveError);
  *moving = impl_->moving;
  return {};
}

Result FocuserDevice::Position(int32_t* position) const {
  return impl_->Position(position);
}

Result FocuserDevice::TempComp(bool* on) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return impl_->NotLinked();
  *on = impl_->tempComp;
  return {};
}

Result FocuserDevice::SetTempComp(bool on) {
  return impl_->SetTempComp(on);
}

Result FocuserDevice::Temperature(double* celsius) {
  return impl_->Temperature(celsius);
}

// One hold of stateMu covers the whole copy, so the fields belong to the same moment. Unlike
// IsMoving it does not test moveError.
Result FocuserDevice::GetState(State* state) const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (!impl_->Up()) return impl_->NotLinked();
  state->isMoving = impl_->moving;
  state->position = impl_->position;
  state->temperature = impl_->probe ? impl_->temperature : std::nullopt;
  state->timeStamp = impl_->Now();
  state->positionTime = impl_->positionTime;
  state->temperatureTime = impl_->probe ? impl_->temperatureTime : std::nullopt;
  state->compensating = impl_->compOnFocuser;
  return {};
}

std::vector<Reading> FocuserDevice::History() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->history.Readings();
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
  // portIndex counts from 0 and the port map from 1: portIndex 2 looks for the mapping numbered 3.
  const int number = impl_->store.Load().portIndex + 1;
  for (const PortMapping& mapping : ReadPortMap(impl_->root))
    if (mapping.number == number) return mapping.target;
  return {};
}

Result FocuserDevice::SetSerialDevice(const std::string& path) {
  // The path comes from a client: only an existing device node is linked.
  if (path.empty() || path[0] != '/') return Fail(ErrorCode::kInvalidValue, msg::kNotADevicePath);
  // The check follows symbolic links, so a by-id link to a device node passes. Nothing is written
  // until both checks have passed.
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
  // Ids count upwards and are not handed out again, so removing an id twice cannot hit a later
  // listener.
  const int id = impl_->nextListener++;
  impl_->listeners[id] = std::move(listener);
  return id;
}

// Waits until the current round of calls is over, so the caller must not hold a lock that a
// listener needs. On the dispatcher thread the wait is skipped: inCall clears only after the
// listener returns, and it would wait for itself.
void FocuserDevice::RemoveListener(int id) {
  std::unique_lock<std::mutex> lock(impl_->listenerMu);
  impl_->listeners.erase(id);
  // Once this returns the listener is not called again, unless it is the
  // listener itself that removes it.
  if (std::this_thread::get_id() != impl_->dispatcher.get_id())
    impl_->listenerCv.wait(lock, [this] { return !impl_->inCall; });
}

LinkStatus FocuserDevice::Status() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  if (impl_->Up()) return LinkStatus::kConnected;
  // Tested before running and queued, so an attempt made during an outage still shows as
  // kReconnecting rather than kConnecting.
  if (impl_->link == Impl::LinkState::kLost) return LinkStatus::kReconnecting;
  if (impl_->running != Impl::Job::kNone || impl_->queued != Impl::Job::kNone)
    return LinkStatus::kConnecting;
  return LinkStatus::kDisconnected;
}

BacklashSettings FocuserDevice::Backlash() const {
  return impl_->store.LoadBacklash();
}

Result FocuserDevice::SaveBacklash(const BacklashSettings& backlash) {
  if (!impl_->store.SaveBacklash(LimitBacklash(backlash))) {
    impl_->Log(LogLevel::kWarning, msg::kBacklashNotSaved);
    return Fail(ErrorCode::kDriverError, msg::kBacklashNotSaved);
  }
  return {};
}

std::vector<LogEntry> FocuserDevice::NightLog() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->history.Entries();
}

std::vector<CompensationPeriod> FocuserDevice::CompensationPeriods() const {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  return impl_->history.Periods();
}

// The static local is built once, even with several threads calling, and lasts until the program
// ends, so devices can keep the reference.
WaitClock& SteadyWaitClock() {
  struct Steady final : WaitClock {
    std::chrono::steady_clock::time_point Now() override {
      return std::chrono::steady_clock::now();
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::chrono::steady_clock::time_point until,
                   const std::function<bool()>& done) override {
      // The predicate form ignores spurious wake-ups and, at the deadline, returns what done()
      // says then. The lock is released while waiting and held again whenever done() runs.
      return cv.wait_until(lock, until, done);
    }
  };
  static Steady clock;
  return clock;
}

}  // namespace device
