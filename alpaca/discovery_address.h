// What the responders of both platforms share: the addresses they bind and
// answer, and their text for the log.
#pragma once

#include <cstdint>
#include <string>

#include "alpaca/sockets.h"

namespace alpaca::discovery {

inline constexpr char kGroup[] = "ff12::a1:9aca";

// The family a bind address's text asks for: AF_INET6 for an IPv6 literal,
// AF_INET for anything else (the bind then tells whether it is one).
int FamilyOf(const std::string& address);
// `address` (a literal of `family`) and `port` as a socket address; false
// when the text is no such literal.
bool MakeAddress(int family, const std::string& address, uint16_t port, sockaddr_storage* where,
                 socklen_t* length);
uint16_t PortOf(const sockaddr_storage& address);
// "ADDRESS port N".
std::string PeerName(const sockaddr_storage& peer);

}  // namespace alpaca::discovery
