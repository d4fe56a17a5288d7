#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/platform.h"

namespace cli {

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  if (interrupted) {
    // A second Ctrl-C: the user does not want to wait for a clean unlink.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  interrupted = 1;
}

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

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  // A reader that goes away (focuser status | head -1) must not end the
  // process before it has unlinked.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
  return interrupted != 0;
}

void SleepInterruptibly(long long ms) {
  if (ms <= 0) return;
  struct timespec pause;
  pause.tv_sec = static_cast<time_t>(ms / 1000);
  pause.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  nanosleep(&pause, nullptr);
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

std::string PortLinkPath(const std::string& root, int number) {
  return root + "/ports/com" + std::to_string(number);
}

bool SetPortLink(const std::string& root, int number, const std::string& device,
                 std::string* error) {
  if (!MakeDirectories(root + "/ports", error)) return false;
  const std::string link = PortLinkPath(root, number);
  const std::string temporary = link + ".new." + std::to_string(getpid());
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
    if (digits.size() > 3 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    char target[PATH_MAX];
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

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace cli
