// focuser-alpaca: the focuser as an ASCOM Alpaca device on the network.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "alpaca/device_fleet.h"
#include "alpaca/discovery.h"
#include "alpaca/focuser_api.h"
#include "alpaca/log.h"
#include "alpaca/server.h"
#include "alpaca/unique_id.h"
#include "device/focuser_device.h"
#include "settings/file_store.h"
#include "settings/focuser_sets.h"

namespace {

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "focuser-alpaca: the focusers of this machine as ASCOM Alpaca devices (focuser 0, "
      "1, ...) on the network.\nAlpaca has no authentication: anyone who can reach the "
      "port can move the focusers; use --bind 127.0.0.1 to serve this machine only."};
  std::string settingsDir;
  int httpPort = 11111;
  std::string bind = "0.0.0.0";
  int discoveryPort = alpaca::kDiscoveryPort;
  std::string portDevice;
  std::string logLevel = "info";
  app.add_option("--settings", settingsDir,
                 "settings directory (default $XDG_CONFIG_HOME/halvorin or ~/.config/halvorin); "
                 "it also holds the port map DIR/ports/comN and the UniqueID of focuser 0, and "
                 "each further focuser's settings in DIR/focusers/N");
  app.add_option("--http-port", httpPort, "HTTP port of the Alpaca API; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--bind", bind, "address to serve on (IPv4 or IPv6)")->capture_default_str();
  app.add_option("--discovery-port", discoveryPort, "UDP port for Alpaca discovery; 0 is off")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--port", portDevice,
                 "map focuser 0's configured COM port to DEVICE (writes the link "
                 "DIR/ports/comN, which stays for later runs)")
      ->type_name("DEVICE");
  std::vector<std::string> focuserMaps;
  app.add_option("--focuser", focuserMaps,
                 "serve the focuser named NAME, adding it when there is none, and map its COM "
                 "port to DEVICE (repeatable; the mapping stays for later runs). A DEVICE "
                 "that is missing now is reported and the focuser served all the same")
      ->type_name("NAME[=DEVICE]")
      ->allow_extra_args(false);
  std::vector<std::string> allowHosts;
  app.add_option("--allow-host", allowHosts,
                 "a host name clients may use for this machine besides its own names and "
                 "addresses (repeatable); requests naming any other host are refused")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--log-level", logLevel, "debug, info, warning or error")
      ->check([](const std::string& v) {
        return alpaca::ParseLogLevel(v) ? std::string() : "not a log level: " + v;
      })
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, never by a handler on a random thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  alpaca::StderrLog log(*alpaca::ParseLogLevel(logLevel));
  const std::string root = settingsDir.empty() ? DefaultSettingsDirectory() : settingsDir;
  if (root.empty()) {
    std::cerr << "focuser-alpaca: no settings directory (set HOME or use --settings DIR)\n";
    return 1;
  }
  std::string error;
  alpaca::ServerOptions options;
  options.info.location = HostName();
  options.hostName = options.info.location;
  options.allowHosts = allowHosts;
  options.bind = bind;
  options.httpPort = static_cast<uint16_t>(httpPort);
  if (discoveryPort != 0) options.discoveryPort = static_cast<uint16_t>(discoveryPort);

  alpaca::DeviceFleet::Options fleetOptions;
  fleetOptions.top = root;
  fleetOptions.log = log.Fn();
  alpaca::DeviceFleet fleet(fleetOptions);
  if (!fleet.Load(&error)) {
    std::cerr << "focuser-alpaca: " << error << "\n";
    return 1;
  }
  if (!portDevice.empty()) {
    const device::Result r = fleet.SetSerialDevice(0, Absolute(portDevice));
    if (!r.ok()) {
      std::cerr << "focuser-alpaca: cannot map the COM port to " << portDevice << ": " << r.message
                << "\n";
      return 1;
    }
  }
  for (const std::string& map : focuserMaps) {
    const size_t equals = map.find('=');
    const std::string name = map.substr(0, equals);
    const alpaca::FleetChange found = fleet.FindOrAdd(name);
    if (!found.ok) {
      std::cerr << "focuser-alpaca: --focuser " << map << ": " << found.error << "\n";
      return 1;
    }
    if (equals == std::string::npos) continue;
    const std::string device = map.substr(equals + 1);
    const device::Result r = fleet.SetSerialDevice(found.number, Absolute(device));
    if (!r.ok()) {
      // One adapter out must not keep the other focusers from serving.
      log.Write(alpaca::LogLevel::kWarning, "focuser " + std::to_string(found.number) + " (" +
                                                name + "): COM port not mapped to " + device +
                                                ": " + r.message);
    }
  }
  options.info.uniqueId = fleet.Find(0)->UniqueId();
  alpaca::AlpacaServer server(fleet, options, log.Fn());
  if (!server.Start(&error)) {
    std::cerr << "focuser-alpaca: " << error << "\n";
    return 1;
  }
  std::printf("focuser-alpaca: listening on %s port %u; discovery %s\n", bind.c_str(),
              static_cast<unsigned>(server.HttpPort()),
              server.DiscoveryPort() == 0
                  ? "off"
                  : ("on UDP port " + std::to_string(server.DiscoveryPort())).c_str());
  std::fflush(stdout);

  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) != 0) {
  }
  log.Write(alpaca::LogLevel::kInfo, std::string("stopping on ") + strsignal(signalNumber));
  server.Stop();
  return 0;
}
