/*
 * Gives a settings directory one lasting random identifier. A valid stored id is returned as it is
 * and nothing is written. Otherwise a fresh id goes to a temporary file beside the real one and is
 * moved into place in a single step, so a reader does not meet a half-written id. Failures come
 * back as an empty string with the reason in the error argument.
 */
#include "alpaca/unique_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace alpaca {
namespace {

// A missing file, an empty one and a first line over 64 characters all give an empty string, so
// the caller needs access() to tell whether a file is there.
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
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a", then "/a/b".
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

std::string NewUuid() {
  std::random_device random;  // the kernel's random source on Linux
  unsigned char bytes[16];
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    const uint32_t word = random();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool IsUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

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
    // Flushed before the test, because a full disk may only show once the buffer is written.
    out.flush();
    if (!out) {
      *error = "cannot write " + temp + ": " + std::strerror(errno);
      unlink(temp.c_str());
      return {};
    }
  }
  // link() cannot replace an existing file, so one without a valid id is overwritten by rename().
  const bool replaceBroken = !id.empty() || access(path.c_str(), F_OK) == 0;
  int rc = replaceBroken ? rename(temp.c_str(), path.c_str()) : link(temp.c_str(), path.c_str());
  // Kept because unlink() may change errno; after a rename the temporary name is already gone.
  const int saved = errno;
  unlink(temp.c_str());
  if (rc != 0 && !(saved == EEXIST && IsUuid(id = ReadFirstLine(path)))) {
    *error = "cannot store the UniqueID in " + path + ": " + std::strerror(saved);
    return {};
  }
  return rc == 0 ? fresh : id;
}

}  // namespace alpaca
