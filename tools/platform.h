// What the focuser tool needs of the operating system: Ctrl-C, terminals and
// whether a path exists. The port map itself is the settings directory's
// (settings/port_map.h).
#pragma once

#include <string>
#include <vector>

#include "settings/port_map.h"

namespace cli {

// From now on SIGINT only sets a flag (system calls are interrupted, not
// restarted); a second SIGINT ends the process at once. SIGPIPE is ignored.
void InstallInterruptHandler();
bool Interrupted();

// Sleeps `ms` milliseconds, or less when a signal arrives.
void SleepInterruptibly(long long ms);

bool StdoutIsTerminal();

bool PathExists(const std::string& path);

}  // namespace cli
