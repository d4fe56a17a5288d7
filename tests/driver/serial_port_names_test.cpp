/*
 * Checks the helpers that turn a port name into a device path and those that work out how long a
 * serial read may still wait. No device is opened and no real time passes: the port map is asked
 * through a callback, and times are handed in as nanosecond numbers. The name tests run from the
 * device prefix to the resolved path, and the deadline tests from the remaining time to its
 * rounding for poll.
 */
#include "driver/serial_names.h"
#include "driver/serial_timing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Plays the existence check of the port map, with one entry under /cfg. Other COM names therefore
// fall back to a /dev/ttyS path.
bool OnlyCom3Mapped(const std::string& path) {
  return path == "/cfg/ports/com3";
}

TEST(SerialPortNames, DevicePrefixGoesBeforeNamesWithoutSlash) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"COM3", "//./COM3"},
      {"", "//./"},
      {nullptr, "//./"},
      {"//./COM3", "//./COM3"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"dev/x", "//./dev/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithDevicePrefix(c.name), c.expected)
        << "name \"" << (c.name ? c.name : "(null)") << "\"";
  }
}

TEST(SerialPortNames, ResolvesComNamesThroughThePortMap) {
  // Without a map entry COMn becomes /dev/ttyS(n-1), so COM4 gives ttyS3. The number must be 1 to
  // 255 in plain digits, with no sign, space, leading zero or trailing text. Other names that
  // start with a slash pass through unchanged.
  const struct {
    const char* name;
    const char* root;
    const char* expected;  // "" names no port
  } cases[] = {
      {"//./COM3", "/cfg", "/cfg/ports/com3"},
      {"COM3", "/cfg", "/cfg/ports/com3"},
      {"COM3", "/cfg/", "/cfg/ports/com3"},
      {"//./COM4", "/cfg", "/dev/ttyS3"},
      {"//./COM1", "/cfg", "/dev/ttyS0"},
      {"//./COM255", "/cfg", "/dev/ttyS254"},
      {"//./COM3", "", "/dev/ttyS2"},
      {"/dev/pts/7", "/cfg", "/dev/pts/7"},
      {"/cfg/ports/com3", "/cfg", "/cfg/ports/com3"},
      {"", "/cfg", ""},
      {"//./", "/cfg", ""},
      {"//./COM", "/cfg", ""},
      {"//./COM0", "/cfg", ""},
      {"//./COM256", "/cfg", ""},
      {"//./COM1000", "/cfg", ""},
      {"//./COM03", "/cfg", ""},
      {"//./COM-3", "/cfg", ""},
      {"//./COM+3", "/cfg", ""},
      {"//./COM3x", "/cfg", ""},
      {"//./COM 3", "/cfg", ""},
      {"//./com3", "/cfg", ""},
      {"//./LPT1", "/cfg", ""},
      {"//./COM3/../../etc/passwd", "/cfg", ""},
      {"ttyS0", "/cfg", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePortPath(c.name, c.root, OnlyCom3Mapped), c.expected)
        << "name \"" << c.name << "\" with map root \"" << c.root << "\"";
  }
}

TEST(SerialPortNames, NoExistenceCheckMeansNoMap) {
  EXPECT_EQ(ResolvePortPath("//./COM3", "/cfg", nullptr), "/dev/ttyS2");
}

constexpr int64_t kMs = 1000000;

TEST(SerialReadDeadline, TotalLimitFromStartIntervalOnlyAfterFirstByte) {
  // The total limit is 4 ms per byte plus 100 ms, counted from the start. Once a byte has come, a
  // 200 ms interval applies too, and the earlier end wins: for 200 bytes with one at 800 ms, 100
  // ms remain of the 900 although the interval would allow 200.
  const struct {
    uint32_t count;
    int64_t byteAtMs;  // -1: none arrives
    int64_t nowMs;
    int64_t expectedLeftMs;
  } cases[] = {
      {1, -1, 0, 104},    {9, -1, 0, 136},    {13, -1, 0, 152},  {13, -1, 100, 52},
      {13, -1, 152, 0},   {13, -1, 500, 0},   {200, -1, 0, 900}, {200, -1, 850, 50},
      {200, 10, 10, 200}, {200, 10, 150, 60}, {200, 10, 210, 0}, {200, 800, 800, 100},
      {13, 10, 10, 142},  {0, -1, 0, 100},
  };
  for (const auto& c : cases) {
    // Starting at 1000 ms instead of 0 exposes any mix-up between a point in time and the time
    // elapsed.
    ReadDeadline d(1000 * kMs, c.count, 4, 100, 200);
    if (c.byteAtMs >= 0) d.BytesArrived((1000 + c.byteAtMs) * kMs);
    EXPECT_EQ(d.RemainingNs((1000 + c.nowMs) * kMs), c.expectedLeftMs * kMs)
        << "read of " << c.count << " bytes, byte at " << c.byteAtMs << " ms, now " << c.nowMs
        << " ms";
  }
}

TEST(SerialReadDeadline, EachByteRestartsTheInterval) {
  ReadDeadline d(0, 1000, 4, 100, 200);
  d.BytesArrived(100 * kMs);
  d.BytesArrived(250 * kMs);
  // 250 + 200 - 300 leaves 150 ms. Counted from the first byte, nothing would be left.
  EXPECT_EQ(d.RemainingNs(300 * kMs), 150 * kMs) << "interval counts from the latest byte";
}

TEST(SerialReadDeadline, PollWaitRoundsUp) {
  EXPECT_EQ(ReadDeadline::PollMs(1), 1);
  EXPECT_EQ(ReadDeadline::PollMs(kMs), 1);
  // Rounding down would turn the last part of a millisecond into a wait of 0, and the caller would
  // spin. Very long waits are capped at the largest int, the type poll takes.
  EXPECT_EQ(ReadDeadline::PollMs(kMs + 1), 2);
  EXPECT_EQ(ReadDeadline::PollMs(int64_t{1} << 62), 0x7fffffff);
}

TEST(SerialReadDeadline, LargestCountDoesNotOverflow) {
  // 4 x 4294967295 does not fit in 32 bits, so the product has to be formed in 64. The result in
  // nanoseconds, about 1.7e16, still fits.
  ReadDeadline d(0, 0xffffffffu, 4, 100, 200);
  EXPECT_EQ(d.RemainingNs(0), (int64_t{4} * 0xffffffffu + 100) * kMs);
}

}  // namespace
