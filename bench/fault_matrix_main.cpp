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
  std::printf("%s\n", reliability::MatrixMarkdown(cells).c_str());
  int bad = 0;
  std::printf(
      "| member | fault | script | answer | driver ms | wall ms | bound ms | next | note |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : cells) {
    if (!c.applies) continue;
    const double tolerance = c.boundMs * 0.25 + 250;
    const bool inBound = c.elapsedMs <= c.boundMs + tolerance && c.elapsedMs >= c.lowerMs * 0.95;
    const bool usable = c.nextWorks || c.worksAfterRelink;
    if (!inBound || !usable || !c.resultAllowed) ++bad;
    std::printf("| %s | %s | `%s` | %s | %.0f | %.0f | %.0f | %s | %s%s |\n",
                reliability::MemberName(c.member), reliability::FaultName(c.fault),
                c.script.c_str(), c.result.c_str(), c.elapsedMs, c.wallMs, c.boundMs,
                c.nextWorks ? "yes" : (c.worksAfterRelink ? "after relink" : "NO"), c.note.c_str(),
                inBound ? "" : " OUT OF BOUND");
  }
  if (bad) std::fprintf(stderr, "fault_matrix: %d cell(s) failed\n", bad);
  return bad ? 1 : 0;
}
