// Pseudo-terminals and device links for the simulator (Linux only).
#pragma once

#include <string>

namespace sim {

// A pseudo-terminal pair. The simulator keeps a descriptor of its own on the
// slave side: the line then never reads as hung up while the driver has the
// port closed, and the slave keeps the raw settings made here.
struct Pty {
  int master = -1;  // non-blocking
  int slave = -1;
  std::string path;  // of the slave device
};

// Opens a pair with the slave raw at 19200 8N1: nothing echoed or translated.
bool OpenPty(Pty* pty, std::string* error);
void ClosePty(Pty* pty);

// Points `link` at `target`, replacing an existing symbolic link in one step.
// Refuses to replace anything that is not a symbolic link.
bool PlaceLink(const std::string& link, const std::string& target, std::string* error);
// Removes `link` if it is a symbolic link that still points at `target`.
void RemoveLink(const std::string& link, const std::string& target);

}  // namespace sim
