// Windows names its COM ports itself: there is no port map to keep. A
// focuser's port is its COM setting alone, which these functions read and
// set, so that a front end that chooses serial devices chooses COM ports
// here, named as the driver opens them ("//./COM3").
#include <string>
#include <vector>

#include "settings/file_store.h"
#include "settings/port_map.h"

namespace {

constexpr char kPrefix[] = "//./COM";

std::string PortName(int number) {
  return kPrefix + std::to_string(number);
}

}  // namespace

int ComPortNumber(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name.rfind("//./", 0) == 0) name.erase(0, 4);
  if (name.size() < 4 || name.size() > 5 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
    return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 1 && n <= 32 ? n : 0;
}

std::string PortLinkPath(const std::string&, int number) {
  return PortName(number);
}

bool SetPortLink(const std::string& root, int, const std::string& device, std::string* error) {
  const int number = ComPortNumber(device);
  if (number == 0) {
    *error = "'" + device + "' is not a COM port the driver takes (COM1 to COM32)";
    return false;
  }
  FileSettingsStore store(root);
  DriverSettings settings = store.Load();
  settings.portIndex = number - 1;
  if (!store.Save(settings)) {
    *error = "the COM setting could not be saved";
    return false;
  }
  return true;
}

bool RemovePortLink(const std::string&, int, std::string*) {
  return true;
}

std::vector<PortMapping> ReadPortMap(const std::string& root) {
  if (root.empty()) return {};
  const int number = FileSettingsStore(root).Load().portIndex + 1;
  return {{number, PortName(number)}};
}
