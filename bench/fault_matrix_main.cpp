// Prints the fault matrix as Markdown: every simulator fault against every
// member that talks to the focuser, with each answer, its time against the
// bound, and whether the object worked afterwards. Exit status 1 when a cell
// broke its bound or left the object unusable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/fault_matrix.h"

int main(int argc, char** argv) {
  reliability::MatrixOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real-deadline") == 0) {
      options.realDeadline = true;
    } else if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
      options.parallel = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fault_matrix [--real-deadline] [--parallel N]\n"
                   "  --real-deadline  wait the full 35 s for each lost completion byte\n"
                   "                   (otherwise the driver clock is pushed to the deadline)\n");
      return 2;
    }
  }
  const auto cells = reliability::RunFaultMatrix(options);
  std::printf("%s\n%s", reliability::MatrixMarkdown(cells).c_str(),
              reliability::CellListMarkdown(cells).c_str());
  int bad = 0;
  for (const auto& c : cells) {
    if (c.applies && (!reliability::InBound(c) || !reliability::LeftUsable(c) || !c.resultAllowed))
      ++bad;
  }
  if (bad) std::fprintf(stderr, "fault_matrix: %d cell(s) failed\n", bad);
  return bad ? 1 : 0;
}
