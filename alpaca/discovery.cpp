#include "alpaca/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool DiscoveryResponder::Start(const std::string& bindAddress, uint16_t port, uint16_t httpPort,
                               std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    *error = "discovery answers on IPv4 only; '" + bindAddress + "' is not an IPv4 address";
    return false;
  }
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot listen for discovery on UDP " + bindAddress + ":" + std::to_string(port) +
             ": " + std::strerror(errno);
    Stop();
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  reply_ = DiscoveryReply(httpPort);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DiscoveryResponder::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&socket_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DiscoveryResponder::Serve() {
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    // Drain whatever has arrived; the socket does not block.
    for (;;) {
      char datagram[128];
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n = recvfrom(socket_, datagram, sizeof datagram, 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n < 0) break;
      if (!IsDiscoveryRequest(std::string_view(datagram, static_cast<size_t>(n)))) continue;
      char host[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      if (log_) {
        log_(LogLevel::kDebug, std::string("discovery request from ") + host + ":" +
                                   std::to_string(ntohs(peer.sin_port)));
      }
      if (sendto(socket_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 peerLength) < 0 &&
          log_) {
        log_(LogLevel::kWarning,
             std::string("cannot answer discovery from ") + host + ": " + std::strerror(errno));
      }
    }
  }
}

}  // namespace alpaca
