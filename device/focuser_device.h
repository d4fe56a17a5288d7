// FocuserDevice: the focuser as the network and INDI front ends see it.
//
// It owns one CFocuser and gives the modern focuser semantics over it:
// connecting in the background, moves that clamp and queue instead of being
// refused, compensation paused around a move, state answered from memory
// while the line is busy. Nothing here speaks HTTP, XML or the serial
// protocol; a front end maps requests onto these calls and the Result codes
// onto its own errors.
//
// Threads: every member may be called from any thread. Calls that reach the
// line are serialised on one lock. While a move runs, one monitor thread
// follows it through CFocuser::get_IsMoving (a silent poll returns after
// about 104 ms; on a line that fails at once the monitor keeps that pace
// rather than spin), so IsMoving, Position, TempComp and State are answered from
// cached state at once and never wait for the line. Listeners (and the log)
// are called on one thread of the device's own, in the order things happened,
// never with a device lock held; they may call the device back, but must not
// destroy it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_clock.h"
#include "driver/focuser.h"
#include "settings/settings.h"

namespace device {

enum class ErrorCode {
  kOk,
  kNotImplemented,    // the focuser cannot do it at all (Halt, Temperature without a probe)
  kInvalidValue,      // a well-formed value the device cannot take
  kNotConnected,      // needs the link, and there is none
  kInvalidOperation,  // not possible in the current state (e.g. settings saved while linked)
  kDriverError,       // the driver failed; the message is the driver's own ("Link fail", ...)
};

struct Result {
  ErrorCode code = ErrorCode::kOk;
  std::string message;  // empty on success; clear English text otherwise
  bool ok() const { return code == ErrorCode::kOk; }
};

// Device-side messages; the driver's own come through unchanged.
namespace msg {
inline constexpr char kNotConnected[] = "Not connected to the focuser";
inline constexpr char kNoHalt[] = "Halt is not supported: the focuser has no stop command";
inline constexpr char kNoProbe[] = "No temperature probe is configured";
inline constexpr char kNoReading[] = "The temperature probe gave no reading";
inline constexpr char kNoCompensation[] =
    "Temperature compensation needs a temperature probe, and none is configured";
inline constexpr char kNoPosition[] = "The position has not been read yet";
inline constexpr char kSettingsNotSaved[] = "The settings could not be saved";
inline constexpr char kNotADevicePath[] = "The serial device must be an absolute path";
inline constexpr char kNotADevice[] = "Not a character device";
// Every member that needs the link answers this (with kNotConnected) while
// the device is reconnecting after its line was lost.
inline constexpr char kLinkLost[] = "The focuser's serial line was lost; reconnecting";
// What Connect answers when a disconnect (or the device's end) came first.
inline constexpr char kConnectCancelled[] =
    "A disconnect was asked for before the connect was made";
// What IsMoving answers after reconnecting, for a move the outage cut short.
inline constexpr char kMoveInterrupted[] = "The move was interrupted when the serial line was lost";
inline constexpr char kBacklashNotSaved[] = "The backlash settings could not be saved";
}  // namespace msg

// One sample of the night's history.
struct Reading {
  std::chrono::system_clock::time_point time;
  std::optional<int32_t> position;
  std::optional<double> temperature;  // degrees Celsius, as the focuser reports it
};

// The operational state in one read (for Alpaca's DeviceState).
struct State {
  bool isMoving = false;
  std::optional<int32_t> position;    // absent until a position has been read
  std::optional<double> temperature;  // absent without a probe or a reading
  std::chrono::system_clock::time_point timeStamp;
  // When `position` and `temperature` were last read from the focuser (or,
  // for the position, reached by a move's "*"), so a page can tell a stale
  // value from a current one.
  std::optional<std::chrono::system_clock::time_point> positionTime;
  std::optional<std::chrono::system_clock::time_point> temperatureTime;
  // The focuser is compensating: it reports no temperature meanwhile, and its
  // position is the one read when compensation went on.
  bool compensating = false;
};

// Where the link stands. Reconnecting: the line was lost while a client
// wanted the focuser, and the device keeps trying to link again.
enum class LinkStatus { kDisconnected, kConnecting, kConnected, kReconnecting };

// One line of the night log: a sample the device took by itself, or an event
// with the readings that went with it.
struct LogEntry {
  std::chrono::system_clock::time_point time;
  std::optional<int32_t> position;
  std::optional<double> temperature;
  std::string event;          // empty for a sample; else what happened, in English
  bool compensating = false;  // compensation was on at this time
};

// A stretch of the night with compensation on, from switching on to
// switching off (or a pause for a move, or the link going).
struct CompensationPeriod {
  std::chrono::system_clock::time_point start;
  std::optional<std::chrono::system_clock::time_point> end;  // absent while still on
  std::optional<int32_t> startPosition, endPosition;
  std::optional<double> startTemperature, endTemperature;
  // The rate the focuser applied: (end - start position) / (end - start
  // temperature), steps per degree C. Absent while on, without both
  // readings at both ends, or when the temperature changed too little
  // (under kMinRateChange) to divide by.
  std::optional<double> stepsPerDegree;
};

// The smallest change of temperature, in degrees C, that a period's rate is
// computed over: the probe reads to a hundredth, so less would be noise.
inline constexpr double kMinRateChange = 0.1;

// The night log as CSV: a header line "time,position,temperature,event", then
// one line per entry: the time in ISO 8601 UTC to the second
// ("2026-12-18T23:04:05Z"), the position, the temperature with two decimals,
// the event quoted when it holds a comma, quote or line break; an absent
// value is an empty field. Lines end in CR LF.
std::string LogCsv(const std::vector<LogEntry>& entries);

// The clock the link keeper waits by: the back-off between reconnect attempts
// and the idle check of the serial device. Tests pass one that runs faster.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // With `lock` held, waits on `cv` until Now() reaches `until` or `done()`
  // holds; answers done().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::steady_clock::time_point until,
                         const std::function<bool()>& done) = 0;
};

// The steady clock, waiting for real.
WaitClock& SteadyWaitClock();

enum class EventKind {
  kConnected,        // the link is up; position as read, else message: why not
  kConnectFailed,    // message: the driver's ("Focuser did not respond", ...)
  kDisconnected,     // the link is down (asked for, or the device was destroyed)
  kMoveStarted,      // position: the target, after clamping
  kMoveEnded,        // "*" seen for the last queued move; position: the cached position
  kMoveFailed,       // message: the driver's (e.g. "Link fail" after 35 s); no move is pending
  kTempCompChanged,  // on: the new value (also when resuming after a move failed)
  kReading,          // a new position and/or temperature reading was taken
  kLinkLost,         // message: what showed it; the device now reconnects by itself
  kReconnected,      // linked again after a loss; position: as read
};

struct Event {
  EventKind kind;
  std::string message;
  std::optional<int32_t> position;
  std::optional<double> temperature;
  bool on = false;
};

enum class LogLevel { kDebug, kInfo, kWarning, kError };

struct Options {
  // How the device reaches the focuser; the defaults are the platform's. With
  // a settingsRoot of its own, pass SerialChannels(settingsRoot) so the port
  // map of that directory is the one the link opens through.
  ChannelFactory channels = SystemChannelFactory();
  // Used from the device's threads and the callers' at once: it must be
  // safe to call from several threads (the platform stores are).
  SettingsStore* settings = nullptr;  // null: DefaultSettingsStore()
  // The settings directory, which also holds the port map (ports/comN);
  // empty: DefaultSettingsDirectory().
  std::string settingsRoot;
  // Only the link's calls use it, one at a time under the line lock.
  DriverClock* clock = nullptr;  // null: SystemClock()
  // While linked, idle and not compensating, take a position and (with a
  // probe) a temperature reading this often, for the history and listeners.
  // Zero: only the readings the members themselves take.
  std::chrono::milliseconds sampleEvery{0};
  // The night log's hard cap: beyond this many entries the oldest goes.
  size_t historyLimit = 8192;
  // Samples are kept at most one per this span (a newer one in the same
  // span replaces the last), and none older than logSpan. Events are all
  // kept, up to the hard cap. Zero resolution: every sample is kept.
  std::chrono::milliseconds logResolution{60000};
  std::chrono::hours logSpan{24};
  // The times in the log and the states; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // The link keeper's clock (reconnect back-off, idle check), also the
  // monitor's pause between polls of a line that fails at once; null:
  // SteadyWaitClock().
  WaitClock* waitClock = nullptr;
  // While linked and idle, how often the keeper checks that the serial device
  // is still the one linked.
  std::chrono::milliseconds watchEvery{1000};
  // Which serial device the configured port reaches now: 0 when none is
  // there (the adapter is out). Null: the platform's check of the port map
  // entry or device path. A device that answers 0 when it links is not
  // watched this way; a hang-up on its line is still noticed.
  std::function<uint64_t()> portIdentity;
  // Called on the same thread as the listeners, in order with the events: a
  // failure is logged before its event reaches a listener.
  std::function<void(LogLevel, const std::string&)> log;  // null: silent
};

class FocuserDevice {
 public:
  explicit FocuserDevice(Options options = {});
  // Waits for background work, stops the monitor and unlinks.
  ~FocuserDevice();
  FocuserDevice(const FocuserDevice&) = delete;
  FocuserDevice& operator=(const FocuserDevice&) = delete;

  // Connection. Connect/Disconnect finish before they return; the Async forms
  // return at once, with Connecting() true until the work is done. However
  // many are asked for, at most one connect attempt runs and one waits
  // behind it: a connect (either form) that finds one waiting is that one.
  // A disconnect drops a waiting connect (Connect then answers kNotConnected
  // with msg::kConnectCancelled); Disconnect returns once the attempt under
  // way has ended (a handshake, about a second) and the focuser is unlinked.
  // The destructor drops what waits and unlinks after the attempt under way.
  // A failed connect leaves the device disconnected with the driver's
  // message. A disconnect during a move that will not end at its target (a
  // backlash move's first leg, a move queued behind the running one) is
  // logged and put in the night log as cut short, and after the next connect
  // IsMoving answers kDriverError saying so until the next move. A
  // connect while connected, or a disconnect while disconnected, succeeds at
  // once. Disconnecting during a move stops following it (the focuser
  // finishes the move by itself).
  Result Connect();
  Result Disconnect();
  void ConnectAsync();
  void DisconnectAsync();
  // False while reconnecting: the link is down then, whatever the client
  // asked for.
  bool Connected() const;
  bool Connecting() const;
  // The link, including an outage the device is reconnecting from. While
  // reconnecting, every member that needs the link answers kNotConnected
  // with msg::kLinkLost; Connect makes an attempt at once (and the retrying
  // goes on if it fails); Disconnect ends the retrying.
  LinkStatus Status() const;
  // The message of the last failed connect, empty after a successful one.
  std::string LastConnectError() const;

  // Limits from the settings store, read at each call; no link needed.
  int32_t MaxStep() const;
  int32_t MaxIncrement() const;  // the same as MaxStep
  double StepSize() const;       // microns
  // Whether a probe is attached: as the link took it while connected,
  // otherwise as the settings say.
  bool TempCompAvailable() const;

  // Starts a move to `target`, clamped into 0..MaxStep, and returns at once
  // with IsMoving already true. With backlash on, a move against the final
  // approach goes past the target by the backlash (within 0..MaxStep) and
  // then back to it; to the caller it is one move (one kMoveStarted and
  // kMoveEnded, IsMoving true until the last leg's "*", a failure of either
  // leg the move's failure), and a newer target replaces the leg not yet
  // started. A move asked for while one runs is kept and
  // started when the running move ends; only the newest kept target is
  // started. IsMoving stays true until the last one has ended. With
  // compensation on: pauses it, moves, takes a temperature reading and
  // switches it on again when the move has ended; TempComp reads true
  // throughout, and a failure to resume shows as TempComp false (logged,
  // kTempCompChanged).
  Result Move(int32_t target);
  // kNotImplemented: the focuser has no stop command.
  Result Halt();

  // After a move (or one queued behind it) has failed: kDriverError with the
  // driver's message ("Link fail", ...) until the next Move, Connect or
  // Disconnect, so that a poller never takes the failure for an ended move.
  Result IsMoving(bool* moving) const;
  // The cached position: read at connect, set to the target when "*" arrives
  // (then read again from the focuser), updated by sampling. When none could
  // be read at connect, the focuser is asked if it is idle; during a move
  // that is kDriverError (msg::kNoPosition) rather than a wait for the line.
  // A failed move leaves it unknown: kDriverError with the driver's message,
  // without asking the line, until the next Move or Connect or a position
  // read from the focuser (after the failure, or by sampling).
  Result Position(int32_t* position) const;
  Result TempComp(bool* on) const;
  // Switches compensation; with no probe configured, on is kNotImplemented and
  // off succeeds. Takes a temperature reading before switching on. While a
  // move runs, the new value applies when the moves have ended.
  Result SetTempComp(bool on);
  // kNotImplemented without a probe. Asks the focuser when it is idle and not
  // compensating; otherwise answers the last reading. kDriverError when no
  // reading can be had: the driver's placeholder is never passed on.
  Result Temperature(double* celsius);

  // kNotConnected when disconnected. Answers even after a failed move, with
  // the position left out while it is unknown.
  Result GetState(State* state) const;
  // The night log's readings (samples and events that carry one), oldest
  // first.
  std::vector<Reading> History() const;

  // Settings through the store, with the store's limits, at any time, as the
  // setup dialog saves them: a changed port or probe takes effect at the next
  // connect, a changed model at once (the limits), a changed profile the next
  // time compensation is switched on. A store that refuses the write is
  // kDriverError, and nothing changes.
  DriverSettings Settings() const;
  Result SaveSettings(const DriverSettings& settings);

  // The serial device the configured COM port maps to through the port map
  // (the link ports/comN of the settings directory); empty when it has no
  // link, and the port is then /dev/ttyS{N-1}.
  std::string SerialDevice() const;
  // Maps the configured COM port to `path` (an absolute device path; nothing
  // else is taken), replacing an earlier link. Takes effect at the next
  // connect. kInvalidValue for a path that is not absolute or not a
  // character device; kDriverError when the link cannot be written.
  Result SetSerialDevice(const std::string& path);

  // Backlash compensation, read from and saved to the store (limited as the
  // store reads it); no link needed; a change applies from the next move. A
  // store that refuses the write is kDriverError, and nothing changes.
  BacklashSettings Backlash() const;
  Result SaveBacklash(const BacklashSettings& backlash);

  // The night log, oldest first: samples at the log's resolution and every
  // event (connect, moves, compensation on and off, link lost and back,
  // faults). Client reads add nothing to it.
  std::vector<LogEntry> NightLog() const;
  // The periods with compensation on, oldest first, the current one last.
  std::vector<CompensationPeriod> CompensationPeriods() const;

  // Listeners, called on the device's threads in the order events happen.
  using Listener = std::function<void(const Event&)>;
  int AddListener(Listener listener);
  void RemoveListener(int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The platform's serial channel, looking up COM ports in the port map of
// `settingsRoot` (empty: the default settings directory).
ChannelFactory SerialChannels(const std::string& settingsRoot);

// The serial devices present, for a chooser: /dev/serial/by-id/* first, then
// ttyUSB*, ttyACM* and ttyS* under /dev, each list sorted. `root` replaces
// "/dev" for tests.
std::vector<std::string> FindSerialDevices(const std::string& root = "/dev");

}  // namespace device
