/*
 * Holds the part of discovery that does not depend on the platform: converting addresses,
 * recognising a request, wording the reply and choosing which sockets to open. Start calls
 * OpenSockets, which calls the platform's Open once or twice; Serve later tests each datagram with
 * IsDiscoveryRequest and answers with the text from DiscoveryReply.
 */
#include "alpaca/discovery.h"

#include <string>
#include <string_view>

#include "alpaca/discovery_address.h"

namespace alpaca {

namespace discovery {

int FamilyOf(const std::string& address) {
  // A host name such as "localhost" also gives AF_INET, and MakeAddress then rejects it.
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
}

bool MakeAddress(int family, const std::string& address, uint16_t port, sockaddr_storage* where,
                 socklen_t* length) {
  *where = {};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(*where);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    *length = sizeof a;
    return inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(*where);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  *length = sizeof a;
  return inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) == 1;
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

std::string PeerName(const sockaddr_storage& peer) {
  // Stays "?" for a family that is neither IPv4 nor IPv6, which gives "? port 0".
  char host[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, host, sizeof host);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, host, sizeof host);
  }
  return std::string(host) + " port " + std::to_string(PortOf(peer));
}

}  // namespace discovery
namespace {

constexpr std::string_view kPrefix = "alpacadiscovery";

}  // namespace

bool IsDiscoveryRequest(std::string_view datagram) {
  // The prefix has 15 characters, so a request needs at least 16; the size test comes first to
  // keep the read of index 15 in range. "alpacadiscovery1" passes, "alpacadiscovery0" does not.
  if (datagram.size() < kPrefix.size() + 1 || datagram.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  const char version = datagram[kPrefix.size()];
  return (version >= '1' && version <= '9') || (version >= 'A' && version <= 'Z');
}

std::string DiscoveryReply(uint16_t httpPort) {
  return "{\"AlpacaPort\":" + std::to_string(httpPort) + "}";
}

bool DiscoveryResponder::OpenSockets(const std::string& bindAddress, uint16_t port,
                                     std::string* error) {
  if (!Open(discovery::FamilyOf(bindAddress), bindAddress, port, true, error)) {
    // A required Open leaves the error empty only when the address text does not parse. This
    // relies on the caller passing in an empty string.
    if (error->empty()) *error = "'" + bindAddress + "' is not an IP address";
    return false;
  }
  if (bindAddress == "0.0.0.0") {
    std::string ignored;
    // Uses port_ and not port: when port 0 was asked for, Open has read the system's choice into
    // port_, and both families must answer on the same number. A failure here is only logged, as
    // IPv4 already works.
    if (!Open(AF_INET6, "::", port_, false, &ignored) && log_) {
      log_(LogLevel::kDebug, "no IPv6 discovery on this machine");
    }
  }
  return true;
}

DiscoveryResponder::~DiscoveryResponder() {
  // Joins the thread first, since destroying a joinable std::thread ends the program.
  Stop();
}

}  // namespace alpaca
