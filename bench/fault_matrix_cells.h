// The fault matrix's cells, independent of how they are run: natively with
// the driver object over the POSIX channel, or through the DLL under Wine.
// Which faults meet which members, how each fault is aimed at the member's
// command, the bound each cell must keep, and the Markdown table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace reliability {

enum class Member { kLink, kPosition, kMove, kMoving, kTempCompOn, kTempCompOff, kTemperature };
enum class Fault { kSilence, kWrongByte, kLate, kShort, kSplit, kGarbage, kHangup, kNeverComplete };

const std::vector<Member>& AllMembers();
const std::vector<Fault>& AllFaults();
const char* MemberName(Member member);
const char* FaultName(Fault fault);

// The device's state at the start of each cell, and the move the IsMoving
// cells follow (0.1 s at the simulator's speed).
inline constexpr int32_t kStart = 3500;
inline constexpr int32_t kStep = 200;
inline constexpr double kMoveMs = 100.0;
inline constexpr uint32_t kMoveDeadlineMs = 35000;

// never-complete only touches a move's completion byte.
bool Applies(Member member, Fault fault);
// The simulator's fault text for the cell, e.g. "late:200@FPOSRO".
std::string ScriptFor(Member member, Fault fault);
// The one failure the member reports, or null (Temperature never fails).
const char* DocumentedFailure(Member member);
// What a silent line gives each member: its own failure after its full wait,
// and the placeholder for Temperature.
const std::map<Member, std::string>& SilentLineAnswers();
// The fault loses a move's "*": IsMoving can only end at the 35 s deadline.
bool LosesCompletion(Member member, Fault fault);

struct Bound {
  double upperMs;  // the time-outs' longest answer for this cell
  double lowerMs;  // a silent line answers no sooner than this, else 0
};
Bound BoundFor(Member member, Fault fault);

struct Cell {
  Member member = Member::kLink;
  Fault fault = Fault::kSilence;
  bool applies = true;
  bool skipped = false;  // not run; `note` says why
  std::string script;
  bool succeeded = false;
  std::string result;          // "OK", the value read, or the driver's error text
  bool resultAllowed = false;  // success, or the member's documented failure
  double elapsedMs = 0;        // driver clock where it is ours, else the wall's
  double wallMs = 0;
  Bound bound{0, 0};
  bool hungUp = false;          // the device's line was closed during the cell
  bool lostCompletion = false;  // the move's "*" never came
  bool nextWorks = false;       // the member again, fault cleared, same object
  bool worksAfterRelink = false;
  std::string note;
};

// The tolerance a loaded machine gets on top of a cell's bound.
// A cell for the pair, with what is known before it runs: whether the fault
// applies, its script and its bound.
Cell NewCell(Member member, Fault fault);
double ToleranceMs(const Bound& bound);
bool InBound(const Cell& cell);
// Where the line stayed up and the move's end was not lost, the same object
// works at once; otherwise at least after a new link.
bool LeftUsable(const Cell& cell);

// Rows are faults, columns members; each cell "answer, seconds / bound, next".
std::string MatrixMarkdown(const std::vector<Cell>& cells);
// One row per cell, with the script, both clocks and any note.
std::string CellListMarkdown(const std::vector<Cell>& cells);

}  // namespace reliability
