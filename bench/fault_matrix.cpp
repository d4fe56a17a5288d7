/*
 * Tries driver members under line faults and records what a client would see and whether the
 * driver object recovers. Worker threads take member and fault pairs from a shared list, and each
 * pair that applies gets its own simulator, settings directory and driver object, so pairs do not
 * disturb one another. Within a pair the order matters: preconditions are made on a clean line,
 * the fault is set, the member is called and timed, the fault is cleared, and the member is tried
 * again. A fresh link is tried only when that second attempt fails.
 */
#include "bench/fault_matrix.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "driver/focuser.h"
#include "driver/report_error.h"
#include "driver/serial_port.h"
#include "sim/simulator.h"
#include "tests/support/jump_clock.h"

namespace reliability {
namespace {

using Steady = std::chrono::steady_clock;

// Holds the settings in memory, so the driver's saves reach no file. The rig fills in the values
// before it makes the driver object.
struct MemoryStore final : SettingsStore {
  DriverSettings values;
  DriverSettings Load() override { return values; }
  bool Save(const DriverSettings& s) override {
    values = s;
    return true;
  }
};

double MsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A simulator served as COM3 of its own settings directory, and a driver
// object that reaches it there.
class Rig {
 public:
  // Each early return leaves focuser null, which is what ok() tests. The simulator may exist by
  // then, and its error text can still be read.
  Rig() {
    char pattern[] = "/tmp/halvorin-matrix-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/ports");
    sim::Options options;
    options.position = kStart;
    options.driftPerHour = 0;
    options.link = root_ + "/ports/com3";
    sim = std::make_unique<sim::FocuserSimulator>(options);
    sim->SetObserver([](const sim::Event&) {});
    if (sim->Start().empty()) return;
    store.values.portIndex = 2;
    store.values.probeAttached = 1;
    const std::string root = root_;
    // The root is captured by copy, so the factory does not depend on the rig's own string. If
    // memory runs out it returns a null channel instead of throwing.
    focuser = std::make_unique<CFocuser>(
        [root] { return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(root)); },
        store, clock);
  }
  ~Rig() {
    // The driver goes first, while the simulator still holds the other end of the line. The
    // directory with the port link is removed last.
    focuser.reset();
    if (sim) sim->Stop();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  bool ok() const { return focuser != nullptr; }

  bool Link() { return focuser->put_Link(VARIANT_TRUE) == S_OK; }
  // After a hang-up the device comes back on a fresh line behind the same name.
  bool Relink() {
    focuser->put_Link(VARIANT_FALSE);
    // Up to 20 attempts with 100 ms after each failure, so at least 2 s pass before giving up,
    // plus the time the attempts themselves take.
    for (int i = 0; i < 20; ++i) {
      if (Link()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Polls IsMoving as a client does, a few milliseconds apart, until the move
  // ends or fails; pushes the driver clock to the move's deadline once the
  // device has stood still for a second, unless told to wait for real.
  HRESULT WaitForMoveEnd(double limitMs, bool realDeadline, uint32_t startClock,
                         std::string* note) {
    const auto start = Steady::now();
    bool jumped = false;
    for (;;) {
      VARIANT_BOOL moving = VARIANT_TRUE;
      const HRESULT hr = focuser->get_IsMoving(&moving);
      if (hr != S_OK || moving == VARIANT_FALSE) return hr;
      const double waited = MsSince(start);
      // The jump is made at most once, and only when the device stands still while the driver
      // still reports a move. That is the case of a lost completion, and the jump spares the real
      // wait for the deadline.
      if (!realDeadline && !jumped && waited > kMoveMs + 1000 && !sim->Moving()) {
        // Unsigned subtraction gives the right span even if the clock wraps past zero in between.
        // The jump then covers just what is left, and nothing when the deadline has already
        // passed.
        const uint32_t spent = clock.NowMs() - startClock;
        if (spent < kMoveDeadlineMs) clock.Jump(kMoveDeadlineMs - spent);
        jumped = true;
        if (note) *note = "driver clock pushed to the move's deadline";
      }
      // S_FALSE means that the limit in real time ran out, and Failure() words it as "still
      // moving".
      if (waited > limitMs) return S_FALSE;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<sim::FocuserSimulator> sim;
  MemoryStore store;
  JumpClock clock;
  std::unique_ptr<CFocuser> focuser;

 private:
  std::string root_;
};

// The text is the value or "OK" on success, and the driver's error description or "still moving"
// on failure.
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome Failure(HRESULT hr) {
  if (hr == S_FALSE) return {false, "still moving"};
  return {false, LastError().description};
}

// The member once, as a client calls it.
Outcome Call(Rig& rig, Member member, bool realDeadline, std::string* note) {
  CFocuser& f = *rig.focuser;
  // Cleared first, so that a description read after a failure is not left over from an earlier
  // call.
  ClearLastError();
  switch (member) {
    case Member::kLink: {
      const HRESULT hr = f.put_Link(VARIANT_TRUE);
      return hr == S_OK ? Outcome{true, "OK"} : Failure(hr);
    }
    case Member::kPosition: {
      int32_t position = -1;
      const HRESULT hr = f.get_Position(&position);
      if (hr != S_OK) return Failure(hr);
      const int32_t device = rig.sim->Position();
      std::string text = std::to_string(position);
      // A position that differs from the device's still counts as success; the difference is only
      // shown in the text.
      if (position != device) text += " (device at " + std::to_string(device) + ")";
      return {true, text};
    }
    case Member::kMove: {
      const HRESULT hr = f.Move(kStart + kStep);
      return hr == S_OK ? Outcome{true, "OK"} : Failure(hr);
    }
    case Member::kMoving: {
      const uint32_t start = rig.clock.NowMs();
      // The limit is 10 s of real time beyond the move's deadline, which leaves the driver room to
      // report its own timeout first.
      const HRESULT hr = rig.WaitForMoveEnd(kMoveDeadlineMs + 10000.0, realDeadline, start, note);
      return hr == S_OK ? Outcome{true, "ends"} : Failure(hr);
    }
    case Member::kTempCompOn:
    case Member::kTempCompOff: {
      const HRESULT hr =
          f.put_TempComp(member == Member::kTempCompOn ? VARIANT_TRUE : VARIANT_FALSE);
      return hr == S_OK ? Outcome{true, "OK"} : Failure(hr);
    }
    case Member::kTemperature: {
      float t = 0;
      const HRESULT hr = f.get_Temperature(&t);
      if (hr != S_OK) return Failure(hr);
      std::string text = Format("%.2f", t);
      if (t == 100.0f) text += " (no reading)";
      return {true, text};
    }
  }
  return {};
}

// The member again on a clean line, its preconditions made first: does the
// object still do its work?
bool Works(Rig& rig, Member member) {
  // Success is judged by the simulator's own state where it can be, not just by the driver's
  // return code.
  CFocuser& f = *rig.focuser;
  rig.sim->WaitForQuiet(1000);
  switch (member) {
    case Member::kLink:
      // An existing link is dropped first, so that linking is really done again.
      if (f.linked) f.put_Link(VARIANT_FALSE);
      return rig.Link() && f.linked == 1;
    case Member::kPosition: {
      int32_t position = -1;
      return f.get_Position(&position) == S_OK && position == rig.sim->Position();
    }
    case Member::kMove:
    case Member::kMoving: {
      // A move left over from the faulty call must end before a new one starts. With realDeadline
      // true the clock is never pushed, so the start value of 0 is not used.
      if (rig.WaitForMoveEnd(3000, true, 0, nullptr) != S_OK) return false;
      int32_t from = -1;
      if (f.get_Position(&from) != S_OK) return false;
      // Picks a target other than the present position, so the device must really move: from
      // kStart it goes to kStart - kStep, and from anywhere else to kStart.
      const int32_t target = from == kStart ? kStart - kStep : kStart;
      if (f.Move(target) != S_OK) return false;
      return rig.WaitForMoveEnd(3000, true, 0, nullptr) == S_OK && rig.sim->Position() == target;
    }
    case Member::kTempCompOn:
      // Switched off first if it is on, so that the call under test has a change to make. The next
      // case does the reverse.
      if (f.tempCompOn && f.put_TempComp(VARIANT_FALSE) != S_OK) return false;
      return f.put_TempComp(VARIANT_TRUE) == S_OK &&
             rig.sim->DeviceMode() == sim::Mode::kCompensating;
    case Member::kTempCompOff:
      if (!f.tempCompOn && f.put_TempComp(VARIANT_TRUE) != S_OK) return false;
      return f.put_TempComp(VARIANT_FALSE) == S_OK && rig.sim->DeviceMode() == sim::Mode::kSerial;
    case Member::kTemperature: {
      float t = 0;
      return f.get_Temperature(&t) == S_OK && std::fabs(t - rig.sim->Temperature()) < 0.02;
    }
  }
  return false;
}

}  // namespace

// A cell that returns early keeps what NewCell() gave it, and the note says why unless the fault
// does not apply to the member.
Cell RunCell(Member member, Fault fault, const MatrixOptions& options) {
  Cell cell = NewCell(member, fault);
  if (!cell.applies) return cell;
  Rig rig;
  if (!rig.ok()) {
    cell.note = "no simulator: " + (rig.sim ? rig.sim->Error() : std::string("no directory"));
    return cell;
  }
  // Linking is a precondition for the other members, but for kLink it is the call under test and
  // must meet the fault itself.
  if (member != Member::kLink && !rig.Link()) {
    cell.note = "could not link before the fault: " + LastError().description;
    return cell;
  }
  if (member == Member::kTempCompOff && rig.focuser->put_TempComp(VARIANT_TRUE) != S_OK) {
    cell.note = "could not switch compensation on before the fault";
    return cell;
  }
  rig.sim->SetFault(cell.script);

  if (member == Member::kMoving) {
    // The fault is on the completion byte; the move itself starts as usual.
    if (rig.focuser->Move(kStart - kStep) != S_OK) {
      cell.note = "the move did not start: " + LastError().description;
      return cell;
    }
  }
  // Two clocks are read because the driver's clock may be pushed forward: elapsedMs includes the
  // jump, while wallMs is the time really spent.
  const uint32_t clockStart = rig.clock.NowMs();
  const auto wallStart = Steady::now();
  const Outcome out = Call(rig, member, options.realDeadline, &cell.note);
  cell.elapsedMs = static_cast<double>(rig.clock.NowMs() - clockStart);
  cell.wallMs = MsSince(wallStart);
  cell.succeeded = out.ok;
  cell.result = out.text;
  const char* failure = DocumentedFailure(member);
  // A failure is allowed only if its text equals the documented one exactly. A member with a null
  // entry has no allowed failure and must succeed.
  cell.resultAllowed = out.ok || (failure != nullptr && out.text == failure);
  cell.hungUp = rig.sim->Hangups() > 0;
  cell.lostCompletion = LosesCompletion(member, fault);

  rig.sim->SetFault("none");
  cell.nextWorks = Works(rig, member);
  // worksAfterRelink is set only when the plain retry failed, so its value means nothing in a cell
  // where nextWorks is true.
  if (!cell.nextWorks) cell.worksAfterRelink = rig.Relink() && Works(rig, member);
  return cell;
}

std::vector<Cell> RunFaultMatrix(const MatrixOptions& options) {
  std::vector<std::pair<Member, Fault>> work;
  for (Fault fault : AllFaults())
    for (Member member : AllMembers()) work.emplace_back(member, fault);
  // Sized in advance so that threads can store results by index without a lock. The results keep
  // the order of the work list, all members of one fault before the next fault, whichever thread
  // ends first.
  std::vector<Cell> cells(work.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const int parallel = options.parallel < 1 ? 1 : options.parallel;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      // The atomic increment hands out each index once, so no pair is run twice, and a thread that
      // finishes early simply takes the next one.
      for (size_t i = next++; i < work.size(); i = next++)
        cells[i] = RunCell(work[i].first, work[i].second, options);
    });
  }
  for (auto& thread : threads) thread.join();
  return cells;
}

}  // namespace reliability
