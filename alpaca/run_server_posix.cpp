// The server's run on Linux: the settings in a directory, serial devices by
// path (a COM port name stands for a link in the directory's port map).
#include <limits.h>
#include <unistd.h>

#include <string>

#include <CLI/CLI.hpp>

#include "alpaca/run_server_platform.h"
#include "settings/settings.h"

namespace alpaca {

const char kSettingsHelp[] =
    "settings directory (default $XDG_CONFIG_HOME/halvorin or ~/.config/halvorin); it also "
    "holds the port map DIR/ports/comN and the UniqueID of focuser 0, and each further "
    "focuser's settings in DIR/focusers/N";
const char kSettingsTypeName[] = "DIR";
const char kFocuserHelp[] =
    "serve the focuser named NAME, adding it when there is none, and map its COM port to "
    "DEVICE (repeatable; the mapping stays for later runs). A DEVICE that is missing now is "
    "reported and the focuser served all the same";
const char kPortTypeName[] = "DEVICE";
const char kPortNotSet[] = "COM port not mapped to";

namespace {

// A link's relative target would be read from the port map's directory, not
// from where the server was started.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

void AddPlatformOptions(CLI::App& app, RunOptions* options) {
  app.add_option("--port", options->firstPort,
                 "map focuser 0's configured COM port to DEVICE (writes the link "
                 "DIR/ports/comN, which stays for later runs)")
      ->type_name("DEVICE");
}

std::string SettingsRoot(const std::string& given, std::string* error) {
  const std::string root = given.empty() ? DefaultSettingsDirectory() : given;
  if (root.empty()) *error = "no settings directory (set HOME or use --settings DIR)";
  return root;
}

device::Result MapPort(DeviceFleet& fleet, uint32_t number, const std::string& port) {
  return fleet.SetSerialDevice(number, Absolute(port));
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace alpaca
