// Host headers against the rebinding guard. What it makes of a header is
// empty or a plain lower-case name or IP literal that reads back as itself,
// and only headers naming this machine's names or addresses are allowed.
#include <cctype>
#include <cstdint>
#include <string>

#include "alpaca/host_check.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::string host = alpaca::HostOfHeader(header);
  for (char c : host) {
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
               c == ':');
    FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
  }
  if (!host.empty()) {
    const bool v6 = host.find(':') != std::string::npos;
    FUZZ_CHECK(alpaca::HostOfHeader(v6 ? "[" + host + "]" : host) == host);
  }

  static alpaca::HostCheck check({"scope.example.org"}, "dome", [] {
    return std::vector<std::string>{"192.0.2.5", "fd00::5"};
  });
  const bool allowed = check.Allows(header, "192.0.2.9");
  if (allowed) {
    FUZZ_CHECK(host == "localhost" || host == "dome" || host == "dome.local" ||
               host == "scope.example.org" || host == "192.0.2.5" || host == "fd00::5" ||
               host == "192.0.2.9" || host == "::1" || host.rfind("127.", 0) == 0);
  }
  return 0;
}
