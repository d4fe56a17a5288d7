/*
 * Keeps COM port links as symbolic links in one directory: SetPortLink and RemovePortLink change a
 * single link, and ReadPortMap lists those whose names fit the pattern. The file system is the
 * only state, so nothing is cached between calls.
 */
#include "settings/port_map.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Creates each prefix in turn: "/a/b" gives an empty one, which is skipped, then "/a" and "/a/b".
// Existing entries are accepted.
bool MakeDirectories(const std::string& path, std::string* error) {
  std::string partial;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = partial + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// A relative link target would be resolved against the link's own directory, not the caller's.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::string PortLinkPath(const std::string& root, int number) {
  return root + "/ports/com" + std::to_string(number);
}

bool SetPortLink(const std::string& root, int number, const std::string& device,
                 std::string* error) {
  if (!MakeDirectories(root + "/ports", error)) return false;
  const std::string link = PortLinkPath(root, number);
  const std::string temporary = link + ".new." + std::to_string(getpid());
  // A leftover of the same name would make symlink() fail, as it never overwrites.
  unlink(temporary.c_str());
  if (symlink(Absolute(device).c_str(), temporary.c_str()) != 0) {
    *error = temporary + ": " + std::strerror(errno);
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    *error = link + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool RemovePortLink(const std::string& root, int number, std::string* error) {
  const std::string link = PortLinkPath(root, number);
  if (unlink(link.c_str()) != 0 && errno != ENOENT) {
    *error = link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<PortMapping> ReadPortMap(const std::string& root) {
  std::vector<PortMapping> map;
  const std::string dir = root + "/ports";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return map;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(0, 3, "com") != 0) continue;
    const std::string digits = name.substr(3);
    // Accepts 1 to 999 without leading zeros: "com12" passes, while "com07" and a leftover
    // "com7.new.321" are skipped. Three digits also keep stoi within range.
    if (digits.size() > 3 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    char target[PATH_MAX];
    // readlink() adds no terminator, hence the spare byte; it fails on anything but a link, which
    // is skipped.
    const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    map.push_back({std::stoi(digits), target});
  }
  closedir(d);
  std::sort(map.begin(), map.end(),
            [](const PortMapping& a, const PortMapping& b) { return a.number < b.number; });
  return map;
}
