/*
 * Decides whether the host a request names is this machine. Header text, the user's names and the
 * machine's own name all go through HostOfHeader, so Allows can compare them as plain strings. A
 * host that matches no name must be an IP literal: loopback, the address the request came in on,
 * or one of the interfaces. The names are fixed at construction and read without a lock; the
 * interface list is refreshed on a miss, under the mutex.
 */
#include "alpaca/host_check.h"

#include "alpaca/sockets.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace alpaca {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An IP literal's canonical text; empty when `text` is none.
std::string CanonicalAddress(std::string_view text) {
  const std::string s(text.substr(0, text.find('%')));  // no zone index
  in_addr v4{};
  in6_addr v6{};
  char out[INET6_ADDRSTRLEN] = "";
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof out);
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, out, sizeof out);
    } else {
      inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
  }
  return out;
}

// Takes canonical text only: a name such as 127.example would pass the prefix test.
bool IsLoopback(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string HostOfHeader(std::string_view header) {
  std::string_view host = header;
  std::string_view port;
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    bracketed = true;
    if (!port.empty() && port.front() != ':') return {};
  } else {
    // An IPv6 literal needs its brackets: a bare ::1 is cut at its first colon, and what follows
    // fails the digit test below.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return {};
    }
  }
  if (bracketed) {
    const std::string address = CanonicalAddress(host);
    return address.find(':') != std::string::npos || address.find('.') != std::string::npos
               ? address
               : std::string();
  }
  // One dot only: "localhost." becomes localhost, while "localhost.." still ends in a dot and is
  // refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the root, written out
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return {};
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return {};  // an empty label
  }
  const std::string address = CanonicalAddress(host);
  return address.empty() ? Lower(host) : address;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  for (const std::string& text : InterfaceAddressTexts()) {
    const std::string address = CanonicalAddress(text);
    if (!address.empty()) out.push_back(address);
  }
  return out;
}

HostCheck::HostCheck(std::vector<std::string> allowed, std::string hostName, Addresses addresses)
    : addresses_(std::move(addresses)) {
  names_.push_back("localhost");
  const std::string host = HostOfHeader(hostName);
  if (!host.empty()) {
    names_.push_back(host);
    names_.push_back(host + ".local");
  }
  for (const std::string& name : allowed) {
    // An entry may carry a port, which is dropped: Scope.lan:8080 is kept as scope.lan.
    const std::string n = HostOfHeader(name);
    if (!n.empty()) names_.push_back(n);
  }
}

bool HostCheck::Allows(std::string_view header, const std::string& localAddress) {
  const std::string host = HostOfHeader(header);
  if (host.empty()) return false;
  if (std::find(names_.begin(), names_.end(), host) != names_.end()) return true;
  const std::string address = CanonicalAddress(host);
  if (address.empty()) return false;  // a name nobody allowed
  // A localAddress that does not parse becomes empty text and matches nothing, since address is
  // not empty here.
  if (IsLoopback(address) || address == CanonicalAddress(localAddress)) return true;
  return IsInterfaceAddress(address);
}

bool HostCheck::IsInterfaceAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(known_.begin(), known_.end(), address) != known_.end()) return true;
  const auto now = std::chrono::steady_clock::now();
  // A miss within a second of the last read is final, so requests naming unknown addresses do not
  // each cause a read. The flag read_ lets the first miss through, while readAt_ is not yet set.
  if (read_ && now - readAt_ < std::chrono::seconds(1)) return false;
  read_ = true;
  readAt_ = now;
  known_ = addresses_ ? addresses_() : std::vector<std::string>();
  return std::find(known_.begin(), known_.end(), address) != known_.end();
}

}  // namespace alpaca
