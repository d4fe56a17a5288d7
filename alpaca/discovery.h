// Alpaca discovery: answers "alpacadiscovery1" datagrams on a UDP port with
// {"AlpacaPort":N}, from one thread that sleeps in poll() between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "alpaca/log.h"

namespace alpaca {

inline constexpr uint16_t kDiscoveryPort = 32227;

// Whether a datagram is a discovery request: "alpacadiscovery" followed by a
// version character (1-9, A-Z); the reserved bytes after it are not looked at.
bool IsDiscoveryRequest(std::string_view datagram);
// The reply for an HTTP API on `httpPort`: compact JSON, no white space.
std::string DiscoveryReply(uint16_t httpPort);

class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(LogFn log = nullptr) : log_(std::move(log)) {}
  ~DiscoveryResponder();  // as Stop
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds UDP `bindAddress:port` (IPv4; shared with other Alpaca servers
  // through SO_REUSEADDR/SO_REUSEPORT) and starts answering. Port 0 binds a
  // port of the system's choosing (see Port()). False with `error` set when
  // the address is bad or the bind fails.
  bool Start(const std::string& bindAddress, uint16_t port, uint16_t httpPort, std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  void Serve();

  LogFn log_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string reply_;
  std::thread thread_;
};

}  // namespace alpaca
