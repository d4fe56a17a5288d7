/*
 * These tests cover the rules that the settings stores share, without touching files or a
 * registry. Text goes through ParseSettingText and LimitSettings on the way in and
 * FormatSettingText on the way out, and each step is checked alone with tables of edge cases.
 * ReadSettingValues and WriteSettingValues are then run against an in-memory SettingValues that
 * records the calls, which shows the order of access and that limits apply to reading but not to
 * writing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "settings/setting_values.h"
#include "settings/settings.h"

namespace {

struct TextCase {
  std::string text;  // may hold NULs; its size is the length passed
  int32_t expected;
};

TEST(ParseSettingText, ReadsDecimalTextAsTheStoresDo) {
  // Leading white space and one sign are accepted, then digits up to the first other byte: "12.7"
  // gives 12 and "0x10" gives 0. A sign must be followed at once by a digit, so "- 5" and "+-5"
  // give 0. Numbers beyond 32 bits stop at the nearest end of the range instead of wrapping, and a
  // NUL ends the text even when the length goes on.
  const std::vector<TextCase> cases = {
      {"40", 40},
      {"-3", -3},
      {"7", 7},
      {" 12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+5", 5},
      {"007", 7},
      {" \t\n\v\f\r9", 9},
      {"- 5", 0},
      {"+-5", 0},
      {"--5", 0},
      {"5 6", 5},
      {"0x10", 0},
      {"12.7", 12},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999999999", INT32_MIN},
      {std::string("1\0002", 3), 1},
      {std::string("\0005", 2), 0},
      {std::string("  \0 7", 5), 0},
      {std::string("-\0007", 3), 0},
  };
  for (const TextCase& c : cases) {
    // The size is passed along with the data because some cases hold a NUL in the middle.
    EXPECT_EQ(ParseSettingText(c.text.data(), c.text.size()), c.expected)
        << "text \"" << c.text << "\" (" << c.text.size() << " bytes)";
  }
}

TEST(ParseSettingText, StopsAtTheLengthGivenWithoutANul) {
  // The array has no terminator and digits follow the given length, so a parser that ignored the
  // length would return more than 12.
  const char digits[5] = {'1', '2', '3', '4', '5'};
  EXPECT_EQ(ParseSettingText(digits, 2), 12) << "only the first two bytes count";
  EXPECT_EQ(ParseSettingText(digits, 0), 0) << "no bytes read as 0";
  const char blanks[3] = {' ', ' ', '-'};
  EXPECT_EQ(ParseSettingText(blanks, sizeof blanks), 0) << "a sign at the end reads as 0";
}

TEST(LimitSettings, KeepsPortModelAndProfileInRangeButNotTheProbe) {
  struct Case {
    DriverSettings in, out;
  };
  // In {40,5,2,3} the port drops to 31 and model and profile to 1, while the probe keeps its 5.
  // The extreme inputs show that the probe passes through whatever its value.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{31, 1, 1, 1}, {31, 1, 1, 1}},
      {{40, 5, 2, 3}, {31, 5, 1, 1}},
      {{-3, -1, -1, -1}, {0, -1, 0, 0}},
      {{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, {0, INT32_MIN, 0, 0}},
      {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {31, INT32_MAX, 1, 1}},
  };
  for (const Case& c : cases) {
    const DriverSettings got = LimitSettings(c.in);
    EXPECT_TRUE(got == c.out) << "in {" << c.in.portIndex << "," << c.in.probeAttached << ","
                              << c.in.model << "," << c.in.profile << "} gave {" << got.portIndex
                              << "," << got.probeAttached << "," << got.model << "," << got.profile
                              << "}";
  }
}

TEST(FormatSettingText, WritesPlainDecimal) {
  EXPECT_EQ(FormatSettingText(0), "0");
  EXPECT_EQ(FormatSettingText(7), "7");
  EXPECT_EQ(FormatSettingText(-1), "-1");
  EXPECT_EQ(FormatSettingText(INT32_MAX), "2147483647");
  // The magnitude of INT32_MIN does not fit in an int32_t, so a formatter that simply negated the
  // number would overflow here.
  EXPECT_EQ(FormatSettingText(INT32_MIN), "-2147483648");
}

TEST(ModelTable, HoldsEachModelsTravelAndStepSize) {
  EXPECT_STREQ(ModelTable[0].name, "Dorir DOV-A");
  EXPECT_EQ(ModelTable[0].maxStep, 7000);
  // Exact comparison works because both sides are float; against the double 2.032 it would fail
  // from rounding.
  EXPECT_EQ(ModelTable[0].stepSize, 2.032f);
  EXPECT_STREQ(ModelTable[1].name, "Dorir RIV-A3");
  EXPECT_EQ(ModelTable[1].maxStep, 10000);
  EXPECT_EQ(ModelTable[1].stepSize, 2.54f);
}

// Values held in memory, read by the same contract as a real store.
class MemoryValues : public SettingValues {
 public:
  // The map sorts by name, so the order of calls is kept separately in reads and writes.
  std::map<std::string, std::string> stored;
  std::vector<std::string> reads, writes;

  bool Read(const char* name, char* buffer, size_t& length) override {
    // The name is recorded before the lookup, so requests for absent values count too.
    reads.push_back(name);
    auto it = stored.find(name);
    // An absent value and one that is too long give the same answer, and buffer and length are
    // then left unchanged.
    if (it == stored.end() || it->second.size() > kSettingValueMax) return false;
    // The copy adds no NUL, so the caller must go by length, and its buffer must have room for
    // kSettingValueMax bytes.
    it->second.copy(buffer, it->second.size());
    length = it->second.size();
    return true;
  }
  void Write(const char* name, const std::string& text) override {
    writes.push_back(name);
    stored[name] = text;
  }
};

TEST(ReadSettingValues, ParsesAndLimitsEachValue) {
  struct Case {
    const char* name;
    std::string text;
    int32_t expected;
  };
  // Text of exactly kSettingValueMax ones is still accepted; it overflows to INT32_MAX and is then
  // limited to 31. The 300 ones for Probe are refused, which gives 0 and not the INT32_MAX that
  // parsing would give.
  const std::vector<Case> cases = {
      {"COM", "40", 31},
      {"COM", "-3", 0},
      {"COM", "7", 7},
      {"COM", " 12abc", 12},
      {"COM", "abc", 0},
      {"Model", "2", 1},
      {"Model", "1", 1},
      {"Profile", "-1", 0},
      {"Profile", "1", 1},
      {"Probe", "5", 5},
      {"Probe", "-1", -1},
      {"Probe", "9999999999", INT32_MAX},
      {"COM", std::string(kSettingValueMax, '1'), 31},
      {"Probe", std::string(300, '1'), 0},
  };
  for (const Case& c : cases) {
    MemoryValues values;
    values.stored[c.name] = c.text;
    const DriverSettings s = ReadSettingValues(values);
    const std::map<std::string, int32_t> got = {{"COM", s.portIndex},
                                                {"Probe", s.probeAttached},
                                                {"Model", s.model},
                                                {"Profile", s.profile}};
    for (const auto& [name, value] : got) {
      // The three values that were not stored must read as 0, so a value delivered to the wrong
      // field is caught.
      EXPECT_EQ(value, name == c.name ? c.expected : 0)
          << name << " after storing \"" << c.text.substr(0, 20) << "\" in " << c.name;
    }
  }
}

TEST(ReadSettingValues, ReadsInOrderAndAnAbsentValueIsZero) {
  MemoryValues values;
  values.stored = {{"Probe", "1"}, {"Profile", "1"}};
  const DriverSettings s = ReadSettingValues(values);
  EXPECT_TRUE((s == DriverSettings{0, 1, 0, 1})) << "COM and Model absent read as 0";
  EXPECT_EQ(values.reads, (std::vector<std::string>{"COM", "Probe", "Model", "Profile"}));
}

TEST(WriteSettingValues, WritesAllFourUnlimitedInOrder) {
  MemoryValues values;
  // The port, model and profile are all outside the limits that reading applies, so changed text
  // would show limiting on the way out.
  WriteSettingValues(values, DriverSettings{-1, 5, 2, -7});
  EXPECT_EQ(values.writes, (std::vector<std::string>{"COM", "Probe", "Model", "Profile"}));
  EXPECT_EQ(values.stored, (std::map<std::string, std::string>{
                               {"COM", "-1"}, {"Probe", "5"}, {"Model", "2"}, {"Profile", "-7"}}));
}

}  // namespace
