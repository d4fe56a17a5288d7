// The fault matrix through the registered DLL under Wine, with the simulator
// served as COM3 and driven through its control line: the same cells and
// bounds as the native run, each on a fresh COM object, through the
// virtual table as a compiled client calls. The DLL's clock is the system's,
// so the cells that lose a move's completion byte would each wait 35 s: they
// run only with HALVORIN_MATRIX_REAL_DEADLINE=1.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/fault_matrix_cells.h"
#include "settings/settings.h"
#include "tests/server/com_test_support.h"
#include "tests/wine/sim_control_win32.h"

namespace reliability {
namespace {

// The count is turned into a double before it is multiplied, so fractions of a millisecond
// survive: 25000 ticks at 10 MHz give 2.5.
double NowMs() {
  LARGE_INTEGER frequency, count;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// GetErrorInfo hands over the thread's error object and clears it, so this must follow the failed
// call directly, and a second call finds nothing. The reference belongs to the caller, hence the
// Release.
std::string ErrorText() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "(no error object)";
  Bstr description;
  info->GetDescription(description.Out());
  info->Release();
  return description.Text();
}

// A number from the simulator's control line ("position", "temperature").
double SimNumber(const char* request) {
  // atof gives 0 for text that is not a number, so a refused request reads as 0 and not as an
  // error.
  return std::atof(SimControl(request).c_str());
}

bool RealDeadline() {
  const char* v = std::getenv("HALVORIN_MATRIX_REAL_DEADLINE");
  return v != nullptr && std::string(v) == "1";
}

// What one call gave: the value read, "ends" or "OK" on success, otherwise the error text, which
// RunCell compares with the member's documented failure.
struct Outcome {
  bool ok = false;
  std::string text;
};

// One matrix member exercised on one COM object. NewObject must have succeeded before anything
// else is called, since the other methods use focuser_ unchecked. Call runs the member under the
// fault; Works runs it again once the fault is cleared.
class WineCell {
 public:
  explicit WineCell(Member member) : member_(member) {}

  bool NewObject() {
    focuser_.Reset();
    return CoCreateInstance(CLSID_Focuser, nullptr, CLSCTX_INPROC_SERVER, IID_IFocuser,
                            focuser_.OutVoid()) == S_OK;
  }
  bool Link() { return focuser_->put_Link(VARIANT_TRUE) == S_OK; }
  // The result of the unlink is ignored, so that a dead line does not prevent the new attempts. Up
  // to 20 links are tried with 100 ms after each failure, which gives the line at least 2 s to
  // come back.
  bool Relink() {
    focuser_->put_Link(VARIANT_FALSE);
    for (int i = 0; i < 20; ++i) {
      if (Link()) return true;
      Sleep(100);
    }
    return false;
  }
  IFocuser* operator->() { return focuser_.Get(); }

  // IsMoving polled a few milliseconds apart until the move ends or fails.
  HRESULT WaitForMoveEnd(double limitMs) {
    // Returns S_OK when the move ended, S_FALSE when it still runs at the limit, and otherwise the
    // failure of get_IsMoving. The limit is checked only between polls, so a poll that blocks can
    // carry the wait past it.
    const double start = NowMs();
    for (;;) {
      VARIANT_BOOL moving = VARIANT_TRUE;
      const HRESULT hr = focuser_->get_IsMoving(&moving);
      if (hr != S_OK || moving == VARIANT_FALSE) return hr;
      if (NowMs() - start > limitMs) return S_FALSE;
      Sleep(5);
    }
  }

  // Cases that yield a value return it themselves; plain successes and failures break out to the
  // common end, where the error text is fetched.
  Outcome Call() {
    HRESULT hr = S_OK;
    switch (member_) {
      case Member::kLink:
        hr = focuser_->put_Link(VARIANT_TRUE);
        break;
      case Member::kPosition: {
        long position = -1;
        hr = focuser_->get_Position(&position);
        if (hr != S_OK) break;
        // The device's own position comes over the control line. A difference is shown in the
        // text, as in "3500 (device at 3400)", while the outcome still counts as a success.
        const long device = static_cast<long>(SimNumber("position"));
        std::string text = std::to_string(position);
        if (position != device) text += " (device at " + std::to_string(device) + ")";
        return {true, text};
      }
      case Member::kMove:
        hr = focuser_->Move(kStart + kStep);
        break;
      case Member::kMoving:
        // The 10 s beyond the move deadline let the driver report its own time-out before the
        // polling gives up with "still moving".
        hr = WaitForMoveEnd(kMoveDeadlineMs + 10000.0);
        if (hr == S_OK) return {true, "ends"};
        if (hr == S_FALSE) return {false, "still moving"};
        break;
      case Member::kTempCompOn:
      case Member::kTempCompOff:
        hr = focuser_->put_TempComp(member_ == Member::kTempCompOn ? VARIANT_TRUE : VARIANT_FALSE);
        break;
      case Member::kTemperature: {
        float t = 0;
        hr = focuser_->get_Temperature(&t);
        if (hr != S_OK) break;
        char text[48];
        std::snprintf(text, sizeof text, "%.2f%s", t, t == 100.0f ? " (no reading)" : "");
        return {true, text};
      }
    }
    if (hr == S_OK) return {true, "OK"};
    return {false, ErrorText()};
  }

  // The member again on a clean line, its preconditions made first.
  bool Works() {
    switch (member_) {
      case Member::kLink: {
        // Unlinked first, so that the link has to be made anew and is not merely found in place.
        focuser_->put_Link(VARIANT_FALSE);
        VARIANT_BOOL linked = VARIANT_FALSE;
        return Link() && focuser_->get_Link(&linked) == S_OK && linked == VARIANT_TRUE;
      }
      case Member::kPosition: {
        long position = -1;
        return focuser_->get_Position(&position) == S_OK &&
               position == static_cast<long>(SimNumber("position"));
      }
      case Member::kMove:
      case Member::kMoving: {
        // A move begun under the fault may still be running, and its end must not be mistaken for
        // that of the move started below.
        if (WaitForMoveEnd(3000) != S_OK) return false;
        long from = -1;
        if (focuser_->get_Position(&from) != S_OK) return false;
        // The target has to differ from the present position, or no motion would be tested: from
        // kStart it is one kStep lower, from anywhere else it is kStart.
        const long target = from == kStart ? kStart - kStep : kStart;
        if (focuser_->Move(target) != S_OK) return false;
        return WaitForMoveEnd(3000) == S_OK && static_cast<long>(SimNumber("position")) == target;
      }
      case Member::kTempCompOn:
      case Member::kTempCompOff: {
        const bool on = member_ == Member::kTempCompOn;
        VARIANT_BOOL now = VARIANT_FALSE;
        focuser_->get_TempComp(&now);
        // Into the state the member leaves, so that the member itself runs.
        if ((now != VARIANT_FALSE) == on &&
            focuser_->put_TempComp(on ? VARIANT_FALSE : VARIANT_TRUE) != S_OK) {
          return false;
        }
        if (focuser_->put_TempComp(on ? VARIANT_TRUE : VARIANT_FALSE) != S_OK) return false;
        // The simulator is asked for its mode, so the check does not rest on what the driver
        // believes.
        const std::string state = SimControl("state");
        return state.find(on ? "mode=compensating" : "mode=serial") != std::string::npos;
      }
      case Member::kTemperature: {
        float t = 0;
        return focuser_->get_Temperature(&t) == S_OK &&
               std::fabs(t - SimNumber("temperature")) < 0.02;
      }
    }
    return false;
  }

 private:
  Member member_;
  ComRef<IFocuser> focuser_;
};

// Runs one cell from simulator reset to recovery check. A return before the call leaves the result
// empty and puts the reason in the note, which the test prints. Link and compensation are set up
// before the fault is armed, so that it strikes the member under test and not its preparation.
Cell RunCell(Member member, Fault fault) {
  Cell cell = NewCell(member, fault);
  if (!cell.applies) return cell;
  cell.lostCompletion = LosesCompletion(member, fault);
  if (cell.lostCompletion && !RealDeadline()) {
    cell.skipped = true;
    cell.note = "35 s on the real clock; HALVORIN_MATRIX_REAL_DEADLINE=1 runs it";
    return cell;
  }
  const std::string reset = SimControl("reset");
  const std::string placed = reset == "ok" ? SimControl("set-position 3500") : std::string();
  if (reset != "ok" || placed != "ok") {
    cell.note =
        "the simulator's control line does not answer: \"" + reset + "\", \"" + placed + "\"";
    return cell;
  }
  WineCell c(member);
  if (!c.NewObject()) {
    cell.note = "no COM object";
    return cell;
  }
  if (member != Member::kLink && !c.Link()) {
    cell.note = "could not link before the fault: " + ErrorText();
    return cell;
  }
  if (member == Member::kTempCompOff && c->put_TempComp(VARIANT_TRUE) != S_OK) {
    cell.note = "could not switch compensation on before the fault";
    return cell;
  }
  if (SimControl("fault " + cell.script) != "ok") {
    cell.note = "the simulator refused the fault";
    return cell;
  }
  // This move starts with the fault already armed, because the fault has to act while the move is
  // being followed. The clock starts after it, so the cell's time covers only the polling.
  if (member == Member::kMoving && c->Move(kStart - kStep) != S_OK) {
    cell.note = "the move did not start: " + ErrorText();
    return cell;
  }
  const double start = NowMs();
  const Outcome out = c.Call();
  // Both times are equal here because the DLL runs on the system clock.
  cell.elapsedMs = cell.wallMs = NowMs() - start;
  cell.succeeded = out.ok;
  cell.result = out.text;
  const char* failure = DocumentedFailure(member);
  // A failure is allowed only with exactly the documented text; a member without one may only
  // succeed.
  cell.resultAllowed = out.ok || (failure != nullptr && out.text == failure);
  // A hang-up fires once and leaves the script.
  cell.hungUp =
      fault == Fault::kHangup && SimControl("fault").find("hangup-after") == std::string::npos;
  // Cleared after the hang-up check, which reads the fault script, and before Works, which needs a
  // clean line.
  SimControl("fault none");
  cell.nextWorks = c.Works();
  // A new link is tried only when the object does not work at once.
  if (!cell.nextWorks) cell.worksAfterRelink = c.Relink() && c.Works();
  return cell;
}

class WineFaultMatrix : public ::testing::Test {
 protected:
  // Runs the whole matrix once, and the tests then only read cells_. The stored settings are
  // replaced for the run and put back afterwards. If they cannot be saved, no cell runs and the
  // size check in the first test fails.
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const DriverSettings saved = LoadSettings();
    DriverSettings settings = saved;
    settings.portIndex = 2;  // COM3
    settings.probeAttached = 1;
    settings.profile = 0;
    settings.model = 0;
    if (SaveSettings(settings)) {
      for (Fault fault : AllFaults())
        for (Member member : AllMembers()) cells_.push_back(RunCell(member, fault));
    }
    SaveSettings(saved);
    SimControl("fault none");
    SimControlClose();
    std::printf("%s\n%s", MatrixMarkdown(cells_).c_str(), CellListMarkdown(cells_).c_str());
  }
  static void TearDownTestSuite() { CoUninitialize(); }

  static std::string Name(const Cell& c) {
    return std::string(MemberName(c.member)) + " / " + FaultName(c.fault) + " (" + c.script + ")";
  }
  // Static because gtest builds a new fixture object for each test, while the results must outlive
  // them all.
  static std::vector<Cell> cells_;
};

std::vector<Cell> WineFaultMatrix::cells_;

TEST_F(WineFaultMatrix, EveryCellRanWithinItsBound) {
  // Skipped and inapplicable cells are counted too, since RunCell returns a cell for every pair.
  ASSERT_EQ(AllMembers().size() * AllFaults().size(), cells_.size()) << "the settings key";
  for (const Cell& c : cells_) {
    if (!c.applies || c.skipped) continue;
    EXPECT_FALSE(c.result.empty()) << Name(c) << ": " << c.note;
    EXPECT_TRUE(InBound(c)) << Name(c) << ": " << c.elapsedMs << " ms";
    EXPECT_TRUE(c.resultAllowed) << Name(c) << ": " << c.result;
    EXPECT_TRUE(LeftUsable(c)) << Name(c);
  }
}

TEST_F(WineFaultMatrix, SilenceGivesEachMembersOwnAnswer) {
  const std::map<Member, std::string>& expected = SilentLineAnswers();
  for (const Cell& c : cells_) {
    if (c.skipped) continue;
    if (c.fault == Fault::kSilence) {
      EXPECT_EQ(expected.at(c.member), c.result) << Name(c);
    }
    if (c.fault == Fault::kHangup) {
      EXPECT_TRUE(c.hungUp) << Name(c);
    }
  }
}

}  // namespace
}  // namespace reliability
