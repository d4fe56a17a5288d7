/*
 * Turns a member and a fault into a test cell, and finished cells into Markdown. One constant row
 * per member holds the numbers that aim its faults, and the script, the bound and the documented
 * failure are all derived from that row. NewCell joins these before a run; whoever runs the cell
 * then fills in its outcome, which the checks and the two table writers only read. Nothing here
 * changes after its first use, so the functions share no mutable state.
 */
#include "bench/fault_matrix_cells.h"

#include <cstdio>
#include <cstdlib>

namespace reliability {
namespace {

// Also added once to each move bound, because the poll that notices the end may have begun just
// before it.
constexpr double kPollMs = 104.0;  // a 1-byte read on a silent line

// How each fault is aimed at a member's exchange.
struct Plan {
  Member member;
  const char* scope;  // the command whose reply the fault hits
  int lateMs;         // late enough to miss the first read, not the second
  // 0 means that no byte arrives at all, which BoundFor treats like silence.
  int shortBytes;
  const char* split;
  const char* wrongByte;
  int hangupAfter;
  // Zero for kMoving, whose bounds BoundFor works out from the move's own times instead.
  double boundMs;        // the member's longest answer on a line that fails
  double silentLowerMs;  // no silent cell answers sooner
  const char* failure;
};

// Bounds: link 10 x (104 ms read + 3 ms write); position and move 3 x 152 ms;
// compensation 10 x (104 ms + 100 ms pause); temperature 20 x 136 ms.
// A 150 ms late acknowledgement of a mode switch lands in every pause after
// its read, which the next attempt's purge drops: it never gets through.
const Plan kPlans[] = {
    {Member::kLink, "FMMODE", 160, 0, "1:300", "?", 0, 1100, 900, "Focuser did not respond"},
    {Member::kPosition, "FPOSRO", 200, 4, "4:250", "Q", 1, 500, 400, "Link fail"},
    {Member::kMove, "FPOSRO", 200, 4, "4:250", "Q", 1, 500, 400, "Link fail"},
    {Member::kMoving, "MOVE", 200, 0, "1:300", "?", 0, 0, 0, "Link fail"},
    {Member::kTempCompOn, "FAMODE", 150, 0, "1:300", "?", 0, 2040, 1800, "Link fail"},
    {Member::kTempCompOff, "FMMODE", 150, 0, "1:300", "?", 0, 2040, 1800, "Link fail"},
    {Member::kTemperature, "FTMPRO", 200, 5, "4:250", "Q", 1, 2730, 2400, nullptr},
};

// Returns a reference into the constant table, so it stays valid for the whole run.
const Plan& PlanFor(Member member) {
  for (const Plan& p : kPlans)
    if (p.member == member) return p;
  // A member without a row has no plan to return, so a new Member must get a row above before it
  // is used.
  std::abort();
}

// The format must take exactly one double. Text beyond 63 characters is cut, still terminated.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Skipped is tested first, since such a cell may still have both flags at their false defaults and
// would read as "NO".
const char* NextText(const Cell& c) {
  if (c.skipped) return "not run";
  return c.nextWorks ? "yes" : (c.worksAfterRelink ? "after relink" : "NO");
}

}  // namespace

// This order is the column order of the matrix: heading and body both walk this list, which keeps
// them aligned.
const std::vector<Member>& AllMembers() {
  static const std::vector<Member> members = {
      Member::kLink,       Member::kPosition,    Member::kMove,       Member::kMoving,
      Member::kTempCompOn, Member::kTempCompOff, Member::kTemperature};
  return members;
}

const std::vector<Fault>& AllFaults() {
  static const std::vector<Fault> faults = {Fault::kSilence, Fault::kWrongByte,    Fault::kLate,
                                            Fault::kShort,   Fault::kSplit,        Fault::kGarbage,
                                            Fault::kHangup,  Fault::kNeverComplete};
  return faults;
}

const char* MemberName(Member member) {
  switch (member) {
    case Member::kLink:
      return "Link = true";
    case Member::kPosition:
      return "Position";
    case Member::kMove:
      return "Move";
    case Member::kMoving:
      return "IsMoving until the end";
    case Member::kTempCompOn:
      return "TempComp = true";
    case Member::kTempCompOff:
      return "TempComp = false";
    case Member::kTemperature:
      return "Temperature";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // about an enumerator that has no case.
  return "?";
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kSilence:
      return "silence";
    case Fault::kWrongByte:
      return "wrong byte";
    case Fault::kLate:
      return "late";
    case Fault::kShort:
      return "short";
    case Fault::kSplit:
      return "split";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kHangup:
      return "hang-up";
    case Fault::kNeverComplete:
      return "never complete";
  }
  return "?";
}

// Of the 7 x 8 pairs this rules out six, leaving 50 cells to run.
bool Applies(Member member, Fault fault) {
  return fault != Fault::kNeverComplete || member == Member::kMoving;
}

std::string ScriptFor(Member member, Fault fault) {
  const Plan& p = PlanFor(member);
  const std::string at = std::string("@") + p.scope;
  switch (fault) {
    case Fault::kSilence:
      return "silence" + at;
    case Fault::kWrongByte:
      return std::string("wrong-byte:") + p.wrongByte + at;
    case Fault::kLate:
      return "late:" + std::to_string(p.lateMs) + at;
    case Fault::kShort:
      return "short:" + std::to_string(p.shortBytes) + at;
    case Fault::kSplit:
      return std::string("split:") + p.split + at;
    case Fault::kGarbage:
      return "garbage" + at;
    case Fault::kHangup:
      return "hangup-after:" + std::to_string(p.hangupAfter) + at;
    case Fault::kNeverComplete:
      // The command is written out here, so the text would aim at the move whatever the member;
      // NewCell asks Applies first to keep such pairs out.
      return "never-complete@MOVE";
  }
  return "none";
}

const char* DocumentedFailure(Member member) {
  return PlanFor(member).failure;
}

const std::map<Member, std::string>& SilentLineAnswers() {
  static const std::map<Member, std::string> answers = {
      {Member::kLink, "Focuser did not respond"},
      {Member::kPosition, "Link fail"},
      {Member::kMove, "Link fail"},
      {Member::kMoving, "Link fail"},
      {Member::kTempCompOn, "Link fail"},
      {Member::kTempCompOff, "Link fail"},
      {Member::kTemperature, "100.00 (no reading)"}};
  return answers;
}

// Late and split are the exceptions for a move: its end is still expected to arrive, so BoundFor
// counts from the move's length and not from the deadline.
bool LosesCompletion(Member member, Fault fault) {
  return member == Member::kMoving && fault != Fault::kLate && fault != Fault::kSplit;
}

// A move that loses its end must answer between 35000 and 35104 ms; a late one within 100 + 200 +
// 104 = 404 ms, with no lower limit.
Bound BoundFor(Member member, Fault fault) {
  const Plan& p = PlanFor(member);
  if (member == Member::kMoving) {
    if (LosesCompletion(member, fault)) return {kMoveDeadlineMs + kPollMs, kMoveDeadlineMs};
    return {kMoveMs + p.lateMs + kPollMs, 0};
  }
  // For example, Link with a short reply of 0 bytes gets 900 to 1100 ms, while Position with 4
  // bytes gets 0 to 500 ms.
  const bool silent = fault == Fault::kSilence || (fault == Fault::kShort && p.shortBytes == 0);
  return {p.boundMs, silent ? p.silentLowerMs : 0};
}

Cell NewCell(Member member, Fault fault) {
  Cell cell;
  cell.member = member;
  cell.fault = fault;
  cell.applies = Applies(member, fault);
  // Script and bound stay empty for such a pair, so callers must check `applies` before judging
  // the cell.
  if (!cell.applies) return cell;
  cell.script = ScriptFor(member, fault);
  cell.bound = BoundFor(member, fault);
  return cell;
}

// A 500 ms bound gets 125 + 250 = 375 ms extra, so Position may take up to 875 ms.
double ToleranceMs(const Bound& bound) {
  return bound.upperMs * 0.25 + 250;
}

// The lower limit catches a member that gives up before its full wait. It has 5 % slack: 900 ms
// becomes 855 ms.
bool InBound(const Cell& c) {
  return c.elapsedMs <= c.bound.upperMs + ToleranceMs(c.bound) &&
         c.elapsedMs >= c.bound.lowerMs * 0.95;
}

bool LeftUsable(const Cell& c) {
  if (c.hungUp || c.lostCompletion) return c.nextWorks || c.worksAfterRelink;
  return c.nextWorks;
}

std::string MatrixMarkdown(const std::vector<Cell>& cells) {
  std::string out = "| fault |";
  std::string rule = "|---|";
  for (Member m : AllMembers()) {
    out += std::string(" ") + MemberName(m) + " |";
    rule += "---|";
  }
  out += "\n" + rule + "\n";
  for (Fault fault : AllFaults()) {
    out += std::string("| ") + FaultName(fault) + " |";
    for (Member member : AllMembers()) {
      const Cell* cell = nullptr;
      for (const Cell& c : cells)
        if (c.member == member && c.fault == fault) cell = &c;
      // A pair missing from the list gets the same dash as one that does not apply.
      if (cell == nullptr || !cell->applies) {
        out += " — |";
        continue;
      }
      if (cell->skipped) {
        out += " not run |";
        continue;
      }
      std::string text = cell->result.empty() ? cell->note : cell->result;
      // An answer after 456 ms against a 500 ms bound reads ", 0.46 / 0.50 s, next: yes".
      text += Format(", %.2f", cell->elapsedMs / 1000.0) +
              Format(" / %.2f s", cell->bound.upperMs / 1000.0) + ", next: " + NextText(*cell);
      out += " " + text + " |";
    }
    out += "\n";
  }
  return out;
}

std::string CellListMarkdown(const std::vector<Cell>& cells) {
  std::string out =
      "| member | fault | script | answer | elapsed ms | wall ms | bound ms | next | note |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  for (const Cell& c : cells) {
    if (!c.applies) continue;
    // A skipped cell keeps its row, but is not marked out of bound because it has no measured time
    // to judge.
    out += std::string("| ") + MemberName(c.member) + " | " + FaultName(c.fault) + " | `" +
           c.script + "` | " + c.result + " | " + Format("%.0f", c.elapsedMs) + " | " +
           Format("%.0f", c.wallMs) + " | " + Format("%.0f", c.bound.upperMs) + " | " +
           NextText(c) + " | " + c.note + (c.skipped || InBound(c) ? "" : " OUT OF BOUND") + " |\n";
  }
  return out;
}

}  // namespace reliability
