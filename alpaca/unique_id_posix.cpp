#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "alpaca/unique_id.h"

namespace alpaca {
namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line, '\n');
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line.size() > 64 ? std::string() : line;
}

bool MakeDirectories(const std::string& dir, std::string* error) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string LoadOrCreateUniqueId(const std::string& dir, std::string* error) {
  const std::string path = dir + "/" + kUniqueIdFile;
  std::string id = ReadFirstLine(path);
  if (IsUuid(id)) return id;
  if (!MakeDirectories(dir, error)) return {};

  // Written in full to a temporary file, then linked into place: link()
  // fails when another server got there first, and then its id is the one.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  const std::string fresh = NewUuid();
  {
    std::ofstream out(temp, std::ios::trunc);
    out << fresh << "\n";
    out.flush();
    if (!out) {
      *error = "cannot write " + temp + ": " + std::strerror(errno);
      unlink(temp.c_str());
      return {};
    }
  }
  const bool replaceBroken = !id.empty() || access(path.c_str(), F_OK) == 0;
  int rc = replaceBroken ? rename(temp.c_str(), path.c_str()) : link(temp.c_str(), path.c_str());
  const int saved = errno;
  unlink(temp.c_str());
  if (rc != 0 && !(saved == EEXIST && IsUuid(id = ReadFirstLine(path)))) {
    *error = "cannot store the UniqueID in " + path + ": " + std::strerror(saved);
    return {};
  }
  return rc == 0 ? fresh : id;
}

}  // namespace alpaca
