// The service's log file: its lines, its rotation by size, and what happens
// when another program keeps it from rotating.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "alpaca/log_file_win32.h"

namespace {

using alpaca::FileLog;
using alpaca::LogLevel;

// Gives each test a log path in a directory named after this process below the temporary
// directory; TearDown empties and removes it, so the next test starts without old files.
class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    // GetTempPathW returns a path that ends in a backslash, so the directory name is appended
    // without one.
    GetTempPathW(MAX_PATH, temp);
    dir_ = std::wstring(temp) + L"service_log_test." + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
    path_ = dir_ + L"\\focuser-alpaca.log";
  }
  void TearDown() override {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        // The search also finds the entries . and .., for which DeleteFileW merely fails.
        DeleteFileW((dir_ + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    // Windows removes only an empty directory, and an open search handle can keep it in use, so
    // this comes after the deletions and FindClose.
    RemoveDirectoryW(dir_.c_str());
  }

  static std::string Read(const std::wstring& path) {
    // The tests read while the log object may still have the file open for writing, so this open
    // has to allow other writers or it would be refused.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(file);
    return text;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // Each step moves `start` past a CR LF. For "a\r\nb\r\n" the ends are 1 and 4, and `start`
    // goes from 0 to 3 to 6, the size of the text; a last line without CR LF would leave it short
    // of that.
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
  }
  FileLog::Options Options(uint64_t maxBytes, int keep) {
    FileLog::Options o;
    o.path = path_;
    o.maxBytes = maxBytes;
    o.keep = keep;
    o.threshold = LogLevel::kInfo;
    // With no wait between attempts, the first write after a blocked rotation becomes possible
    // carries it out. The last test relies on this.
    o.retryRotation = std::chrono::milliseconds(0);
    return o;
  }

  std::wstring dir_;
  std::wstring path_;
};

TEST_F(ServiceLog, OneStampedLineAMessageAboveTheThresholdAppendedToWhatWasThere) {
  {
    FileLog log(Options(1 << 20, 4));
    ASSERT_TRUE(log.Open(nullptr));
    log.Write(LogLevel::kInfo, "first");
  }
  FileLog log(Options(1 << 20, 4));
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  log.Write(LogLevel::kDebug, "below the threshold");
  // CR and LF each become a space, hence the two spaces expected below; a message therefore cannot
  // start a line of its own.
  log.Write(LogLevel::kWarning, "client sent\r\nforged: line");
  log.Write(LogLevel::kError, "last");
  const std::vector<std::string> lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 3u) << Read(path_);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z (info|warning|error): .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_NE(lines[0].find("info: first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("warning: client sent  forged: line"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("error: last"), std::string::npos) << lines[2];
}

TEST_F(ServiceLog, RotatesBySizeKeepingTheNewestFilesWithNoLineLostBetweenThem) {
  FileLog log(Options(300, 2));
  ASSERT_TRUE(log.Open(nullptr));
  // A line with a two-digit number takes 40 bytes: 24 for the stamp, 14 for a space, the level and
  // the text, 2 for CR LF. Seven lines fit in 300 bytes, so 60 lines need nine files, and three of
  // them are kept.
  for (int i = 0; i < 60; ++i) log.Write(LogLevel::kInfo, "line " + std::to_string(i));
  EXPECT_EQ(log.RotatedPath(1), dir_ + L"\\focuser-alpaca.1.log");
  EXPECT_EQ(Read(log.RotatedPath(3)), "<missing>") << "two older files only";
  std::vector<std::string> all;
  // From the oldest file to the current one, so the lines are gathered in the order they were
  // written.
  for (const std::wstring& path : {log.RotatedPath(2), log.RotatedPath(1), path_}) {
    const std::string text = Read(path);
    EXPECT_LE(text.size(), 300u) << "no file beyond its bound";
    if (path != path_) {
      // A file is rotated when the next line, 40 bytes at most, would not fit, so it holds more
      // than 260 bytes; the bound of 255 leaves a little room.
      EXPECT_GT(text.size(), 300u - 45u) << "a rotated file is nearly full";
    }
    for (const std::string& line : Lines(text)) all.push_back(line);
  }
  ASSERT_FALSE(all.empty());
  // The kept lines are the last ones written, in order, none missing.
  const int first = 60 - static_cast<int>(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string want = "info: line " + std::to_string(first + static_cast<int>(i));
    EXPECT_EQ(all[i].substr(all[i].size() - want.size()), want);
  }
}

TEST_F(ServiceLog, AFileThatCannotBeRenamedStaysBoundedAndTheLossIsToldOnceItRotates) {
  FileLog log(Options(200, 1));
  ASSERT_TRUE(log.Open(nullptr));
  for (int i = 0; i < 3; ++i) log.Write(LogLevel::kInfo, "before " + std::to_string(i));
  // An editor that opened the log without letting it be renamed.
  HANDLE holder = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  // This handle does not share delete access, and Windows refuses to rename the file while it is
  // open.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The three lines before take 41 bytes each, 123 together. One held line of 39 bytes brings the
  // file to 162, and a second would make 201, so the rest must be dropped.
  for (int i = 0; i < 20; ++i) log.Write(LogLevel::kInfo, "held " + std::to_string(i));
  CloseHandle(holder);
  const std::string held = Read(path_);
  EXPECT_LE(held.size(), 200u) << held;
  // The write that finds the file released does the rotation: the notice of the lost lines opens
  // the new file, and this message follows it.
  log.Write(LogLevel::kInfo, "after");
  const std::vector<std::string> lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 2u) << Read(path_);
  EXPECT_NE(lines[0].find("warning: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" lines were not written: the log file could not be rotated"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("info: after"), std::string::npos) << lines[1];
  EXPECT_EQ(Read(log.RotatedPath(1)), held) << "the held file became the older one";
}

}  // namespace
