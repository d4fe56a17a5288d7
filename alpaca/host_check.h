// Which Host a request may name: a guard against DNS rebinding, where a web
// page in the observer's own browser gets a name of its site to resolve to
// this machine and then talks to the server as if it were that site. Such a
// request still carries the site's name in its Host header; a client that
// really means this machine names it by an address of its own, localhost,
// its host name (also with .local) or a name the user allowed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alpaca {

// The host of a Host header in a form to compare: lower case, without the
// port, the brackets of an IPv6 literal or a trailing dot; an IP literal in
// its canonical text (an IPv4-mapped IPv6 address as IPv4). Empty when it is
// not a host name or literal with an optional numeric port.
std::string HostOfHeader(std::string_view header);

// The addresses of this machine's interfaces, canonical as above.
std::vector<std::string> InterfaceAddresses();
// The same as the platform reads them, in their own text forms
// (host_check_posix.cpp, host_check_win32.cpp).
std::vector<std::string> InterfaceAddressTexts();

class HostCheck {
 public:
  using Addresses = std::function<std::vector<std::string>()>;
  // `allowed`: names the user added; `hostName`: this machine's. The
  // interface addresses are read again (at most once a second) when a
  // literal is not among them, so an address that came later is known.
  HostCheck(std::vector<std::string> allowed, std::string hostName,
            Addresses addresses = InterfaceAddresses);

  // `localAddress`: the address the request came in on, always allowed.
  bool Allows(std::string_view header, const std::string& localAddress);

 private:
  bool IsInterfaceAddress(const std::string& host);

  std::vector<std::string> names_;
  Addresses addresses_;
  std::mutex mutex_;
  std::vector<std::string> known_;
  std::chrono::steady_clock::time_point readAt_;
  bool read_ = false;
};

}  // namespace alpaca
