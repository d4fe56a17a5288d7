// AlpacaServer: the HTTP API, the setup pages and discovery for the focusers
// of one machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/dispatch.h"
#include "alpaca/focuser_api.h"
#include "alpaca/focusers.h"
#include "alpaca/http_server.h"
#include "alpaca/log.h"

namespace alpaca {

struct ServerOptions {
  std::string bind = "0.0.0.0";
  uint16_t httpPort = 11111;              // 0: a free port of the system's choosing
  std::optional<uint16_t> discoveryPort;  // absent: no discovery; 0: a free port
  ServerInfo info;
  // Connections open at once; for a new one beyond it, the connection that has
  // waited longest for its request is closed (http_server.h).
  size_t maxConnections = 128;
  size_t maxBody = 16 * 1024;  // larger request bodies are refused 413
  // The other request limits and deadlines (http_server.h); its
  // maxConnections and maxBody are the two above.
  HttpLimits limits;
  // Host names a request may give besides this machine's own names and
  // addresses; any other is refused 403 (a guard against DNS rebinding).
  std::vector<std::string> allowHosts;
  std::string hostName;  // empty: this machine's (gethostname)
  // The time the setup page measures a reading's age by; null: the system
  // clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

class AlpacaServer {
 public:
  // Serves `focusers`, which outlive the server.
  AlpacaServer(Focusers& focusers, ServerOptions options, LogFn log = nullptr);
  // Serves `focuser` alone, as focuser 0 with the UniqueID of `options.info`.
  AlpacaServer(FocuserApi& focuser, ServerOptions options, LogFn log = nullptr);
  ~AlpacaServer();  // as Stop
  AlpacaServer(const AlpacaServer&) = delete;
  AlpacaServer& operator=(const AlpacaServer&) = delete;

  // Binds the HTTP port and the discovery port, then serves on threads of its
  // own. False, with a message for the user in `error`, when a port cannot be
  // had (in use, a bad address).
  bool Start(std::string* error);
  void Stop();

  uint16_t HttpPort() const;
  uint16_t DiscoveryPort() const;  // 0 when discovery is off

 private:
  struct Impl;
  std::unique_ptr<FixedFocusers> single_;  // the one focuser given alone
  std::unique_ptr<Impl> impl_;
};

}  // namespace alpaca
