// FocuserSimulator: a Dorir DOV-A or RIV-A3 focuser on a pseudo-terminal.
//
// Start() opens a pseudo-terminal and serves it on one thread; the driver
// opens the returned slave path (or a link to it) like a serial port.
//
// The device:
// - Position 0..MaxStep (7000 DOV-A, 10000 RIV-A3).
// - Modes: manual (at power-up and after "FFMODE"), serial control ("FMMODE",
//   answered "!"), and compensating ("FAMODE"/"FBMODE", answered "A"/"B",
//   accepted in any mode). "FMMODE" also ends compensation; "FFMODE" ends
//   serial control and compensation and sends nothing.
// - "FI"/"FO" + 4 or 5 digits move in/out at the set speed, clamped at the
//   ends of travel, and send "*" when the move has finished. They are ignored
//   unless the device is under serial control and at rest, as a device that
//   is moving or driven by hand would. A move keeps running through "FMMODE"
//   and "FFMODE"; starting compensation stops it where it is, without "*".
// - "FPOSRO" answers the position frame (default "P=" + at least 4 digits +
//   CR LF, e.g. "P=0350\r\n"; see PositionFrame) and "FTMPRO" the 9-byte
//   temperature reply "T=+21.50\r", in any mode. The position moves as a
//   move runs.
// - The temperature drifts linearly (default -0.5 degrees an hour, a cooling
//   night). While compensating, the position follows it: profile A moves out
//   30 steps, profile B 60 steps per degree of cooling, from where the
//   focuser stood when compensation began.
// - Unknown bytes are ignored; an unfinished command is dropped 250 ms after
//   its last byte.
//
// The line: with pacing on, every byte takes 0.521 ms (10 bits at 19200 baud)
// in both directions; a command counts as received when its last byte would
// have crossed the line, and a reply's bytes reach the reader one byte-time
// apart. Timing uses absolute deadlines on CLOCK_MONOTONIC; nothing busy-waits.
//
// Thread-safe: every member may be called from any thread while serving.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/fault.h"
#include "sim/protocol.h"
#include "sim/pty.h"

namespace sim {

enum class Model { kDovA = 0, kRivA3 = 1 };
int32_t MaxStepOf(Model model);

enum class Mode { kManual, kSerial, kCompensating };
enum class Profile { kNone, kA, kB };

inline constexpr int64_t kByteNs = 520833;  // 10 bits at 19200 baud
inline constexpr double kStepsPerDegreeA = 30.0;
inline constexpr double kStepsPerDegreeB = 60.0;

struct Options {
  Model model = Model::kDovA;
  int32_t position = 3500;
  double temperature = 12.0;   // degrees Celsius
  double driftPerHour = -0.5;  // degrees per hour
  double speed = 2000.0;       // steps per second: full travel in 3.5 or 5 s
  bool pacing = true;          // false: bytes go out at once, no line time
  PositionFrame frame;         // of the "FPOSRO" reply
  FaultScript fault;           // in force from the start
  std::string link;            // if set, a symbolic link to the slave there
};

struct Received {
  double ms;         // when its last byte reached the simulator, from Start()
  std::string text;  // the command as received, e.g. "FO0100"
};

struct Sent {
  double ms;  // when the first byte went out
  std::string bytes;
};

struct Event {
  enum class Kind { kCommand, kIgnored, kSent, kHangup };
  Kind kind;
  double ms;
  std::string text;
};

class FocuserSimulator {
 public:
  explicit FocuserSimulator(Options options = {});
  ~FocuserSimulator();  // as Stop
  FocuserSimulator(const FocuserSimulator&) = delete;
  FocuserSimulator& operator=(const FocuserSimulator&) = delete;

  // Opens the pseudo-terminal, places the link and starts serving. Returns the
  // slave path, or an empty string with Error() telling why.
  std::string Start();
  void Stop();
  const std::string& Error() const { return error_; }
  // The slave path being served; it changes after a hang-up, when the device
  // comes back on a fresh pseudo-terminal (the link is moved along).
  std::string DevicePath() const;
  int Hangups() const;

  void SetFault(FaultScript script);
  // Parses the text form (sim/fault.h); on a bad text keeps the old script.
  bool SetFault(std::string_view text, std::string* error = nullptr);
  FaultScript Fault() const;
  void SetFrame(PositionFrame frame);
  void SetSpeed(double stepsPerSecond);

  // Unsolicited bytes (a stale byte, a late "*"), paced like any output and
  // untouched by the fault script.
  void SendRaw(std::string_view bytes);

  std::vector<Received> Transcript() const;
  std::vector<std::string> Commands() const;
  std::string RawReceived() const;  // every byte read from the line
  std::vector<Sent> Replies() const;
  void ClearTranscript();  // all three
  // Waits until at least `count` commands are in the transcript.
  bool WaitForCommands(size_t count, int timeoutMs) const;
  // Waits until no output is queued.
  bool WaitForQuiet(int timeoutMs) const;

  int32_t Position() const;
  void SetPosition(int32_t position);  // stops a running move, without "*"
  int32_t MaxStep() const;
  Mode DeviceMode() const;
  Profile CompensationProfile() const;  // kNone unless compensating
  bool Moving() const;
  double Temperature() const;
  void SetTemperature(double celsius);
  void SetTemperatureDrift(double degreesPerHour);
  // Back to the state at Start(): the options' position, temperature and
  // fault, manual mode, nothing queued, an empty transcript.
  void Reset();

  // Called on the serving thread, without locks held, for every command,
  // ignored byte run, reply and hang-up.
  void SetObserver(std::function<void(const Event&)> observer);

  double NowMs() const;  // milliseconds since Start()

 private:
  struct OutByte {
    char byte;
    int64_t earliestNs;  // not before this
    int64_t pauseNs;     // extra gap after the previous byte
    bool hangup;         // no byte: the device hangs up here
    bool first;          // first byte of a reply
  };
  struct MoveState {
    bool active = false;
    int32_t from = 0;
    int32_t to = 0;
    int64_t startNs = 0;
    int64_t durationNs = 0;
  };

  void Serve();
  void Wake();
  int64_t NextDeadline(int64_t now) const;
  void Step(int64_t now, std::vector<Event>* events);
  void ReadInput(int64_t now);
  void ScanInput(int64_t now, std::vector<Event>* events);
  void Execute(const Command& command, int64_t now, std::vector<Event>* events);
  void Reply(CommandKind kind, std::string bytes, int64_t now);
  bool WriteDue(int64_t now, std::vector<Event>* events);
  void HangUp(int64_t now, std::vector<Event>* events);
  bool OpenLine(std::string* error);
  void FlushSent(std::vector<Event>* events);
  void WatchSlave();
  bool Applies(const FaultItem& item, CommandKind kind) const;
  const FaultItem* FindFault(FaultKind fault, CommandKind kind) const;

  int32_t PositionAt(int64_t now) const;
  double TemperatureAt(int64_t now) const;
  void SettlePosition(int64_t now);
  void ResetDevice(int64_t now);
  double Ms(int64_t ns) const { return static_cast<double>(ns - startNs_) / 1e6; }

  const Options initial_;
  Options options_;
  std::string error_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Pty pty_;
  int wakeFd_ = -1;
  int watchFd_ = -1;  // inotify on the slave path
  int watchWd_ = -1;
  std::thread thread_;
  bool stopping_ = false;
  bool running_ = false;
  int hangups_ = 0;
  int64_t startNs_ = 0;
  std::function<void(const Event&)> observer_;

  FaultScript fault_;
  int32_t position_ = 0;
  Mode mode_ = Mode::kManual;
  Profile profile_ = Profile::kNone;
  int32_t compBase_ = 0;
  double compBaseTemperature_ = 0;
  MoveState move_;
  double temperature_ = 0;
  int64_t temperatureNs_ = 0;
  std::string ackCommand_;
  int32_t ackAttempts_ = 0;

  std::string input_;
  std::vector<int64_t> inputReadNs_;
  std::vector<int64_t> inputLineNs_;
  int64_t inboundLineNs_ = 0;
  int64_t inputDeadlineNs_ = 0;  // when the unfinished input needs a look
  std::deque<OutByte> output_;
  int64_t lineFreeNs_ = 0;
  int64_t hangupWaitNs_ = 0;  // since when a due hang-up waits for the reader
  std::string sentLog_;       // the reply going out, for the observer
  uint32_t noise_ = 0x2545f491u;
  double drift_ = 0;

  std::vector<Received> transcript_;
  std::string raw_;
  std::vector<Sent> replies_;
};

}  // namespace sim
