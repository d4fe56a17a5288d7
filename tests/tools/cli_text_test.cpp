/*
 * Checks the conversions between command-line words and typed values, in both directions.
 * Table-driven tests walk arrays of words paired with the expected result, where -1 marks a word
 * that must be refused; the remaining checks compare single calls. The tests share no state, so
 * they can run in any order.
 */
#include "tools/cli_text.h"

#include <gtest/gtest.h>

namespace {

using members::Value;

// COM names count from 1 and bare numbers from 0, so "COM32" and "31" both give 31 while "32" is
// refused.
TEST(CliText, ComPorts) {
  const struct {
    const char* text;
    int32_t index;  // -1: rejected
  } cases[] = {{"COM1", 0},  {"com3", 2},   {"COM32", 31}, {"0", 0},   {"31", 31},
               {"COM0", -1}, {"COM33", -1}, {"COM03", -1}, {"32", -1}, {"-1", -1},
               {"COM", -1},  {"", -1},      {"COM3x", -1}, {"+2", -1}};
  for (const auto& c : cases) {
    const std::optional<int32_t> got = cli::ParseComPort(c.text);
    // This asks whether the optional is empty, not whether its value is zero: index 0 from "COM1"
    // would still count as a result.
    if (c.index < 0) {
      EXPECT_FALSE(got) << "'" << c.text << "' should be rejected";
    } else {
      EXPECT_EQ(got, c.index) << c.text;
    }
  }
}

TEST(CliText, BacklashAndApproach) {
  const struct {
    const char* text;
    int32_t steps;  // -1: rejected
  } steps[] = {{"0", 0},     {"off", 0}, {"OFF", 0},   {"120", 120}, {"1000", 1000},
               {"1001", -1}, {"-1", -1}, {"12.5", -1}, {"", -1},     {"on", -1}};
  for (const auto& c : steps) {
    const std::optional<int32_t> got = cli::ParseBacklash(c.text);
    if (c.steps < 0) {
      EXPECT_FALSE(got) << "'" << c.text << "' should be rejected";
    } else {
      EXPECT_EQ(got, c.steps) << c.text;
    }
  }
  const struct {
    const char* text;
    int32_t approach;  // -1: rejected
  } approaches[] = {{"in", 0},      {"Inward", 0}, {"0", 0},   {"OUT", 1},
                    {"outward", 1}, {"1", 1},      {"up", -1}, {"", -1}};
  for (const auto& c : approaches) {
    const std::optional<int32_t> got = cli::ParseApproach(c.text);
    if (c.approach < 0) {
      EXPECT_FALSE(got) << "'" << c.text << "' should be rejected";
    } else {
      EXPECT_EQ(got, c.approach) << c.text;
    }
  }
}

// A whole number outside the int32 range becomes a double: 3000000000 is above 2147483647.
// Hexadecimal and "nan" stay strings, although C's strtod would accept both.
TEST(CliText, Arguments) {
  const struct {
    const char* text;
    Value::Type type;
  } cases[] = {{"true", Value::Type::kBool},    {"OFF", Value::Type::kBool},
               {"700", Value::Type::kInt32},    {"-5", Value::Type::kInt32},
               {"700.5", Value::Type::kDouble}, {"3000000000", Value::Type::kDouble},
               {"1e3", Value::Type::kDouble},   {"abc", Value::Type::kString},
               {"0x10", Value::Type::kString},  {"nan", Value::Type::kString},
               {"", Value::Type::kString}};
  for (const auto& c : cases) {
    EXPECT_EQ(cli::ParseArgument(c.text).type, c.type) << "'" << c.text << "'";
  }
  EXPECT_EQ(cli::ParseArgument("on").b, VARIANT_TRUE);
  EXPECT_EQ(cli::ParseArgument("-5").i, -5);
}

TEST(CliText, Values) {
  EXPECT_EQ(cli::FormatValue(Value::Float(2.032f)), "2.032");
  EXPECT_EQ(cli::FormatValue(Value::Float(2.54f)), "2.54");
  EXPECT_EQ(cli::FormatValue(Value::Float(100.0f)), "100");
  EXPECT_EQ(cli::FormatValue(Value::Float(-3.25f)), "-3.25");
  EXPECT_EQ(cli::FormatValue(Value::Bool(VARIANT_TRUE)), "true");
  // VARIANT_TRUE is -1 in COM, so this 1 is a different nonzero value that must print as true as
  // well.
  EXPECT_EQ(cli::FormatValue(Value::Bool(1)), "true");
  EXPECT_EQ(cli::FormatValue(Value::Bool(VARIANT_FALSE)), "false");
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, and C++ would read the
  // minus sign as a separate operator.
  EXPECT_EQ(cli::FormatValue(Value::Int32(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(cli::FormatValue(Value::Empty()), "");
}

TEST(CliText, Choices) {
  EXPECT_EQ(cli::ParseModel("RIV-A3"), 1);
  EXPECT_EQ(cli::ParseModel("0"), 0);
  EXPECT_FALSE(cli::ParseModel("2"));
  EXPECT_EQ(cli::ParseProfile("b"), 1);
  EXPECT_FALSE(cli::ParseProfile("C"));
  EXPECT_EQ(cli::ParseOnOff("Yes"), true);
  EXPECT_EQ(cli::ParseOnOff("0"), false);
  EXPECT_FALSE(cli::ParseOnOff("2"));
  EXPECT_EQ(cli::ParseInt32("2147483647"), 2147483647);
  // One above the largest int32, which the line before accepts.
  EXPECT_FALSE(cli::ParseInt32("2147483648"));
  EXPECT_FALSE(cli::ParseInt32("12 "));
}

}  // namespace
