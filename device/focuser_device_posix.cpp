/*
 * Finds and identifies serial devices on a POSIX system. A COM number is resolved through the port
 * map to a device path, and the node at that path is reduced to one number that can be compared
 * later to notice a changed device. Separately, the directories under /dev are listed and sorted
 * for a chooser.
 */
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <vector>

#include "device/device_impl.h"
#include "device/focuser_device.h"
#include "device/link_keeper.h"
#include "driver/serial_names.h"
#include "driver/serial_port.h"

namespace device {

std::string PortOpenFailure(const std::string& driverMessage) {
  return driverMessage;
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

ChannelFactory SerialChannels(const std::string& settingsRoot) {
  // The root is captured by value because the factory outlives this call. When memory for the port
  // runs out, nothrow makes the result a null channel instead of an exception.
  return [settingsRoot] {
    return std::unique_ptr<SerialChannel>(new (std::nothrow) CSerialPort(settingsRoot));
  };
}

namespace {

// lstat looks at the link itself, so a map entry whose device is unplugged still counts as
// present.
bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string PortPath(const std::string& root, int portNumber) {
  const std::string name = "//./COM" + std::to_string(portNumber);
  const std::string path = ResolvePortPath(name.c_str(), root, EntryExists);
  // A port map entry is a link: its target is the device (often a by-id
  // link of its own), which stays the same when the entry is pointed
  // elsewhere.
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
  // Not a link, or not there: the path itself is the answer. Otherwise n gives the length, as
  // readlink adds no terminator.
  if (n <= 0) return path;
  std::string to(target.data(), static_cast<size_t>(n));
  if (to[0] == '/') return to;
  // A relative target counts from the link's own directory: /x/ports/com3 pointing to ../tty3
  // gives /x/ports/../tty3.
  return path.substr(0, path.rfind('/') + 1) + to;
}

uint64_t PortIdentity(const std::string& root, int portNumber) {
  return PathIdentity(PortPath(root, portNumber));
}

// Zero means no character device is there. Other values are meant for comparing only: device
// number 0x440 with inode 5 gives 0x44000000004.
uint64_t PathIdentity(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  // A replugged adapter or a fresh terminal is a new node: its inode differs
  // even where the device number comes back the same.
  return (static_cast<uint64_t>(st.st_rdev) << 32) ^ static_cast<uint64_t>(st.st_ino) ^ 1;
}

namespace {

// ttyS2 before ttyS10: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ei = i;
      size_t ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i);
      std::string nb = b.substr(j, ej - j);
      // Without leading zeros the longer run is the larger number, and equal lengths compare as
      // text, so no run is too long to compare. For ttyS2 and ttyS10 the lengths 1 and 2 decide.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // The name that runs out first sorts first; equal names give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A missing directory gives an empty list, so a system without by-id links simply adds none.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

bool NumberedAfter(const std::string& name, const std::string& prefix) {
  // At least one character must follow the prefix, since all_of is true for an empty range: ttyS0
  // passes, ttyS and ttySAC0 do not.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> FindSerialDevices(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& name : Entries(root + "/serial/by-id"))
    found.push_back(root + "/serial/by-id/" + name);
  const std::vector<std::string> names = Entries(root);
  // The outer loop sets the order of the groups, while names keeps each group sorted. An adapter
  // may appear twice, by id and as ttyUSB.
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (const std::string& name : names)
      if (NumberedAfter(name, prefix)) found.push_back(root + "/" + name);
  }
  return found;
}

}  // namespace device
