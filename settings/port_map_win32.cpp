// Windows names its COM ports itself: there is no port map to keep, and a
// focuser's port is its COM setting alone.
#include <string>
#include <vector>

#include "settings/port_map.h"

std::string PortLinkPath(const std::string&, int) {
  return "";
}

bool SetPortLink(const std::string&, int, const std::string&, std::string* error) {
  *error = "Windows names its COM ports itself; choose the focuser's COM port in its settings";
  return false;
}

bool RemovePortLink(const std::string&, int, std::string*) {
  return true;
}

std::vector<PortMapping> ReadPortMap(const std::string&) {
  return {};
}
