/*
 * Runs the responder on POSIX sockets, with one thread that polls the UDP sockets and the read end
 * of a pipe. Start opens the sockets, then the pipe, then sets the reply and launches Serve; Stop
 * writes to the pipe, joins and closes everything. The thread shares sockets_, wake_ and reply_
 * without a lock, which holds because they are set before it starts and changed only after it is
 * joined.
 */
#include "alpaca/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "alpaca/discovery_address.h"

namespace alpaca {
namespace {

// Joins the IPv6 discovery group on every interface that takes it.
void JoinGroup(int s) {
  ipv6_mreq request{};
  inet_pton(AF_INET6, discovery::kGroup, &request.ipv6mr_multiaddr);
  // Membership is per interface, hence one join for each. The array ends at an entry with index 0,
  // and an interface that refuses the join does not stop the others.
  if (struct if_nameindex* names = if_nameindex()) {
    for (struct if_nameindex* i = names; i->if_index != 0; ++i) {
      request.ipv6mr_interface = i->if_index;
      setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
    }
    if_freenameindex(names);
  }
}

}  // namespace

bool DiscoveryResponder::Open(int family, const std::string& address, uint16_t port, bool required,
                              std::string* error) {
  sockaddr_storage where;
  socklen_t length;
  // Returns without a text, which OpenSockets turns into its "not an IP address" message.
  if (!discovery::MakeAddress(family, address, port, &where, &length)) return false;
  // Non-blocking matters to Serve, which reads until recvfrom fails; a blocking socket would hold
  // it there, away from the wake pipe.
  const int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    if (required) *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  // The sharing options must be set before bind to have an effect on it.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (family == AF_INET) setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Beside an IPv4 socket on the same port, the IPv6 one takes IPv6 only.
  const int v6only = address == "::" && !required ? 1 : 0;
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  if (bind(s, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    // The text is built before close, which may change errno.
    if (required) {
      *error = "cannot listen for discovery on UDP " + address + " port " + std::to_string(port) +
               ": " + std::strerror(errno);
    }
    close(s);
    return false;
  }
  if (family == AF_INET6 && address == "::") JoinGroup(s);
  if (port_ == 0) {
    // MakeAddress left the length of one family's structure here; getsockname needs the room
    // available.
    length = sizeof where;
    getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = discovery::PortOf(where);
  }
  sockets_.push_back(s);
  return true;
}

bool DiscoveryResponder::Start(const std::string& bindAddress, uint16_t port, uint16_t httpPort,
                               std::string* error) {
  if (!OpenSockets(bindAddress, port, error)) {
    // Stop copes with a partial start: it closes the sockets opened so far and skips the thread
    // and any pipe end still at -1.
    Stop();
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot start discovery: ") + std::strerror(errno);
    Stop();
    return false;
  }
  reply_ = DiscoveryReply(httpPort);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DiscoveryResponder::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    // Joined before any descriptor is closed, or the thread could poll a number already reused for
    // something else. For the same reason Stop must not be called from log_ on the serving thread,
    // which would be joining itself.
    thread_.join();
  }
  for (int s : sockets_) close(s);
  sockets_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void DiscoveryResponder::Serve() {
  std::vector<pollfd> fds;
  for (int s : sockets_) fds.push_back({s, POLLIN, 0});
  // The pipe goes last, where back() finds it and the loop below leaves it out: with two sockets,
  // indices 0 and 1 are read and 2 is the pipe.
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the sockets, so a stop does not wait for waiting requests to be answered.
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Drain whatever has arrived; the socket does not block.
      for (;;) {
        // A longer datagram is cut to 128 bytes, which is enough because only the first 16 are
        // examined.
        char datagram[128];
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t n = recvfrom(fds[i].fd, datagram, sizeof datagram, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
        // Usually means the queue is empty; any other read error also goes back to poll. An empty
        // datagram gives 0 and is turned down by the size test.
        if (n < 0) break;
        if (!IsDiscoveryRequest(std::string_view(datagram, static_cast<size_t>(n)))) continue;
        if (log_) log_(LogLevel::kDebug, "discovery request from " + discovery::PeerName(peer));
        // Sent from the socket that received the request, so the answer comes from the port the
        // client asked. A failed send is logged and the loop goes on.
        if (sendto(fds[i].fd, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                   peerLength) < 0 &&
            log_) {
          log_(LogLevel::kWarning, "cannot answer discovery from " + discovery::PeerName(peer) +
                                       ": " + std::strerror(errno));
        }
      }
    }
  }
}

}  // namespace alpaca
