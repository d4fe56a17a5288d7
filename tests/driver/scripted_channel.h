// Test doubles for the driver object: a fake clock, a settings store in memory
// and a scripted serial line that records every channel call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_clock.h"
#include "driver/focuser.h"
#include "driver/serial_channel.h"
#include "settings/settings.h"

// Time moves only when the code under test waits: by the pause on SleepMs, and
// by the line (see ScriptedLine).
class FakeClock final : public DriverClock {
 public:
  explicit FakeClock(uint32_t start = 5000) : now(start) {}
  uint32_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  uint32_t now;
  std::vector<uint32_t> sleeps;
};

struct FakeSettings final : SettingsStore {
  DriverSettings values;
  int loads = 0;
  DriverSettings Load() override {
    ++loads;
    return values;
  }
  bool Save(const DriverSettings& s) override {
    values = s;
    return true;
  }
};

// The far end of every channel a focuser object makes. Replies are given per
// command: each write of a command takes the next reply of its list (after the
// list, the command's standing reply, if any) and puts it in the receive buffer.
// A read takes what the buffer holds, up to the count asked for; when that is
// short, the read lasts its full time-out on the clock, as the real port does.
class ScriptedLine {
 public:
  explicit ScriptedLine(FakeClock& clock) : clock_(clock) {}

  void Reply(const std::string& command, std::vector<std::string> replies) {
    auto& queue = replies_[command];
    queue.insert(queue.end(), replies.begin(), replies.end());
  }
  void Always(const std::string& command, const std::string& reply) { standing_[command] = reply; }
  // The focuser sends these bytes now, unasked (a move's "*", noise).
  void Send(const std::string& bytes) { received += bytes; }
  // One chunk arrives just before each of the next reads.
  void ArriveBeforeReads(std::vector<std::string> chunks) {
    arrivals_.insert(arrivals_.end(), chunks.begin(), chunks.end());
  }

  ChannelFactory Factory() {
    return [this]() -> std::unique_ptr<SerialChannel> { return std::make_unique<Channel>(*this); };
  }

  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    for (const auto& c : calls)
      if (c.rfind("Write ", 0) == 0) writes.push_back(c.substr(6));
    return writes;
  }
  size_t Count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // "Open <name> <baud> <parity>", "Purge", "Write <bytes>", "Read <count>",
  // "ReadReply <count>", "Close", "Destroyed", in the order made.
  std::vector<std::string> calls;
  bool openSucceeds = true;
  // What Write answers. The focuser still takes the bytes: the driver never
  // acts on a write's result, so a false one changes nothing by itself.
  bool writeSucceeds = true;
  std::string staleOnOpen;  // bytes waiting in the port when it opens
  std::string received;     // sent by the focuser, not yet read
  int liveChannels = 0;

  static uint32_t WireMs(uint32_t bytes) { return (bytes * 521 + 999) / 1000; }
  static uint32_t ReadTimeoutMs(uint32_t count) { return 4 * count + 100; }

 private:
  class Channel final : public SerialChannel {
   public:
    explicit Channel(ScriptedLine& line) : line_(line) { ++line_.liveChannels; }
    ~Channel() override {
      line_.calls.push_back("Destroyed");
      --line_.liveChannels;
    }
    bool Open(const char* name, uint32_t baud, int parity) override {
      line_.calls.push_back("Open " + std::string(name) + " " + std::to_string(baud) + " " +
                            std::to_string(parity));
      if (line_.openSucceeds) line_.received += line_.staleOnOpen;
      return line_.openSucceeds;
    }
    void Close() override { line_.calls.push_back("Close"); }
    bool Write(const void* buffer, uint32_t count) override {
      const std::string bytes(static_cast<const char*>(buffer), count);
      line_.calls.push_back("Write " + bytes);
      line_.clock_.now += WireMs(count);
      auto& queue = line_.replies_[bytes];
      if (!queue.empty()) {
        line_.received += queue.front();
        queue.pop_front();
      } else if (line_.standing_.count(bytes) != 0) {
        line_.received += line_.standing_[bytes];
      }
      return line_.writeSucceeds;
    }
    bool Read(void* buffer, uint32_t count) override {
      line_.calls.push_back("Read " + std::to_string(count));
      if (!line_.arrivals_.empty()) {
        line_.received += line_.arrivals_.front();
        line_.arrivals_.pop_front();
      }
      const size_t got = std::min<size_t>(count, line_.received.size());
      std::memcpy(buffer, line_.received.data(), got);
      line_.received.erase(0, got);
      if (got < count) line_.clock_.now += ReadTimeoutMs(count);
      return got == count;
    }
    // Takes the bytes one at a time, as they would arrive, until the reply is
    // whole; only a reply that never is lasts the time-out.
    bool ReadReply(void* buffer, uint32_t max, const ReplyComplete& complete) override {
      line_.calls.push_back("ReadReply " + std::to_string(max));
      if (!line_.arrivals_.empty()) {
        line_.received += line_.arrivals_.front();
        line_.arrivals_.pop_front();
      }
      auto* bytes = static_cast<char*>(buffer);
      uint32_t got = 0;
      while (got < max && !line_.received.empty()) {
        bytes[got++] = line_.received[0];
        line_.received.erase(0, 1);
        if (complete(bytes, got)) return true;
      }
      if (got < max) line_.clock_.now += ReadTimeoutMs(max);
      return got == max;
    }
    void Purge() override {
      line_.calls.push_back("Purge");
      line_.received.clear();
    }

   private:
    ScriptedLine& line_;
  };

  FakeClock& clock_;
  std::map<std::string, std::deque<std::string>> replies_;
  std::map<std::string, std::string> standing_;
  std::deque<std::string> arrivals_;
};

// A focuser object on a scripted line, with a fake clock and settings.
struct ScriptedFocuser {
  FakeClock clock;
  FakeSettings settings;
  ScriptedLine line{clock};
  std::unique_ptr<CFocuser> focuser = std::make_unique<CFocuser>(line.Factory(), settings, clock);

  // Links at the first handshake attempt and forgets the link's calls.
  bool Link() {
    line.Reply("FMMODE", {"!"});
    const bool ok = focuser->put_Link(VARIANT_TRUE) == S_OK;
    line.calls.clear();
    return ok;
  }
};
