// The fault matrix: every way the simulated focuser can misbehave, against
// every member of the driver object that talks to it, each cell on a fresh
// simulator, driver object and settings directory. For each cell: what the
// member answered, how long it took on the driver clock against the bound the
// line's time-outs give, and whether the same object worked afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

enum class Member { kLink, kPosition, kMove, kMoving, kTempCompOn, kTempCompOff, kTemperature };
enum class Fault { kSilence, kWrongByte, kLate, kShort, kSplit, kGarbage, kHangup, kNeverComplete };

const std::vector<Member>& AllMembers();
const std::vector<Fault>& AllFaults();
const char* MemberName(Member member);
const char* FaultName(Fault fault);

struct MatrixOptions {
  // Wait the full 35 s for a lost completion byte. Otherwise the driver clock
  // jumps ahead once the device has stopped, and only the jump is skipped.
  bool realDeadline = false;
  int parallel = 8;  // cells run side by side: they wait, they do not compute
};

struct Cell {
  Member member = Member::kLink;
  Fault fault = Fault::kSilence;
  bool applies = true;  // never-complete only touches a move's completion byte
  std::string script;   // the simulator's fault text, e.g. "late:200@FPOSRO"
  bool succeeded = false;
  std::string result;          // "OK", the value read, or the driver's error text
  bool resultAllowed = false;  // success, or a failure the member documents
  double elapsedMs = 0;        // driver clock, from the call to its answer
  double wallMs = 0;
  double boundMs = 0;           // what the time-outs allow for this cell
  double lowerMs = 0;           // at least this long (silent cells), else 0
  bool hungUp = false;          // the device's line was closed during the cell
  bool lostCompletion = false;  // the move's "*" never came
  bool nextWorks = false;       // the member again, fault cleared, same object
  bool worksAfterRelink = false;
  std::string note;
};

std::vector<Cell> RunFaultMatrix(const MatrixOptions& options);
// One cell, for tests that pick their own.
Cell RunCell(Member member, Fault fault, const MatrixOptions& options);

// Rows are faults, columns members; each cell "result, elapsed / bound, next".
std::string MatrixMarkdown(const std::vector<Cell>& cells);

}  // namespace reliability
