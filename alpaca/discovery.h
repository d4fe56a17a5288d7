// Alpaca discovery: answers "alpacadiscovery1" datagrams on a UDP port with
// {"AlpacaPort":N}, from one thread that sleeps in poll() between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

  // Binds UDP `bindAddress:port` (shared with other Alpaca servers through
  // SO_REUSEADDR/SO_REUSEPORT) and starts answering. An IPv6 address works
  // too; "::" also joins the IPv6 discovery group ff12::a1:9aca on every
  // interface, and so does "0.0.0.0" when the machine has IPv6 (best effort).
  // Port 0 binds a port of the system's choosing (see Port()). False with
  // `error` set when the address is bad or the bind fails.
  bool Start(const std::string& bindAddress, uint16_t port, uint16_t httpPort, std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  void Serve();

  LogFn log_;
  // One socket (platform); a bind address's, and for "0.0.0.0" IPv6's too
  // where there is any (shared).
  bool Open(int family, const std::string& address, uint16_t port, bool required,
            std::string* error);
  bool OpenSockets(const std::string& bindAddress, uint16_t port, std::string* error);

  std::vector<int> sockets_;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string reply_;
  std::thread thread_;
};

}  // namespace alpaca
