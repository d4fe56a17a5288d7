/*
 * Turns the command line into RunOptions and carries one run from the settings to the shutdown.
 * ParseRunOptions only fills the options. RunServer finds the settings root, loads the fleet,
 * applies the port mappings, then starts an AlpacaServer over that fleet and blocks until the
 * StopSignal is requested. The order matters: the server refers to the fleet and takes its
 * UniqueID from it. A failed step before serving is logged and returns 1, except for a --focuser
 * port that cannot be set.
 */
#include "alpaca/run_server.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "alpaca/device_fleet.h"
#include "alpaca/run_server_platform.h"
#include "alpaca/server.h"

namespace alpaca {

bool ParseRunOptions(int argc, char** argv, RunOptions* options, int* exitCode) {
  CLI::App app{
      "focuser-alpaca: the focusers of this machine as ASCOM Alpaca devices (focuser 0, "
      "1, ...) on the network.\nAlpaca has no authentication: anyone who can reach the "
      "port can move the focusers; use --bind 127.0.0.1 to serve this machine only."};
  // Parsed as int so that the range check sees the number as typed: 70000 is refused, where a
  // uint16_t would have wrapped it to 4464.
  int httpPort = options->httpPort;
  int discoveryPort = options->discoveryPort;
  std::string logLevel = "info";
  app.add_option("--settings", options->settings, kSettingsHelp)->type_name(kSettingsTypeName);
  app.add_option("--http-port", httpPort, "HTTP port of the Alpaca API; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--bind", options->bind, "address to serve on (IPv4 or IPv6)")
      ->capture_default_str();
  app.add_option("--discovery-port", discoveryPort, "UDP port for Alpaca discovery; 0 is off")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  AddPlatformOptions(app, options);
  // Without allow_extra_args(false) a vector option would go on taking the arguments that follow
  // its first value.
  app.add_option("--focuser", options->focusers, kFocuserHelp)
      ->type_name("NAME[=" + std::string(kPortTypeName) + "]")
      ->allow_extra_args(false);
  app.add_option("--allow-host", options->allowHosts,
                 "a host name clients may use for this machine besides its own names and "
                 "addresses (repeatable); requests naming any other host are refused")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--log-level", logLevel, "debug, info, warning or error")
      ->check([](const std::string& v) {
        // For CLI11 an empty string means the value is accepted; any other text is the error
        // shown.
        return ParseLogLevel(v) ? std::string() : "not a log level: " + v;
      })
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    *exitCode = app.exit(e);
    return false;
  }
  options->httpPort = static_cast<uint16_t>(httpPort);
  options->discoveryPort = static_cast<uint16_t>(discoveryPort);
  // A level given by the user has passed the check above, so the optional holds a value here.
  options->logLevel = *ParseLogLevel(logLevel);
  return true;
}

int RunServer(const RunOptions& options, StopSignal& stop) {
  StderrLog stderrLog(options.logLevel);
  // A log given by the caller is used as it is; logLevel is the threshold of the stderr log alone.
  const LogFn log = options.log ? options.log : stderrLog.Fn();
  std::string error;
  const std::string root = SettingsRoot(options.settings, &error);
  if (root.empty()) {
    log(LogLevel::kError, error);
    return 1;
  }
  ServerOptions server;
  server.info.location = MachineName();
  server.hostName = server.info.location;
  server.allowHosts = options.allowHosts;
  server.bind = options.bind;
  server.httpPort = options.httpPort;
  // The two zeros differ: 0 in RunOptions means no discovery, but 0 in ServerOptions means a free
  // port, so "off" is passed on by leaving the optional absent.
  if (options.discoveryPort != 0) server.discoveryPort = options.discoveryPort;

  DeviceFleet::Options fleetOptions;
  fleetOptions.top = root;
  fleetOptions.log = log;
  DeviceFleet fleet(fleetOptions);
  if (!fleet.Load(&error)) {
    log(LogLevel::kError, error);
    return 1;
  }
  if (!options.firstPort.empty()) {
    // Unlike a --focuser port below, a failure here ends the run.
    const device::Result r = MapPort(fleet, 0, options.firstPort);
    if (!r.ok()) {
      log(LogLevel::kError, "cannot map the COM port to " + options.firstPort + ": " + r.message);
      return 1;
    }
  }
  for (const std::string& map : options.focusers) {
    const size_t equals = map.find('=');
    // The first '=' splits: "main=COM3" gives "main" and "COM3". Without one, equals is npos and
    // substr returns the whole text as the name.
    const std::string name = map.substr(0, equals);
    const FleetChange found = fleet.FindOrAdd(name);
    if (!found.ok) {
      log(LogLevel::kError, "--focuser " + map + ": " + found.error);
      return 1;
    }
    if (equals == std::string::npos) continue;
    const std::string port = map.substr(equals + 1);
    const device::Result r = MapPort(fleet, found.number, port);
    if (!r.ok()) {
      // One adapter out must not keep the other focusers from serving.
      log(LogLevel::kWarning, "focuser " + std::to_string(found.number) + " (" + name +
                                  "): " + kPortNotSet + " " + port + ": " + r.message);
    }
  }
  server.info.uniqueId = fleet.Find(0)->UniqueId();
  // Declared after the fleet, so it is destroyed, and its threads stopped, before the fleet it
  // refers to.
  AlpacaServer alpaca(fleet, server, log);
  if (!alpaca.Start(&error)) {
    log(LogLevel::kError, error);
    return 1;
  }
  if (options.announce) {
    std::printf("focuser-alpaca: listening on %s port %u; discovery %s\n", options.bind.c_str(),
                static_cast<unsigned>(alpaca.HttpPort()),
                alpaca.DiscoveryPort() == 0
                    ? "off"
                    : ("on UDP port " + std::to_string(alpaca.DiscoveryPort())).c_str());
    std::fflush(stdout);
  }
  log(LogLevel::kInfo, "serving " + std::to_string(fleet.List().size()) + " focuser(s) on " +
                           options.bind + " port " + std::to_string(alpaca.HttpPort()));
  if (options.serving) options.serving();
  // Returns at once if the stop was requested during the start, since StopSignal keeps the
  // request.
  const std::string why = stop.Wait();
  log(LogLevel::kInfo, why.empty() ? "stopping" : "stopping on " + why);
  // No new requests first, then every focuser unlinked (the fleet's end).
  alpaca.Stop();
  return 0;
}

}  // namespace alpaca
