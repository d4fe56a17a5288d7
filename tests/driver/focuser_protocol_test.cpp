/*
 * Feeds fixed texts and numbers to the functions that build the focuser's commands and read its
 * replies, without a port, clock or focuser object. Outgoing, a signed step difference becomes a
 * move command; incoming, position and temperature replies are checked for their first characters
 * and then read as numbers. The number readers are tested separately for where they stop and how
 * they clamp. The tests share no state and can run in any order.
 */
#include <cmath>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "driver/protocol.h"

namespace {

// Zero and positive differences give "FO", negative ones "FI", with the magnitude padded to at
// least four digits. INT32_MIN needs 2147483648, which does not fit in int32_t, so the sign cannot
// simply be flipped in that type.
TEST(FocuserProtocol, MoveCommandTexts) {
  const struct {
    int32_t difference;
    const char* text;
  } cases[] = {
      {25, "FO0025"},
      {-300, "FI0300"},
      {0, "FO0000"},
      {10000, "FO10000"},
      {-5, "FI0005"},
      {9999, "FO9999"},
      {INT32_MAX, "FO2147483647"},
      {INT32_MIN, "FI2147483648"},
  };
  for (const auto& c : cases) {
    const protocol::MoveCommand command = protocol::FormatMoveCommand(c.difference);
    // The string is built from the reported length, so a wrong length fails even when the
    // characters are right.
    EXPECT_EQ(c.text, std::string(command.text, command.length)) << c.difference;
  }
}

// Leading white space and one sign are taken, then digits up to the first other character; no
// digits at all gives 0. Values outside int32_t clamp to the nearer end. The 23-digit rows would
// overflow even 64 bits, so the limit has to be applied while digits are being gathered.
TEST(FocuserProtocol, IntegerParse) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"  \t\r\n42", 42},
      {"-17x", -17},
      {"+8", 8},
      {"", 0},
      {"-", 0},
      {"abc", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"-99999999999999999999999", INT32_MIN},
      {"12 34", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, protocol::ParseInteger(c.text)) << '"' << c.text << '"';
  }
}

TEST(FocuserProtocol, DecimalParseStopsAtTheLength) {
  EXPECT_EQ(12.0f, protocol::ParseDecimal("123", 2));
  EXPECT_EQ(1.0f, protocol::ParseDecimal("1e5", 2)) << "an exponent needs its digits";
  EXPECT_EQ(100000.0f, protocol::ParseDecimal("1e5", 3));
  EXPECT_EQ(-0.25f, protocol::ParseDecimal(" -.25", 5));
  EXPECT_EQ(0.0f, protocol::ParseDecimal("", 0));
  EXPECT_TRUE(std::isinf(protocol::ParseDecimal("9e99", 4)));
  // The C library's strtof would accept both this and the hexadecimal form below, which it reads
  // as 8. Here the hexadecimal text stops after its leading 0.
  EXPECT_EQ(0.0f, protocol::ParseDecimal("inf", 3)) << "only decimal numbers";
  EXPECT_EQ(0.0f, protocol::ParseDecimal("0x1p3", 5));
}

// Only a capital T in first place is required; the second byte is skipped unchecked, so "Tx" gives
// 0 and not the fallback. The number ends at the ninth byte or at the given length, whichever
// comes first: "T=12345" with length 5 leaves "123".
TEST(FocuserProtocol, TemperatureReplyParse) {
  const struct {
    std::string reply;
    size_t length;
    float value;
  } cases[] = {
      {"T=+21.50\n", 9, 21.5f},
      {"T=1234567"
       "89",
       9, 1234567.0f},         // the bytes after the ninth are not looked at
      {"T=12345", 5, 123.0f},  // nor those past the length given
      {"T=-4.25e", 9, -4.25f},
      {"T", 1, 0.0f},
      {"Tx", 2, 0.0f},
      {"t=21.5   ", 9, 100.0f},
      {" T=21.5  ", 9, 100.0f},
      {"", 0, 100.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, protocol::ParseTemperatureReply(c.reply.data(), c.length, 100.0f))
        << '"' << c.reply << "\" length " << c.length;
  }
  EXPECT_EQ(-7.0f, protocol::ParseTemperatureReply("X", 1, -7.0f))
      << "the fallback is the caller's";
}

// Unlike the temperature reply, this one takes either case of P but insists on '=' in second
// place. "P=" without digits is accepted as 0, so the return value alone tells a reading of zero
// from a rejected reply.
TEST(FocuserProtocol, PositionReplyParse) {
  const struct {
    const char* text;
    bool taken;
    int32_t position;
  } cases[] = {
      {"P=1234\r\n", true, 1234}, {"p=-5", true, -5}, {"P=", true, 0},
      {"P", false, 99},           {"", false, 99},    {"=P5", false, 99},
      {" P=5", false, 99},        {"P:5", false, 99}, {"Pp=5", false, 99},
  };
  for (const auto& c : cases) {
    int32_t position = 99;
    EXPECT_EQ(c.taken, protocol::ParsePositionReply(c.text, &position)) << '"' << c.text << '"';
    EXPECT_EQ(c.position, position) << '"' << c.text << "\": untouched unless taken";
  }
}

}  // namespace
