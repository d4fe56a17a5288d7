// What the focuser tool needs of the operating system: Ctrl-C, terminals and
// the port map (links `<settings>/ports/comN` to devices).
#pragma once

#include <string>
#include <vector>

namespace cli {

// From now on SIGINT only sets a flag (system calls are interrupted, not
// restarted); a second SIGINT ends the process at once. SIGPIPE is ignored.
void InstallInterruptHandler();
bool Interrupted();

// Sleeps `ms` milliseconds, or less when a signal arrives.
void SleepInterruptibly(long long ms);

bool StdoutIsTerminal();

// `<root>/ports/com<number>`.
std::string PortLinkPath(const std::string& root, int number);

// Points `<root>/ports/com<number>` at `device` (made absolute against the
// working directory), replacing any earlier link in one step. On failure
// returns false with the reason in `error`.
bool SetPortLink(const std::string& root, int number, const std::string& device,
                 std::string* error);
// Removes the link; true when none is left.
bool RemovePortLink(const std::string& root, int number, std::string* error);

struct PortMapping {
  int number;          // n of COMn
  std::string target;  // where the link points
};
// The links of `<root>/ports`, by port number.
std::vector<PortMapping> ReadPortMap(const std::string& root);

bool PathExists(const std::string& path);

}  // namespace cli
