// The focuser tool: one command per run, every member reached through the
// member table of IFocuser.
#pragma once

#include <iosfwd>

namespace cli {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the driver or the system failed
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

int RunFocuserTool(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace cli
