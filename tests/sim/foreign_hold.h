// Whether another process holds a simulator's terminal. Terminal numbers are
// shared by the whole machine and reused at once: a driver elsewhere whose
// port still points at a terminal that went away takes the next terminal to
// get that number, whichever test's simulator it belongs to. A replug test
// that finds its fresh terminal taken so plugs in again on another number,
// holding the taken number meanwhile.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// The process other than this one that holds a lock on the device node
// `path` reaches (as every driver channel does while it has the port open),
// with its command line; empty when there is none.
inline std::string HeldByAnotherProcess(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  char node[64];
  std::snprintf(node, sizeof node, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  const std::string self = std::to_string(getpid());
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "3: FLOCK  ADVISORY  WRITE 26137 00:1b:4 0 EOF"; waiters carry "->".
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, id;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;
    fields >> advisory >> mode >> pid >> id;
    if (id != node || pid == self) continue;
    std::ifstream command("/proc/" + pid + "/cmdline");
    std::string who;
    std::getline(command, who);
    for (char& c : who) c = c == '\0' ? ' ' : c;
    return "pid " + pid + ": " + who;
  }
  return {};
}

// A terminal number held out of reach while it lives: a master whose other
// side is never unlocked, so nobody can open it, and the next terminal made
// gets another number. Made just after a terminal is closed, it takes that
// terminal's number.
class NumberHold {
 public:
  NumberHold() : fd_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~NumberHold() {
    if (fd_ >= 0) close(fd_);
  }
  NumberHold(const NumberHold&) = delete;
  NumberHold& operator=(const NumberHold&) = delete;

 private:
  int fd_;
};

}  // namespace simtest
