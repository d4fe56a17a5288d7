/*
 * Checks the real clock and serial channel factory that a focuser can be given in place of
 * scripted ones. The deadline comparison is tested with plain numbers, the clock against
 * steady_clock, and the factory by the type and state of what it returns. No device is needed, as
 * the port is never opened.
 */
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "driver/driver_clock.h"
#include "driver/focuser.h"
#include "driver/serial_port.h"

namespace {

// Equality does not count as passed. With now 5 and deadline 0xFFFFFFF0 the unsigned difference
// wraps to 21, so the deadline lies 21 ms back. Such an order is meaningful only while the two
// readings are less than half the 32-bit range apart.
TEST(DriverClock, ClockPassedAcrossTheWrap) {
  const struct {
    uint32_t now, deadline;
    bool passed;
  } cases[] = {
      {100, 100, false},
      {101, 100, true},
      {99, 100, false},
      {0x80000000u, 0x7FFFFFFFu, true},  // signed readings turn negative here
      {0x7FFFFFFFu, 0x80000000u, false},
      {5, 0xFFFFFFF0u, true},  // the count wrapped after the deadline was set
      {0xFFFFFFF0u, 5, false},
      {0, 0xFFFFFFFFu, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.passed, ClockPassed(c.now, c.deadline)) << c.now << " against " << c.deadline;
  }
}

TEST(DriverClock, SystemClockCountsRealMilliseconds) {
  DriverClock& clock = SystemClock();
  EXPECT_EQ(&clock, &SystemClock()) << "one clock for the process";
  const uint32_t before = clock.NowMs();
  const auto start = std::chrono::steady_clock::now();
  clock.SleepMs(50);
  const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  const uint32_t elapsed = clock.NowMs() - before;
  EXPECT_GE(slept, 50) << "SleepMs blocks for the time asked";
  // Leaves one millisecond for rounding between the two clocks.
  EXPECT_GE(elapsed, 49u);
  EXPECT_LE(elapsed, 5000u) << "generous: the machine may be loaded";
  EXPECT_LT(before, 24u * 3600u * 1000u) << "counted from the library's load";
}

TEST(SystemChannelFactory, MakesAClosedSerialPort) {
  const ChannelFactory factory = SystemChannelFactory();
  std::unique_ptr<SerialChannel> channel = factory();
  ASSERT_NE(nullptr, channel);
  auto* port = dynamic_cast<CSerialPort*>(channel.get());
  ASSERT_NE(nullptr, port) << "the platform's serial port";
  EXPECT_FALSE(port->IsOpen());
  // The first channel is still held, so the second cannot be given the same address.
  EXPECT_NE(channel.get(), factory().get()) << "a new channel each time";
}

}  // namespace
