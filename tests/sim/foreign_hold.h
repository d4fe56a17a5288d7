// Whether another process holds a simulator's terminal. Terminal numbers are
// shared by the whole machine and reused at once: a driver elsewhere whose
// port still points at a terminal that went away takes the next terminal to
// get that number, whichever test's simulator it belongs to. A replug test
// that finds its fresh terminal taken so plugs in again on another number.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace simtest {

// True when a process other than this one holds a lock on the device node
// `path` reaches (as every driver channel does while it has the port open).
inline bool HeldByAnotherProcess(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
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
    if (id == node && pid != self) return true;
  }
  return false;
}

}  // namespace simtest
