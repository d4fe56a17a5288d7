// The inside of FocuserDevice, shared by the files that each hold one concern:
//   focuser_device.cpp  the public members, events and the log's delivery
//   link.cpp            connecting and disconnecting
//   move_monitor.cpp    the monitor thread that runs and follows moves
//   readings.cpp        position, temperature, compensation and sampling
//   move_plan.h         the pure rules of where a move goes
//   night_log.h         the bounded history of readings
//
// Locks, always taken in this order: connectionMu, lineMu, stateMu, then
// dispatchMu or listenerMu. lineMu guards the focuser object and the line;
// stateMu guards the cached state below it and is never held while the line is
// used. Events and log lines are queued under stateMu (so they keep the order
// of the changes they tell) and delivered on the dispatcher thread without any
// device lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "device/move_plan.h"
#include "device/night_log.h"
#include "driver/focuser.h"

namespace device {

// Implemented per platform (focuser_device_posix.cpp, focuser_device_win32.cpp).
bool IsCharacterDevice(const std::string& path);
// The message of a link that could not be opened: the platform's reason where
// it knows a clearer one than the driver's (a port another program holds),
// else `driverMessage`.
std::string PortOpenFailure(const std::string& driverMessage);

// What CFocuser answers for the temperature when it has none. The probe's
// range ends far below it, so a real focuser never reports 100 degrees: the
// value always means "no reading".
inline constexpr float kNoReadingValue = 100.0f;

const ModelInfo& ModelOf(const DriverSettings& settings);

// The calling thread's driver message, read right after the failing member.
std::string DriverMessage();

inline Result Fail(ErrorCode code, std::string message) {
  return Result{code, std::move(message)};
}

struct FocuserDevice::Impl {
  explicit Impl(Options o);
  ~Impl();

  // ---- events and log (focuser_device.cpp) ----
  struct Item {
    bool isEvent = false;
    Event event{};
    LogLevel level = LogLevel::kDebug;
    std::string text;
  };
  void Emit(Event event);
  void Log(LogLevel level, std::string text);
  void Queue(Item item);
  void Dispatch();

  // ---- connection (link.cpp) ----
  Result Connect();      // through the worker, as ConnectAsync, and waits
  Result ConnectHeld();  // holds connectionMu
  Result Disconnect();
  // Holds lineMu. Links on the port the settings name, with the line watched
  // afresh; false with the driver's message in `error`.
  bool OpenLink(std::string* error);
  // The Async forms. However many are asked for, the worker holds at most one
  // job running and one queued behind it: a connect asked for while one is
  // queued is the same connect, and a disconnect replaces a queued connect.
  enum class Job { kNone, kConnect, kDisconnect };
  void Post(Job job);
  void PostLocked(Job job);  // holds stateMu
  void Work();
  // Holds stateMu: what a disconnect asked for now cancels (a queued connect,
  // or one the worker has taken but not begun).
  void CancelConnects();

  // ---- the link keeper (link_keeper.cpp) ----
  void StartKeeper();  // holds stateMu; an earlier keeper was joined
  void Keep();
  void CheckDevice();
  // Holds lineMu. True when the line was lost; the outage is begun here.
  bool LineLost();
  // Holds connectionMu. Empty when linked again, else why not.
  std::string Relink(bool byKeeper);
  // The device path the port reaches now (empty with options.portIdentity),
  // and the identity of a path (options.portIdentity when set).
  std::string CurrentPortPath();
  uint64_t IdentityOf(const std::string& path);
  // The device the next link would open: IdentityOf(CurrentPortPath()).
  uint64_t DeviceIdentity();

  // ---- moves (move_monitor.cpp) ----
  // One monitor thread runs while moves are queued: it plans each target's
  // legs (move_plan.h), pauses compensation before the first (reading where
  // compensation left the focuser), starts each leg and polls it until "*",
  // pacing polls of a line that fails at once to a silent poll's length (on
  // the keeper's clock). When
  // the last leg has ended and nothing is queued it reads the position and,
  // where compensation is wanted, a temperature, then switches compensation
  // as wanted. It stops at a Disconnect or a lost line.
  enum class Step { kEnded, kFailed, kStopped };
  struct Leg {
    int32_t to = 0;      // where this leg goes
    int32_t target = 0;  // where the client's move ends
    bool first = false;  // the move's first leg
    bool last = false;   // no leg of this move follows
  };
  Result Move(int32_t target);
  void FollowMoves();
  Step MoveOnce(const Leg& leg, bool* paused);
  void PausePolling(uint32_t ms);
  bool StopAsked();
  Step MoveFailed(const std::string& error);  // caller holds lineMu
  bool Finish(bool* pausedForMoves, bool* failedMove);

  // ---- readings and compensation (readings.cpp) ----
  // The focuser is asked only when idle and not compensating; otherwise the
  // last reading answers. Record() keeps a reading as the current value with
  // its time; only sampling and events write the night log.
  void Record(std::optional<int32_t> pos, std::optional<double> temp);  // holds stateMu
  std::optional<double> ReadTemperature();                              // holds lineMu
  bool FocuserBusy() const;                                             // holds lineMu
  Result SetTempComp(bool on);
  std::optional<Result> TempCompEarly(bool on);  // holds stateMu
  void SetVisibleTempComp(bool on);              // holds stateMu
  Result Temperature(double* celsius);
  std::optional<Result> TemperatureEarly(double* celsius);  // holds stateMu
  Result Position(int32_t* out);
  void Sample();

  // Holds stateMu: an event for the night log, with the readings it came with.
  void NoteEvent(const std::string& text, std::optional<int32_t> pos = std::nullopt,
                 std::optional<double> temp = std::nullopt);

  std::chrono::system_clock::time_point Now() const {
    return options.wallClock ? options.wallClock() : std::chrono::system_clock::now();
  }

  // Caller holds stateMu.
  bool Up() const { return link == LinkState::kUp; }
  Result NotLinked() const {
    return Fail(ErrorCode::kNotConnected,
                link == LinkState::kLost ? msg::kLinkLost : msg::kNotConnected);
  }
  // The monitor stops: told to, or the link it followed its legs on is gone
  // (even if another is up by the time it looks).
  bool Halted() const {
    return stopMonitor || link == LinkState::kLost || monitorEpoch != linkEpoch;
  }
  bool Busy() const { return moving || monitorActive; }

  const Options options;
  SettingsStore& store;
  DriverClock& clock;
  const std::string root;

  std::mutex connectionMu;  // one Connect or Disconnect at a time
  std::mutex lineMu;        // everything that reaches the focuser object
  LineWatch watch;          // what the focuser's channels saw; under lineMu
  CFocuser focuser;

  mutable std::mutex stateMu;  // short: never held while the line is used
  // kLost: the line went while a client wanted it; the keeper relinks.
  enum class LinkState { kDown, kUp, kGoingDown, kLost };
  LinkState link = LinkState::kDown;
  std::string lastConnectError;
  bool probe = false;
  bool moving = false;         // as IsMoving answers
  bool monitorActive = false;  // a monitor thread is running
  bool stopMonitor = false;
  // Counts the links lost; the monitor's legs belong to the one it began on.
  uint64_t linkEpoch = 0;
  uint64_t monitorEpoch = 0;
  std::optional<int32_t> pending;  // the newest target not yet started
  int32_t pendingMaxStep = 0;      // the travel and backlash it was asked with
  BacklashSettings pendingBacklash;
  std::deque<int32_t> legs;  // of the running move, not yet started
  int32_t moveTarget = 0;    // of the running move
  // Where the leg under way goes, from its command to its "*".
  std::optional<int32_t> heading;
  // The target of a move a disconnect cut short, told at the next connect
  // unless the focuser stands there.
  std::optional<int32_t> cutShort;
  std::optional<int32_t> position;
  // The driver's message of the last failed move, answered by IsMoving until
  // the next move or link; by Position also until a position is read.
  std::string moveError;
  std::string positionError;
  std::condition_variable monitorCv;  // wakes a monitor pausing between polls
  std::optional<double> temperature;  // the last reading
  std::optional<std::chrono::system_clock::time_point> positionTime, temperatureTime;
  bool tempComp = false;       // as TempComp answers
  bool compOnFocuser = false;  // as the focuser object has it
  NightRecord history;
  bool interrupted = false;     // a move was cut short by the outage
  uint64_t linkedIdentity = 0;  // the serial device linked; 0: not known
  // The path the link reached, watched while linked: the port map may be
  // pointed elsewhere meanwhile, which takes effect only at the next link.
  std::string linkedPath;
  std::atomic<int> linkedPort{0};  // COMn as the last link attempt took it
  WaitClock& waitClock;
  bool stopKeeper = false;
  std::condition_variable keeperCv;
  std::thread keeper;
  std::thread monitor;

  bool stopping = false;
  Job running = Job::kNone;  // taken by the worker, or next for it
  bool begun = false;        // ... and under way
  Job queued = Job::kNone;   // behind it
  // Counts disconnects asked for: a connect the worker took before the
  // latest one is not begun.
  uint64_t disconnects = 0;
  // Connect attempts the worker has begun and ended; a caller of Connect
  // waits for the one that begins after it asked.
  uint64_t connectsBegun = 0;
  uint64_t connectsEnded = 0;
  std::condition_variable connectCv;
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

}  // namespace device
