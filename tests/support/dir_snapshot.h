// What a directory holds, to tell that something left it as it was.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace test_support {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`: path -> contents (files), link target (links) or "<dir>".
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      entries[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[rel] = "<dir>";
    } else {
      entries[rel] = ReadFile(e.path().string());
    }
  }
  return entries;
}

}  // namespace test_support
