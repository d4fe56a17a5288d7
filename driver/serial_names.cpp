/*
 * Maps a caller's port name to a device path. The name first gets its prefix; then a COM number is
 * looked up under the map root, with the ttyS device as the fallback.
 */
#include "driver/serial_names.h"

#include <cstring>

namespace {

constexpr char kDevicePrefix[] = "//./";
constexpr size_t kDevicePrefixLength = sizeof(kDevicePrefix) - 1;

// The n of "COMn", or 0 when `rest` is anything else.
int ComNumber(const std::string& rest) {
  if (rest.compare(0, 3, "COM") != 0) return 0;
  const std::string digits = rest.substr(3);
  // At most three digits, so n cannot overflow; "COM0", "COM03" and "COM256" all give 0.
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 255 ? n : 0;
}

}  // namespace

std::string WithDevicePrefix(const char* name) {
  if (name == nullptr) name = "";
  if (name[0] == '/') return name;
  return std::string(kDevicePrefix) + name;
}

std::string ResolvePortPath(const char* name, const std::string& mapRoot,
                            bool (*linkExists)(const std::string& path)) {
  const std::string full = WithDevicePrefix(name);
  if (full.compare(0, kDevicePrefixLength, kDevicePrefix) != 0) return full;
  const int n = ComNumber(full.substr(kDevicePrefixLength));
  if (n == 0) return {};
  // With root "/m", "COM3" tries "/m/ports/com3" and otherwise becomes "/dev/ttyS2", since ttyS
  // counts from zero.
  if (!mapRoot.empty()) {
    std::string link = mapRoot;
    if (link.back() != '/') link += '/';
    link += "ports/com" + std::to_string(n);
    if (linkExists != nullptr && linkExists(link)) return link;
  }
  return "/dev/ttyS" + std::to_string(n - 1);
}
