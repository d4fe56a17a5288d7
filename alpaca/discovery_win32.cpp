// Alpaca discovery on Windows: Winsock's UDP sockets, one thread waiting in
// WSAPoll on them and on a loopback socket that Stop wakes it through.
//
// The responder keeps its sockets in the ints of its header: a socket is a
// kernel handle, and handle values fit 32 bits on 64-bit Windows too (they are
// shared with 32-bit processes).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "alpaca/discovery.h"
#include "alpaca/discovery_address.h"

namespace alpaca {
namespace {

SOCKET AsSocket(int s) {
  return static_cast<SOCKET>(static_cast<unsigned int>(s));
}

int AsInt(SOCKET s) {
  return static_cast<int>(static_cast<unsigned int>(s));
}

std::string ErrorText(int code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  // Compare codes, not texts: the code is what stays the same everywhere.
  return (out.empty() ? std::string("error") : out) + " (" + std::to_string(code) + ")";
}

// Joins the IPv6 discovery group on every interface that takes it.
void JoinGroup(SOCKET s) {
  ipv6_mreq request{};
  inet_pton(AF_INET6, discovery::kGroup, &request.ipv6mr_multiaddr);
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_INET6, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST, nullptr, list,
                           &size) != NO_ERROR) {
    return;
  }
  for (IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
    if (a->Ipv6IfIndex == 0) continue;
    request.ipv6mr_interface = a->Ipv6IfIndex;
    setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, reinterpret_cast<const char*>(&request),
               sizeof request);
  }
}

void SetFlag(SOCKET s, int level, int name, int value) {
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

bool DiscoveryResponder::Open(int family, const std::string& address, uint16_t port, bool required,
                              std::string* error) {
  sockaddr_storage where;
  socklen_t length;
  if (!discovery::MakeAddress(family, address, port, &where, &length)) return false;
  const SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    if (required) *error = "cannot open a UDP socket: " + ErrorText(WSAGetLastError());
    return false;
  }
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  // Shared with the other Alpaca servers of the machine, as discovery is.
  SetFlag(s, SOL_SOCKET, SO_REUSEADDR, 1);
  if (family == AF_INET) SetFlag(s, SOL_SOCKET, SO_BROADCAST, 1);
  // Beside an IPv4 socket on the same port, the IPv6 one takes IPv6 only.
  if (family == AF_INET6) SetFlag(s, IPPROTO_IPV6, IPV6_V6ONLY, address == "::" && !required);
  if (bind(s, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    if (required) {
      *error = "cannot listen for discovery on UDP " + address + " port " + std::to_string(port) +
               ": " + ErrorText(WSAGetLastError());
    }
    closesocket(s);
    return false;
  }
  if (family == AF_INET6 && address == "::") JoinGroup(s);
  if (port_ == 0) {
    length = sizeof where;
    getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = discovery::PortOf(where);
  }
  sockets_.push_back(AsInt(s));
  return true;
}

bool DiscoveryResponder::Start(const std::string& bindAddress, uint16_t port, uint16_t httpPort,
                               std::string* error) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *error = "cannot start discovery: Winsock is not available";
    return false;
  }
  // Stop's cleanup is this start's.
  wake_[1] = 1;
  if (!OpenSockets(bindAddress, port, error)) {
    Stop();
    return false;
  }
  // The waker: a loopback socket that Stop sends one datagram to.
  const SOCKET wake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (wake == INVALID_SOCKET || bind(wake, reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0) {
    *error = "cannot start discovery: " + ErrorText(WSAGetLastError());
    if (wake != INVALID_SOCKET) closesocket(wake);
    Stop();
    return false;
  }
  wake_[0] = AsInt(wake);
  reply_ = DiscoveryReply(httpPort);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DiscoveryResponder::Stop() {
  if (thread_.joinable()) {
    const SOCKET wake = AsSocket(wake_[0]);
    sockaddr_in self{};
    int length = sizeof self;
    getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length);
    const char byte = 0;
    // Until the thread has seen it: a datagram on loopback is not lost, but
    // the send may fail for want of buffers.
    for (int attempt = 0; attempt < 500 && sendto(wake, &byte, 1, 0,
                                                  reinterpret_cast<sockaddr*>(&self), length) != 1;
         ++attempt) {
      Sleep(10);
    }
    thread_.join();
  }
  for (int s : sockets_) closesocket(AsSocket(s));
  sockets_.clear();
  if (wake_[0] != -1) closesocket(AsSocket(wake_[0]));
  wake_[0] = -1;
  if (wake_[1] != -1) WSACleanup();
  wake_[1] = -1;
}

void DiscoveryResponder::Serve() {
  std::vector<WSAPOLLFD> fds;
  for (int s : sockets_) fds.push_back({AsSocket(s), POLLRDNORM, 0});
  fds.push_back({AsSocket(wake_[0]), POLLRDNORM, 0});
  for (;;) {
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) == SOCKET_ERROR) break;
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Drain whatever has arrived; the socket does not block.
      for (;;) {
        char datagram[128];
        sockaddr_storage peer{};
        int peerLength = sizeof peer;
        const int n = recvfrom(fds[i].fd, datagram, sizeof datagram, 0,
                               reinterpret_cast<sockaddr*>(&peer), &peerLength);
        // A datagram larger than the buffer is no request, but not the end.
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) continue;
        // WSAECONNRESET: an earlier answer's port was closed; go on.
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) continue;
        if (n < 0) break;
        if (!IsDiscoveryRequest(std::string_view(datagram, static_cast<size_t>(n)))) continue;
        if (log_) log_(LogLevel::kDebug, "discovery request from " + discovery::PeerName(peer));
        if (sendto(fds[i].fd, reply_.data(), static_cast<int>(reply_.size()), 0,
                   reinterpret_cast<sockaddr*>(&peer), peerLength) == SOCKET_ERROR &&
            log_) {
          log_(LogLevel::kWarning, "cannot answer discovery from " + discovery::PeerName(peer) +
                                       ": " + ErrorText(WSAGetLastError()));
        }
      }
    }
  }
}

}  // namespace alpaca
