// The fault matrix run natively: each cell on a fresh simulator, driver
// object (over the POSIX channel) and settings directory, cells side by side.
// The cells themselves are in bench/fault_matrix_cells.h.
#pragma once

#include <vector>

#include "bench/fault_matrix_cells.h"

namespace reliability {

struct MatrixOptions {
  // Wait the full 35 s for a lost completion byte. Otherwise the driver clock
  // jumps to the move's deadline once the device has stood still a second:
  // the wait is skipped, the deadline's logic still runs.
  bool realDeadline = false;
  int parallel = 8;  // cells wait, they do not compute
};

std::vector<Cell> RunFaultMatrix(const MatrixOptions& options);
Cell RunCell(Member member, Fault fault, const MatrixOptions& options);

}  // namespace reliability
