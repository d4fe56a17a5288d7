// The fault matrix, asserted: every cell answers within the bound the line's
// time-outs give (with room for a loaded machine), answers only what its
// member documents, and leaves the object working, at once or, where the
// device hung up or a move's end was lost, after a new link. The 35 s of a
// lost completion byte pass on the driver clock, not the wall's.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/fault_matrix.h"

namespace reliability {
namespace {

const std::vector<Cell>& Matrix() {
  static const std::vector<Cell> cells = [] {
    MatrixOptions options;
    options.parallel = 8;
    return RunFaultMatrix(options);
  }();
  return cells;
}

std::string Name(const Cell& c) {
  return std::string(MemberName(c.member)) + " / " + FaultName(c.fault) + " (" + c.script + ")";
}

TEST(FaultMatrix, EveryCellRan) {
  const auto& cells = Matrix();
  ASSERT_EQ(AllMembers().size() * AllFaults().size(), cells.size());
  int applicable = 0;
  for (const Cell& c : cells) {
    if (!c.applies) continue;
    ++applicable;
    EXPECT_FALSE(c.result.empty()) << Name(c) << ": " << c.note;
  }
  EXPECT_EQ(50, applicable) << "7 members x 7 faults, and never-complete on IsMoving";
  std::printf("%s", MatrixMarkdown(cells).c_str());
}

TEST(FaultMatrix, EveryCellEndsWithinItsBound) {
  for (const Cell& c : Matrix()) {
    if (!c.applies) continue;
    EXPECT_TRUE(InBound(c)) << Name(c) << ": " << c.elapsedMs << " ms against " << c.bound.lowerMs
                            << ".." << c.bound.upperMs << " ms";
  }
}

TEST(FaultMatrix, EveryCellAnswersWhatItsMemberDocuments) {
  for (const Cell& c : Matrix()) {
    if (!c.applies) continue;
    EXPECT_TRUE(c.resultAllowed) << Name(c) << ": " << c.result;
  }
}

TEST(FaultMatrix, EveryCellLeavesTheObjectWorking) {
  for (const Cell& c : Matrix()) {
    if (!c.applies) continue;
    EXPECT_TRUE(LeftUsable(c)) << Name(c) << (c.nextWorks ? "" : ": the next call failed");
  }
}

// What a silent line gives each member: its own failure after its full wait;
// and a hang-up really closed the line.
TEST(FaultMatrix, SilenceGivesEachMembersOwnAnswer) {
  const std::map<Member, std::string>& expected = SilentLineAnswers();
  for (const Cell& c : Matrix()) {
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
