#include "alpaca/discovery.h"

#include <string>
#include <string_view>

namespace alpaca {
namespace {

constexpr std::string_view kPrefix = "alpacadiscovery";

}  // namespace

bool IsDiscoveryRequest(std::string_view datagram) {
  if (datagram.size() < kPrefix.size() + 1 || datagram.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  const char version = datagram[kPrefix.size()];
  return (version >= '1' && version <= '9') || (version >= 'A' && version <= 'Z');
}

std::string DiscoveryReply(uint16_t httpPort) {
  return "{\"AlpacaPort\":" + std::to_string(httpPort) + "}";
}

DiscoveryResponder::~DiscoveryResponder() {
  Stop();
}

}  // namespace alpaca
