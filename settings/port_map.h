// The port map of the settings directory (Linux): a link `<root>/ports/comN`
// per COM port, pointing at the serial device that "//./COMn" opens, the way
// Wine maps COM ports through dosdevices. Windows has no port map: the system
// names its own ports.
#pragma once

#include <string>
#include <vector>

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

#if defined(_WIN32)
// 1..32 for "//./COMn", "\\.\COMn" or "COMn" (any case); 0 for anything else.
int ComPortNumber(std::string name);
#endif
