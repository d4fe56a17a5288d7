/*
 * Plays the focuser on a pseudo-terminal. One thread runs Serve: Step finishes a due move,
 * executes the commands that have arrived and writes the reply bytes that are due, then the thread
 * waits for NextDeadline, input or a wake-up, and ReadInput queues new bytes. `mu_` guards the
 * changing state: public calls lock it, while internal helpers such as Step, Reply and PositionAt
 * expect it to be held. Position and temperature are computed from timestamps when asked for, not
 * advanced by a tick.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sim {
namespace {

// The largest value, so std::min prefers a real deadline over it.
constexpr int64_t kNever = INT64_MAX;
constexpr int64_t kMsNs = 1000000;
// A four-digit move waits this long past its last digit for a fifth.
constexpr int64_t kDigitWaitNs = 4 * kByteNs;
// An unfinished command is dropped this long after its last byte.
constexpr int64_t kStaleInputNs = 250 * kMsNs;
// Deadlines closer than this are met with clock_nanosleep, further ones with
// ppoll ending a little early, so that input and calls are seen meanwhile.
constexpr int64_t kSleepWindowNs = kMsNs;
// Smaller than kSleepWindowNs, so a ppoll timeout shortened by this is still positive.
constexpr int64_t kPollEarlyNs = kMsNs / 2;
constexpr double kNsPerHour = 3.6e12;
// A hang-up waits at most this long for the reader to take the bytes before it,
// looking again every kHangupPollNs. A byte written to the master reaches the
// slave's input queue a moment later (the kernel hands it over in the
// background), so an empty queue counts only after kHangupSettleNs.
constexpr int64_t kHangupDrainNs = 200 * kMsNs;
constexpr int64_t kHangupPollNs = kMsNs;
constexpr int64_t kHangupSettleNs = 5 * kMsNs;

// Line noise for the "garbage" fault: no byte the protocol gives meaning to.
constexpr char kNoise[] = "#$%&?@^_`{|}~qwjkvxzQWJKVXZ";

// Uses the clock that Serve passes to clock_nanosleep, so these values serve directly as absolute
// deadlines and changes to the wall clock do not move them.
int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Expects zero or more; a negative remainder would not be a valid tv_nsec.
timespec ToTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// The mode commands that are answered, and so can have that answer held back by kAckAt. "FFMODE"
// gets no reply and is left out.
bool IsModeCommand(CommandKind kind) {
  return kind == CommandKind::kSerialMode || kind == CommandKind::kProfileA ||
         kind == CommandKind::kProfileB;
}

}  // namespace

int32_t MaxStepOf(Model model) {
  return model == Model::kRivA3 ? 10000 : 7000;
}

// `initial_` keeps the values given at construction, so ResetDevice can undo SetFrame and
// SetSpeed. It has to be initialised before `options_`, which copies it.
FocuserSimulator::FocuserSimulator(Options options)
    : initial_(std::move(options)), options_(initial_) {
  ResetDevice(Now());
}

// Destroying a std::thread that is still joinable would terminate the program.
FocuserSimulator::~FocuserSimulator() {
  Stop();
}

// Leaves either a complete line or a closed one: when the link cannot be placed, the new pair is
// closed again. Start and HangUp both depend on this.
bool FocuserSimulator::OpenLine(std::string* error) {
  if (!OpenPty(&pty_, error)) return false;
  WatchSlave();
  if (!options_.link.empty() && !PlaceLink(options_.link, pty_.path, error)) {
    ClosePty(&pty_);
    return false;
  }
  return true;
}

// Each new pair has its own slave path, so the watch must be moved after every open. Without
// inotify this does nothing and the line still works.
void FocuserSimulator::WatchSlave() {
  if (watchFd_ < 0) return;
  if (watchWd_ >= 0) inotify_rm_watch(watchFd_, watchWd_);
  watchWd_ = inotify_add_watch(watchFd_, pty_.path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
}

// Returns the device path, or an empty string on failure with the reason in `error_`. A second
// call while running returns the current path. The new thread blocks on `mu_` until this returns,
// so it sees the finished setup.
std::string FocuserSimulator::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return pty_.path;
  error_.clear();
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Only the eventfd is required. A failed inotify descriptor stays negative, and poll ignores it.
  if (wakeFd_ < 0 || !OpenLine(&error_)) {
    if (error_.empty()) error_ = "eventfd failed";
    if (wakeFd_ >= 0) close(wakeFd_);
    if (watchFd_ >= 0) close(watchFd_);
    wakeFd_ = watchFd_ = watchWd_ = -1;
    return {};
  }
  startNs_ = Now();
  ResetDevice(startNs_);
  stopping_ = false;
  running_ = true;
  hangups_ = 0;
  thread_ = std::thread(&FocuserSimulator::Serve, this);
  return pty_.path;
}

// The lock is released before the join, because Serve needs it to see `stopping_` and leave its
// loop. Must not be called from the observer, which runs on the thread being joined.
void FocuserSimulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  Wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // The link check needs the path, which ClosePty clears.
  if (!options_.link.empty()) RemoveLink(options_.link, pty_.path);
  ClosePty(&pty_);
  close(wakeFd_);
  if (watchFd_ >= 0) close(watchFd_);
  wakeFd_ = watchFd_ = watchWd_ = -1;
  running_ = false;
  changed_.notify_all();
}

// The eventfd stays readable until Serve reads it, so a wake-up sent just before the thread starts
// to wait is not lost.
void FocuserSimulator::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

std::string FocuserSimulator::DevicePath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pty_.path;
}

int FocuserSimulator::Hangups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hangups_;
}

// Holds the lock for Step and ReadInput, and gives it up while the observer runs and while
// waiting.
void FocuserSimulator::Serve() {
  std::vector<Event> events;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    events.clear();
    Step(Now(), &events);
    const int64_t deadline = NextDeadline(Now());
    const int master = pty_.master;
    // Works on a copy, so SetObserver may replace the function during the calls. As the lock is
    // free then, an observer may call the locking getters.
    std::function<void(const Event&)> observer = events.empty() ? nullptr : observer_;
    lock.unlock();
    if (observer) {
      for (const Event& e : events) observer(e);
    }

    pollfd fds[3] = {{master, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    const int64_t now = Now();
    // The wait is to an absolute time, so a deadline already past returns at once and a restart
    // after a signal adds no delay.
    if (deadline != kNever && deadline - now <= kSleepWindowNs) {
      const timespec at = ToTimespec(deadline);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      // The sleep does not look at the descriptors; this fills in `revents` without waiting.
      poll(fds, 3, 0);
    } else if (deadline == kNever) {
      ppoll(fds, 3, nullptr, nullptr);
    } else {
      // A deadline 10 ms away is polled for 9.5 ms. The next pass finds at most 0.5 ms left and
      // takes the exact sleep above.
      const timespec wait = ToTimespec(deadline - now - kPollEarlyNs);
      ppoll(fds, 3, &wait, nullptr);
    }

    lock.lock();
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // Reading sets the counter back to zero; otherwise every later poll would return
      // immediately.
      ssize_t ignored = read(wakeFd_, &count, sizeof count);
      (void)ignored;
    }
    if (fds[2].revents & POLLIN) {
      // The driver closed the port: its exclusive hold ends with it, although
      // our own descriptor keeps the terminal open.
      char buffer[4096];
      // What the events say does not matter, only that they are drained so that the descriptor
      // stops being readable.
      while (read(watchFd_, buffer, sizeof buffer) > 0) {
      }
      if (pty_.slave >= 0) ioctl(pty_.slave, TIOCNXCL);
    }
    // The poll result belongs to the descriptor that was polled, so it counts only if the line is
    // still the same.
    if (master == pty_.master && master >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ReadInput(Now());
    }
  }
}

// Reads until the non-blocking master has nothing more. `input_`, `inputReadNs_` and
// `inputLineNs_` hold one entry per byte and must grow and shrink together.
void FocuserSimulator::ReadInput(int64_t now) {
  char buffer[512];
  while (true) {
    const ssize_t n = read(pty_.master, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      raw_.push_back(buffer[i]);
      input_.push_back(buffer[i]);
      inputReadNs_.push_back(now);
      // With pacing, a burst is spread out as a serial line would deliver it: three bytes read at
      // time t on an idle line arrive one, two and three byte-times after t. `inboundLineNs_`
      // carries this across reads.
      const int64_t line = options_.pacing ? std::max(now, inboundLineNs_) + kByteNs : now;
      inboundLineNs_ = line;
      inputLineNs_.push_back(line);
    }
  }
}

// The output time must be worked out as in WriteDue. An earlier result would make Serve spin
// without writing, a later one would delay the byte.
int64_t FocuserSimulator::NextDeadline(int64_t now) const {
  int64_t deadline = kNever;
  if (move_.active) deadline = std::min(deadline, move_.startNs + move_.durationNs);
  if (!input_.empty()) deadline = std::min(deadline, inputDeadlineNs_);
  if (!output_.empty()) {
    const OutByte& next = output_.front();
    int64_t at = std::max(lineFreeNs_ + next.pauseNs, next.earliestNs);
    // A hang-up comes a byte-time after the last byte, paced or not.
    if (options_.pacing || next.hangup) at += kByteNs;
    // The hang-up's own time has passed by now, so look at the reader's queue again shortly
    // instead of at once.
    if (next.hangup && hangupWaitNs_ != 0) at = now + kHangupPollNs;
    deadline = std::min(deadline, at);
  }
  return deadline;
}

// The move is finished first, so a command handled in the same pass finds the focuser at rest and
// its reply queues behind the "*". Writing comes last, so that a reply just queued can leave in
// this pass.
void FocuserSimulator::Step(int64_t now, std::vector<Event>* events) {
  if (move_.active && now >= move_.startNs + move_.durationNs) {
    position_ = move_.to;
    move_.active = false;
    // kMoveOut stands for both directions here, since both share the scope "MOVE".
    if (FindFault(FaultKind::kNeverComplete, CommandKind::kMoveOut) == nullptr) {
      Reply(CommandKind::kMoveOut, "*", now);
    }
  }
  ScanInput(now, events);
  WriteDue(now, events);
}

// Handles only bytes whose line time has come; later ones stay queued and set the next deadline.
void FocuserSimulator::ScanInput(int64_t now, std::vector<Event>* events) {
  size_t available = 0;
  while (available < input_.size() && inputLineNs_[available] <= now) ++available;
  if (available == 0) {
    inputDeadlineNs_ = input_.empty() ? kNever : inputLineNs_[0];
    return;
  }
  const bool more = available < input_.size();
  const int64_t lastLine = inputLineNs_[available - 1];
  // A byte still on its way could be the fifth digit, so the input is final only when nothing
  // follows and the line has been quiet for kDigitWaitNs.
  const bool final = !more && now >= lastLine + kDigitWaitNs;
  ScanResult scan = ScanCommands(std::string_view(input_).substr(0, available), final);
  if (!scan.skipped.empty()) events->push_back({Event::Kind::kIgnored, Ms(now), scan.skipped});
  for (const Command& command : scan.commands) {
    // The index refers to the queue as it was scanned, so this must happen before the erase below.
    // The time recorded is that of the command's last byte.
    transcript_.push_back({Ms(inputReadNs_[command.end - 1]), command.text});
    events->push_back({Event::Kind::kCommand, transcript_.back().ms, command.text});
    Execute(command, now, events);
  }
  if (!scan.commands.empty()) changed_.notify_all();
  size_t consumed = scan.consumed;
  // A fragment such as "FMM" is reported and dropped after 250 ms of quiet, so it cannot attach
  // itself to a later command.
  if (consumed < available && !more && now >= lastLine + kStaleInputNs) {
    events->push_back(
        {Event::Kind::kIgnored, Ms(now), input_.substr(consumed, available - consumed)});
    consumed = available;
  }
  const auto drop = static_cast<std::ptrdiff_t>(consumed);
  input_.erase(0, consumed);
  inputReadNs_.erase(inputReadNs_.begin(), inputReadNs_.begin() + drop);
  inputLineNs_.erase(inputLineNs_.begin(), inputLineNs_.begin() + drop);
  if (input_.empty()) {
    inputDeadlineNs_ = kNever;
  } else if (more) {
    // The erase has shifted the queue: with 4 bytes available and 3 consumed, the next byte to
    // arrive is now at index 1.
    inputDeadlineNs_ = inputLineNs_[available - consumed];
  } else {
    inputDeadlineNs_ = lastLine + (scan.awaitingDigit && !final ? kDigitWaitNs : kStaleInputNs);
  }
}

// An empty scope covers all commands.
bool FocuserSimulator::Applies(const FaultItem& item, CommandKind kind) const {
  return item.scope.empty() || item.scope == ScopeName(kind);
}

// With several matching items, the first one in the script wins.
const FaultItem* FocuserSimulator::FindFault(FaultKind fault, CommandKind kind) const {
  for (const FaultItem& item : fault_.items) {
    if (item.kind == fault && Applies(item, kind)) return &item;
  }
  return nullptr;
}

// A silenced command does nothing at all: it is neither answered nor obeyed, though ScanInput has
// already recorded it.
void FocuserSimulator::Execute(const Command& command, int64_t now, std::vector<Event>* events) {
  if (FindFault(FaultKind::kSilence, command.kind) != nullptr) return;
  if (IsModeCommand(command.kind)) {
    if (ackCommand_ != command.text) {
      ackCommand_ = command.text;
      ackAttempts_ = 0;
    }
    // Counts repeats of one mode command. With a count of 3, the first two are ignored without
    // changing the mode, and the third is obeyed and restarts the count.
    ++ackAttempts_;
    if (const FaultItem* ack = FindFault(FaultKind::kAckAt, command.kind)) {
      if (ackAttempts_ < ack->count) return;
    }
    ackAttempts_ = 0;
  } else {
    // Any other command breaks the run of repeats.
    ackCommand_.clear();
    ackAttempts_ = 0;
  }

  switch (command.kind) {
    case CommandKind::kSerialMode:
      // Must come before the mode changes: PositionAt chooses its formula by `mode_`, so the shift
      // gained under compensation would otherwise be lost.
      SettlePosition(now);
      mode_ = Mode::kSerial;
      profile_ = Profile::kNone;
      Reply(command.kind, "!", now);
      break;
    case CommandKind::kFreeMode:
      SettlePosition(now);
      mode_ = Mode::kManual;
      profile_ = Profile::kNone;
      break;
    case CommandKind::kPosition:
      Reply(command.kind,
            PositionReply(PositionAt(now), options_.frame,
                          FindFault(FaultKind::kNoDigits, command.kind) != nullptr),
            now);
      break;
    case CommandKind::kProfileA:
    case CommandKind::kProfileB: {
      SettlePosition(now);
      // Drops a running move where it is, so no "*" follows. The settled position and present
      // temperature then become the base for compensation.
      move_.active = false;
      mode_ = Mode::kCompensating;
      profile_ = command.kind == CommandKind::kProfileA ? Profile::kA : Profile::kB;
      compBase_ = position_;
      compBaseTemperature_ = TemperatureAt(now);
      Reply(command.kind, profile_ == Profile::kA ? "A" : "B", now);
      break;
    }
    case CommandKind::kTemperature:
      Reply(command.kind, TemperatureReply(TemperatureAt(now)), now);
      break;
    case CommandKind::kMoveIn:
    case CommandKind::kMoveOut: {
      // A refused move gets no reply byte; it shows only as an event.
      if (mode_ != Mode::kSerial || move_.active) {
        events->push_back(
            {Event::Kind::kIgnored, Ms(now),
             command.text + (move_.active ? " (moving)" : " (not under serial control)")});
        break;
      }
      const int64_t sign = command.kind == CommandKind::kMoveIn ? -1 : 1;
      // Clamped to the travel range: from position 300, "FI0500" aims at -200 and becomes a move
      // to 0.
      const int64_t target =
          std::clamp<int64_t>(position_ + sign * command.steps, 0, MaxStepOf(options_.model));
      move_.active = true;
      move_.from = position_;
      move_.to = static_cast<int32_t>(target);
      move_.startNs = now;
      // Time follows the clamped distance: 300 steps at 100 steps per second take 3 s. At the
      // limit the distance is zero, and the next Step completes the move.
      const double seconds = std::fabs(static_cast<double>(target - position_)) / options_.speed;
      move_.durationNs = static_cast<int64_t>(seconds * 1e9);
      break;
    }
  }
}

// Content faults apply in a fixed order: lower-case 'p', noise, wrong byte, then cutting. A wrong
// byte therefore survives the noise. Faults act when the reply is queued, not when it is written.
void FocuserSimulator::Reply(CommandKind kind, std::string bytes, int64_t now) {
  if (FindFault(FaultKind::kSilence, kind) != nullptr) return;
  if (kind == CommandKind::kPosition && FindFault(FaultKind::kLowerP, kind) != nullptr &&
      !bytes.empty() && bytes[0] == 'P') {
    bytes[0] = 'p';
  }
  if (FindFault(FaultKind::kGarbage, kind) != nullptr) {
    for (char& c : bytes) {
      // A linear congruential generator, so the noise repeats from the same starting value. Its
      // upper bits are used because the low ones repeat in short cycles. The size less one leaves
      // out the string's terminator.
      noise_ = noise_ * 1103515245u + 12345u;
      c = kNoise[(noise_ >> 16) % (sizeof kNoise - 1)];
    }
  }
  if (const FaultItem* wrong = FindFault(FaultKind::kWrongByte, kind)) {
    if (!bytes.empty()) bytes[0] = wrong->byte;
  }
  if (const FaultItem* cut = FindFault(FaultKind::kShort, kind)) {
    bytes.resize(std::min(bytes.size(), static_cast<size_t>(cut->count)));
  }
  int64_t earliest = now;
  if (const FaultItem* late = FindFault(FaultKind::kLate, kind)) earliest += late->count * kMsNs;
  const FaultItem* split = FindFault(FaultKind::kSplit, kind);
  size_t hangupAt = SIZE_MAX;
  // The item is removed as it is used, so it fires once. A count of 2 on "P=0050" lets "P=" out
  // and then hangs up.
  for (auto it = fault_.items.begin(); it != fault_.items.end(); ++it) {
    if (it->kind == FaultKind::kHangupAfter && Applies(*it, kind)) {
      hangupAt = static_cast<size_t>(it->count);
      fault_.items.erase(it);
      break;
    }
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == hangupAt) break;
    const int64_t pause = split != nullptr && i == static_cast<size_t>(split->count) && i > 0
                              ? split->pauseMs * kMsNs
                              : 0;
    output_.push_back({bytes[i], earliest, pause, false, i == 0});
  }
  if (hangupAt != SIZE_MAX) output_.push_back({0, earliest, 0, true, false});
}

// Skips the fault script but shares the queue: the bytes go out behind any already waiting, under
// the same pacing, and start an entry of their own in Replies.
void FocuserSimulator::SendRaw(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = Now();
    for (size_t i = 0; i < bytes.size(); ++i) output_.push_back({bytes[i], now, 0, false, i == 0});
  }
  Wake();
}

// Stops at the first byte that is not yet due, which keeps the queue in order. Returns whether
// anything was written.
bool FocuserSimulator::WriteDue(int64_t now, std::vector<Event>* events) {
  bool wrote = false;
  while (!output_.empty()) {
    const OutByte next = output_.front();
    int64_t at = std::max(lineFreeNs_ + next.pauseNs, next.earliestNs);
    // A hang-up comes a byte-time after the last byte, paced or not.
    if (options_.pacing || next.hangup) at += kByteNs;
    if (at > now) break;
    if (next.hangup) {
      // Let the reader take the bytes sent before it: a hang-up discards
      // whatever the terminal still holds.
      if (hangupWaitNs_ == 0) hangupWaitNs_ = now;
      int queued = 0;
      // Unread bytes hold the hang-up back for up to 200 ms, and an empty queue is believed only
      // after 5 ms. If the queue cannot be queried, the hang-up goes ahead.
      const bool pending = pty_.slave >= 0 && ioctl(pty_.slave, TIOCINQ, &queued) == 0 &&
                           (queued > 0 || now - hangupWaitNs_ < kHangupSettleNs);
      if (pending && now - hangupWaitNs_ < kHangupDrainNs) {
        break;
      }
      hangupWaitNs_ = 0;
      output_.pop_front();
      HangUp(now, events);
      // HangUp has emptied the queue and replaced the line, so there is nothing left to write in
      // this pass.
      return wrote;
    }
    output_.pop_front();
    if (pty_.master >= 0) {
      ssize_t ignored = write(pty_.master, &next.byte, 1);  // a byte nobody takes is lost
      (void)ignored;
    }
    wrote = true;
    // Keep to the schedule through small lateness, but never burst to catch
    // up with a long one.
    lineFreeNs_ = now - at > kByteNs ? now : at;
    // A reply's first byte opens a new entry. ClearTranscript may also have emptied the list in
    // the middle of a reply, and the rest then needs an entry to go to.
    if (next.first || replies_.empty()) {
      // Must come before the new entry, because FlushSent takes its time from the last one.
      FlushSent(events);
      replies_.push_back({Ms(now), {}});
    }
    replies_.back().bytes.push_back(next.byte);
    sentLog_.push_back(next.byte);
  }
  if (output_.empty()) {
    FlushSent(events);
    changed_.notify_all();
  }
  return wrote;
}

// Reports a reply as one event instead of one per byte, stamped with the time its first byte was
// written.
void FocuserSimulator::FlushSent(std::vector<Event>* events) {
  if (sentLog_.empty()) return;
  events->push_back({Event::Kind::kSent, replies_.empty() ? 0.0 : replies_.back().ms, sentLog_});
  sentLog_.clear();
}

// Replaces the line but keeps position, mode and temperature. Queued input and output belong to
// the old line and are discarded.
void FocuserSimulator::HangUp(int64_t now, std::vector<Event>* events) {
  FlushSent(events);
  events->push_back({Event::Kind::kHangup, Ms(now), pty_.path});
  // ClosePty clears the path, which is still needed below to recognise the link if no new line can
  // be opened.
  const std::string old = pty_.path;
  ClosePty(&pty_);
  ++hangups_;
  output_.clear();
  hangupWaitNs_ = 0;
  input_.clear();
  inputReadNs_.clear();
  inputLineNs_.clear();
  inputDeadlineNs_ = kNever;
  // The device comes back on a fresh line, as if plugged in again.
  if (!OpenLine(&error_)) {
    if (!options_.link.empty()) RemoveLink(options_.link, old);
  }
  changed_.notify_all();
}

int32_t FocuserSimulator::PositionAt(int64_t now) const {
  const int32_t maxStep = MaxStepOf(options_.model);
  if (mode_ == Mode::kCompensating) {
    const double k = profile_ == Profile::kB ? kStepsPerDegreeB : kStepsPerDegreeA;
    // The shift is measured from the base, not added up step by step. If k were 10, a fall of 2
    // degrees would give 20 steps.
    const double shift = std::round(k * (compBaseTemperature_ - TemperatureAt(now)));
    return static_cast<int32_t>(std::clamp<double>(compBase_ + shift, 0, maxStep));
  }
  if (move_.active) {
    const double elapsed = static_cast<double>(now - move_.startNs) / 1e9;
    // Going from 1000 to 400 at 200 steps per second, 1.5 s makes 300 steps and position 700. The
    // cap holds the target until Step retires the move.
    const int64_t travelled = std::min<int64_t>(std::abs(move_.to - move_.from),
                                                static_cast<int64_t>(elapsed * options_.speed));
    return static_cast<int32_t>(move_.to > move_.from ? move_.from + travelled
                                                      : move_.from - travelled);
  }
  return position_;
}

// A drift of 2 degrees per hour adds 1 degree half an hour after `temperatureNs_`.
double FocuserSimulator::TemperatureAt(int64_t now) const {
  return temperature_ + drift_ * static_cast<double>(now - temperatureNs_) / kNsPerHour;
}

// Fixes the computed position as the stored one. Call it before changing the mode or profile that
// PositionAt depends on.
void FocuserSimulator::SettlePosition(int64_t now) {
  position_ = PositionAt(now);
}

// Restores the device but leaves the line, its link and the hang-up count alone. The constructor
// may call it without the lock, as no thread exists yet.
void FocuserSimulator::ResetDevice(int64_t now) {
  options_.frame = initial_.frame;
  options_.speed = initial_.speed;
  fault_ = options_.fault;
  position_ = std::clamp<int32_t>(options_.position, 0, MaxStepOf(options_.model));
  mode_ = Mode::kManual;
  profile_ = Profile::kNone;
  move_ = MoveState{};
  temperature_ = options_.temperature;
  temperatureNs_ = now;
  drift_ = options_.driftPerHour;
  ackCommand_.clear();
  ackAttempts_ = 0;
  input_.clear();
  inputReadNs_.clear();
  inputLineNs_.clear();
  inputDeadlineNs_ = kNever;
  output_.clear();
  hangupWaitNs_ = 0;
  transcript_.clear();
  raw_.clear();
  replies_.clear();
}

// Replaces the whole script and restarts the count of mode attempts. Replies already queued keep
// the faults they were given.
void FocuserSimulator::SetFault(FaultScript script) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = std::move(script);
    ackCommand_.clear();
    ackAttempts_ = 0;
  }
  Wake();
}

// Text that does not parse leaves the current script in force. `error` may be null.
bool FocuserSimulator::SetFault(std::string_view text, std::string* error) {
  FaultParse parsed = ParseFault(text);
  if (!parsed.ok) {
    if (error != nullptr) *error = parsed.error;
    return false;
  }
  SetFault(std::move(parsed.script));
  return true;
}

// Hang-up items that have already fired are no longer in the copy.
FaultScript FocuserSimulator::Fault() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fault_;
}

// Applies from the next position request and lasts until a reset.
void FocuserSimulator::SetFrame(PositionFrame frame) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.frame = std::move(frame);
}

void FocuserSimulator::SetSpeed(double stepsPerSecond) {
  std::lock_guard<std::mutex> lock(mu_);
  // Speed is a divisor when a move is timed, so zero and negative values are ignored.
  if (stepsPerSecond > 0) options_.speed = stepsPerSecond;
}

std::vector<Received> FocuserSimulator::Transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

std::vector<std::string> FocuserSimulator::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> commands;
  for (const Received& r : transcript_) commands.push_back(r.text);
  return commands;
}

std::string FocuserSimulator::RawReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_;
}

// The last entry may still be incomplete, because bytes are added as they are written.
std::vector<Sent> FocuserSimulator::Replies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return replies_;
}

void FocuserSimulator::ClearTranscript() {
  std::lock_guard<std::mutex> lock(mu_);
  transcript_.clear();
  raw_.clear();
  replies_.clear();
}

// Counts the commands since the transcript was last cleared. Returns false on timeout. The wait
// releases the lock, so the serving thread can go on.
bool FocuserSimulator::WaitForCommands(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return transcript_.size() >= count; });
}

// Quiet means only that no output is queued: a move still running, with its "*" to come, counts as
// quiet.
bool FocuserSimulator::WaitForQuiet(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return output_.empty(); });
}

int32_t FocuserSimulator::Position() const {
  std::lock_guard<std::mutex> lock(mu_);
  return PositionAt(Now());
}

// Ends a running move without its "*". The compensation base moves too, because in that mode
// PositionAt starts from `compBase_` and would ignore `position_`.
void FocuserSimulator::SetPosition(int32_t position) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = Now();
    position_ = std::clamp<int32_t>(position, 0, MaxStepOf(options_.model));
    move_.active = false;
    compBase_ = position_;
    compBaseTemperature_ = TemperatureAt(now);
  }
  Wake();
}

int32_t FocuserSimulator::MaxStep() const {
  return MaxStepOf(options_.model);
}

Mode FocuserSimulator::DeviceMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

Profile FocuserSimulator::CompensationProfile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return profile_;
}

bool FocuserSimulator::Moving() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Also checks the time, since a move may be over before Step has retired it.
  return move_.active && Now() < move_.startNs + move_.durationNs;
}

double FocuserSimulator::Temperature() const {
  std::lock_guard<std::mutex> lock(mu_);
  return TemperatureAt(Now());
}

// Drift continues at the same rate, counted from this moment.
void FocuserSimulator::SetTemperature(double celsius) {
  std::lock_guard<std::mutex> lock(mu_);
  temperature_ = celsius;
  temperatureNs_ = Now();
}

void FocuserSimulator::SetTemperatureDrift(double degreesPerHour) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = Now();
  // Fold the drift so far into the base before changing the rate. At 20 degrees with 1 per hour,
  // two hours give 22; without this, a new rate of 5 would jump to 30.
  temperature_ = TemperatureAt(now);
  temperatureNs_ = now;
  drift_ = degreesPerHour;
}

void FocuserSimulator::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ResetDevice(Now());
  }
  Wake();
}

// Applies from the next batch of events; calls already under way may still reach the old function
// after this returns.
void FocuserSimulator::SetObserver(std::function<void(const Event&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

// Uses the same scale as the times in events and transcript entries, so they can be compared.
double FocuserSimulator::NowMs() const {
  return Ms(Now());
}

}  // namespace sim
