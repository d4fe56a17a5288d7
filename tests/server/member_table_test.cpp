/*
 * Checks the table that maps DISPIDs and names to CFocuser methods, and the calls made through it.
 * The plain tests compare kMembers with a hand-written copy, then try lookup, name resolution and
 * value conversion without a focuser. The fixture tests send calls through members::Invoke to a
 * real CFocuser built on a counting settings store, a clock that stands still and a scripted
 * serial channel. What those fakes record shows whether a call got as far as the object, which
 * settings were read and which bytes were sent. The driver's last error is state outside the
 * fixture, so it is cleared before each fixture test.
 */
#include "server/member_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "driver/report_error.h"

namespace {

using members::InvokeKind;
using members::Value;
using members::ValueType;

// Hands out whatever the test has put in settings and counts the reads, so a test can prove that a
// call never consulted the settings. Save overwrites the same field, so a later Load returns what
// was saved.
class CountingStore : public SettingsStore {
 public:
  DriverSettings Load() override {
    ++loads;
    return settings;
  }
  bool Save(const DriverSettings& s) override {
    settings = s;
    return true;
  }
  DriverSettings settings;
  int loads = 0;
};

// The time between two NowMs calls is 0 and SleepMs returns at once, so the tests run without real
// delays. A timeout measured on this clock never expires, so code that waits has to be ended by
// the channel's answers.
class StillClock : public DriverClock {
 public:
  uint32_t NowMs() override { return 1000; }
  void SleepMs(uint32_t) override {}
};

// Answers the link handshake and the position query; records every write.
class ScriptedChannel : public SerialChannel {
 public:
  // The vector is borrowed, not owned: it must outlive the channel, and it keeps the record after
  // the channel is gone.
  explicit ScriptedChannel(std::vector<std::string>* writes) : writes_(writes) {}
  bool Open(const char*, uint32_t, int) override { return true; }
  void Close() override {}
  bool Write(const void* buffer, uint32_t count) override {
    const std::string text(static_cast<const char*>(buffer), count);
    writes_->push_back(text);
    // The whole buffer is compared, so a command split over two writes would get no answer. Other
    // commands, such as the "FO0600" of a move, are recorded and accepted but queue nothing.
    if (text == "FMMODE") Queue("!");
    // This answer puts the focuser at position 100, the starting point for the step count checked
    // in the Move test.
    if (text == "FPOSRO") Queue("P=0100\r\n");
    return true;
  }
  // Takes bytes from the front of the queue and fails at once when there are fewer than count,
  // instead of waiting. The bytes taken by a short read are gone: asking for 3 when "!" is queued
  // copies one byte, returns false and leaves the queue empty.
  bool Read(void* buffer, uint32_t count) override {
    uint32_t n = 0;
    for (; n < count && !pending_.empty(); ++n) {
      static_cast<char*>(buffer)[n] = pending_.front();
      pending_.pop_front();
    }
    return n == count;
  }
  void Purge() override { pending_.clear(); }

 private:
  void Queue(const std::string& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::string>* writes_;
  std::deque<char> pending_;
};

class MemberTableTest : public ::testing::Test {
 protected:
  // The factory lambda keeps this and is run when the focuser asks for a channel, so channelsMade_
  // counts link attempts, not constructions of the focuser.
  MemberTableTest()
      : focuser_(
            [this] {
              ++channelsMade_;
              return std::make_unique<ScriptedChannel>(&writes_);
            },
            store_, clock_) {
    // Without this, a message left by an earlier test in the same process would break the check
    // that rejected calls leave the description empty.
    ClearLastError();
  }

  CountingStore store_;
  StillClock clock_;
  std::vector<std::string> writes_;
  int channelsMade_ = 0;
  // Must stay the last field. Members are built in declaration order and destroyed in reverse, so
  // the store, clock and write record exist before the focuser refers to them and are still alive
  // while it is destroyed.
  CFocuser focuser_;
};

// One row of the expected table. For a read, type is the type of the result; for a write, or a
// method that takes an argument, it is the argument's type; kNone marks a method without one.
struct ExpectedMember {
  int slot;
  const char* name;
  int32_t dispid;
  InvokeKind kind;
  ValueType type;
  const char* help;
  members::Entry entry;
};

constexpr char kLinkHelp[] = "Set true to start link to focuser, false to shut down";
constexpr char kTempCompHelp[] =
    "When True, temperature compensation is on; Move command not available";

// Written out by hand rather than derived from kMembers, so an accidental change there shows up as
// a difference. Slots run from 7 to 22 without a gap, while DISPIDs skip 7 and 8. DISPIDs 9 and 12
// appear twice, as a read and a write of the same property, so a DISPID alone does not identify a
// row.
const ExpectedMember kExpected[] = {
    {7, "StepSize", 1, InvokeKind::kGet, ValueType::kFloat,
     "Step size in microns (absolute) or speed (relative)", &CFocuser::get_StepSize},
    {8, "SetupDialog", 2, InvokeKind::kMethod, ValueType::kNone, "Display the setup dialog box",
     &CFocuser::SetupDialog},
    {9, "MaxStep", 3, InvokeKind::kGet, ValueType::kInt32, "Maximum step position (absolute only)",
     &CFocuser::get_MaxStep},
    {10, "IsMoving", 4, InvokeKind::kGet, ValueType::kBool, "True if focuser is currently moving",
     &CFocuser::get_IsMoving},
    {11, "Move", 5, InvokeKind::kMethod, ValueType::kInt32,
     "Move to position (absolute mode) or +/- distance (relative mode)", &CFocuser::Move},
    {12, "Position", 6, InvokeKind::kGet, ValueType::kInt32,
     "Current focuser position (absolute only)", &CFocuser::get_Position},
    {13, "Link", 9, InvokeKind::kGet, ValueType::kBool, kLinkHelp, &CFocuser::get_Link},
    {14, "Link", 9, InvokeKind::kPut, ValueType::kBool, kLinkHelp, &CFocuser::put_Link},
    {15, "Absolute", 10, InvokeKind::kGet, ValueType::kBool,
     "True if the focuser control is capable of absolute positioning", &CFocuser::get_Absolute},
    {16, "TempCompAvailable", 11, InvokeKind::kGet, ValueType::kBool,
     "True if the focuser is capable of automatic temperature compensation",
     &CFocuser::get_TempCompAvailable},
    {17, "TempComp", 12, InvokeKind::kGet, ValueType::kBool, kTempCompHelp,
     &CFocuser::get_TempComp},
    {18, "TempComp", 12, InvokeKind::kPut, ValueType::kBool, kTempCompHelp,
     &CFocuser::put_TempComp},
    {19, "Temperature", 13, InvokeKind::kGet, ValueType::kFloat,
     "Temperature at focuser; 100 if not available", &CFocuser::get_Temperature},
    {20, "MaxIncrement", 14, InvokeKind::kGet, ValueType::kInt32, "Maximum increment for Move",
     &CFocuser::get_MaxIncrement},
    {21, "Stop", 15, InvokeKind::kMethod, ValueType::kNone, "Stop focuser motion immediately",
     &CFocuser::Stop},
    {22, "Halt", 16, InvokeKind::kMethod, ValueType::kNone, "method Halt", &CFocuser::Halt},
};

TEST(MemberTable, HoldsTheSixteenMembersOfIFocuserInSlotOrder) {
  // Has to be fatal: the loop indexes kMembers by the length of kExpected and would run past the
  // end of a shorter table.
  ASSERT_EQ(members::kMembers.size(), std::size(kExpected));
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    const members::Member& m = members::kMembers[i];
    const ExpectedMember& e = kExpected[i];
    SCOPED_TRACE("row " + std::to_string(i) + ", expected " + e.name);
    EXPECT_EQ(m.slot, e.slot) << "slot";
    EXPECT_STREQ(m.name, e.name) << "name";
    EXPECT_EQ(m.dispid, e.dispid) << "DISPID";
    EXPECT_EQ(m.kind, e.kind) << "invocation kind";
    EXPECT_EQ(m.type, e.type) << "value type";
    EXPECT_STREQ(m.help, e.help) << "help string";
    // Catches a read and a write whose methods are swapped. The two Link rows have the same name,
    // DISPID, type and help, so a wrong entry would pass those checks.
    EXPECT_TRUE(m.entry == e.entry) << "entry must be the CFocuser member of that slot";
  }
}

TEST(MemberTable, FindsEachMemberByDispidAndKindAndNothingElse) {
  for (const ExpectedMember& e : kExpected) {
    const members::Member* m = members::FindMember(e.dispid, e.kind);
    // Fatal because the next line dereferences m.
    ASSERT_NE(m, nullptr) << e.name << " " << members::KindName(e.kind);
    EXPECT_EQ(m->slot, e.slot) << e.name;
  }
  // Three sorts of miss: DISPIDs in the gap (7, 8) or outside the range (0, 17, -1); writes to
  // read-only properties (3, 6, 13); and a DISPID that exists but not with that kind, such as
  // reading the method Move (5) or calling the property Link (9) as a method.
  const struct {
    int32_t dispid;
    InvokeKind kind;
  } absent[] = {{7, InvokeKind::kGet},  {8, InvokeKind::kGet},     {0, InvokeKind::kGet},
                {17, InvokeKind::kGet}, {-1, InvokeKind::kMethod}, {3, InvokeKind::kPut},
                {6, InvokeKind::kPut},  {5, InvokeKind::kGet},     {9, InvokeKind::kMethod},
                {13, InvokeKind::kPut}, {15, InvokeKind::kGet}};
  for (const auto& a : absent) {
    EXPECT_EQ(members::FindMember(a.dispid, a.kind), nullptr)
        << "no member expected for DISPID " << a.dispid << " " << members::KindName(a.kind);
  }
}

TEST(MemberTable, EntryNamesFollowTheInterface) {
  // The index is the slot less 7, so 6 and 7 are slots 13 and 14, the read and the write of Link,
  // and 4 is slot 11. The prefix comes from the kind, since both Link rows carry the same name.
  EXPECT_EQ(members::EntryName(members::kMembers[6]), "get_Link");
  EXPECT_EQ(members::EntryName(members::kMembers[7]), "put_Link");
  EXPECT_EQ(members::EntryName(members::kMembers[4]), "Move");
}

TEST(MemberTable, ResolvesNamesIgnoringAsciiCase) {
  // The unknown names are near misses: a prefix, a longer name, a trailing space or newline, a
  // non-ASCII first letter, and the entry name "get_Link", which is not a name that callers may
  // use.
  const struct {
    const char* name;
    int32_t dispid;  // -1: unknown
  } cases[] = {
      {"StepSize", 1},    {"stepsize", 1}, {"LINK", 9},         {"Link", 9},
      {"TempComp", 12},   {"Halt", 16},    {"pOSITION", 6},     {"tempcompavailable", 11},
      {"SetupDialog", 2}, {"", -1},        {"Links", -1},       {"Lin", -1},
      {"get_Link", -1},   {"Link ", -1},   {"\xC4\xBBink", -1}, {"Temperature\n", -1},
  };
  for (const auto& c : cases) {
    const char* names[] = {c.name};
    // Neither a real DISPID nor -1, so both branches below prove that the call wrote its output,
    // also when it fails.
    int32_t dispid = 12345;
    const HRESULT hr = members::GetIDsOfNames(names, 1, &dispid);
    if (c.dispid < 0) {
      EXPECT_EQ(hr, DISP_E_UNKNOWNNAME) << "'" << c.name << "' should be unknown";
      EXPECT_EQ(dispid, -1) << c.name;
    } else {
      EXPECT_EQ(hr, S_OK) << c.name;
      EXPECT_EQ(dispid, c.dispid) << c.name;
    }
  }
}

TEST(MemberTable, ResolvesAListOfNamesInOrderStoppingAtTheFirstUnknown) {
  const char* good[] = {"Move", "link", "MAXINCREMENT"};
  int32_t ids[3] = {0, 0, 0};
  EXPECT_EQ(members::GetIDsOfNames(good, 3, ids), S_OK);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 9);
  EXPECT_EQ(ids[2], 14);

  const char* bad[] = {"Position", "Focus", "Link"};
  // 77 marks places not written to: after the call, 6 and -1 must have replaced the first two and
  // the third must be untouched.
  int32_t out[3] = {77, 77, 77};
  EXPECT_EQ(members::GetIDsOfNames(bad, 3, out), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(out[0], 6) << "names before the unknown one are resolved";
  EXPECT_EQ(out[1], -1) << "the unknown name's place";
  EXPECT_EQ(out[2], 77) << "names after the unknown one are not written";
}

TEST(MemberTable, ConvertsArgumentsToTheDeclaredType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The outcome is held as a double, which represents each int32 exactly, so one column serves the
  // three result types. VARIANT_TRUE is -1: Int32(2) and Double(0.25) become -1 because they are
  // not zero, while Bool(1) keeps its 1. Halves go to the even neighbour, so 2.5 gives 2 and 3.5
  // gives 4. 2147483647.0 still fits an int32 and 2147483648.0 does not. Strings are refused even
  // when they read as a number.
  const struct {
    Value in;
    ValueType to;
    HRESULT hr;
    Value::Type outType;
    double outValue;
  } cases[] = {
      {Value::Bool(VARIANT_TRUE), ValueType::kBool, S_OK, Value::Type::kBool, -1},
      {Value::Bool(1), ValueType::kBool, S_OK, Value::Type::kBool, 1},
      {Value::Int32(2), ValueType::kBool, S_OK, Value::Type::kBool, -1},
      {Value::Int32(0), ValueType::kBool, S_OK, Value::Type::kBool, 0},
      {Value::Double(0.25), ValueType::kBool, S_OK, Value::Type::kBool, -1},
      {Value::Int32(-7), ValueType::kInt32, S_OK, Value::Type::kInt32, -7},
      {Value::Double(2.5), ValueType::kInt32, S_OK, Value::Type::kInt32, 2},
      {Value::Double(3.5), ValueType::kInt32, S_OK, Value::Type::kInt32, 4},
      {Value::Double(-2.5), ValueType::kInt32, S_OK, Value::Type::kInt32, -2},
      {Value::Float(7.0f), ValueType::kInt32, S_OK, Value::Type::kInt32, 7},
      {Value::Bool(VARIANT_TRUE), ValueType::kInt32, S_OK, Value::Type::kInt32, -1},
      {Value::Double(2147483647.0), ValueType::kInt32, S_OK, Value::Type::kInt32, 2147483647.0},
      {Value::Double(-2147483648.0), ValueType::kInt32, S_OK, Value::Type::kInt32, -2147483648.0},
      {Value::Double(2147483648.0), ValueType::kInt32, DISP_E_TYPEMISMATCH, Value::Type::kEmpty, 0},
      {Value::Double(nan), ValueType::kInt32, DISP_E_TYPEMISMATCH, Value::Type::kEmpty, 0},
      {Value::Int32(3), ValueType::kFloat, S_OK, Value::Type::kFloat, 3.0},
      {Value::String("1"), ValueType::kInt32, DISP_E_TYPEMISMATCH, Value::Type::kEmpty, 0},
      {Value::String("true"), ValueType::kBool, DISP_E_TYPEMISMATCH, Value::Type::kEmpty, 0},
      {Value::Empty(), ValueType::kBool, DISP_E_TYPEMISMATCH, Value::Type::kEmpty, 0},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(row++));
    Value out;
    EXPECT_EQ(members::ConvertValue(c.in, c.to, &out), c.hr);
    EXPECT_EQ(out.type, c.outType);
    switch (out.type) {
      case Value::Type::kBool:
        EXPECT_EQ(out.b, c.outValue);
        break;
      case Value::Type::kInt32:
        EXPECT_EQ(out.i, c.outValue);
        break;
      case Value::Type::kFloat:
        EXPECT_EQ(out.f, c.outValue);
        break;
      // Refused conversions end here: Empty carries no value, and the type has been checked
      // already.
      default:
        break;
    }
  }
}

TEST_F(MemberTableTest, RejectedCallsNeverReachTheObject) {
  // The rows go by reason: no such member, wrong number of arguments, wrong argument type. An
  // explicit Empty counts as one argument, so a write of it fails on type, while a write with no
  // arguments fails on count. 3e9 is a number but lies beyond int32.
  const struct {
    int32_t dispid;
    InvokeKind kind;
    std::vector<Value> args;
    HRESULT hr;
  } cases[] = {
      {7, InvokeKind::kGet, {}, DISP_E_MEMBERNOTFOUND},
      {8, InvokeKind::kMethod, {}, DISP_E_MEMBERNOTFOUND},
      {0, InvokeKind::kGet, {}, DISP_E_MEMBERNOTFOUND},
      {17, InvokeKind::kMethod, {}, DISP_E_MEMBERNOTFOUND},
      {3, InvokeKind::kPut, {Value::Int32(5)}, DISP_E_MEMBERNOTFOUND},
      {13, InvokeKind::kPut, {Value::Double(1.0)}, DISP_E_MEMBERNOTFOUND},
      {9, InvokeKind::kMethod, {Value::Bool(VARIANT_TRUE)}, DISP_E_MEMBERNOTFOUND},
      {5, InvokeKind::kGet, {}, DISP_E_MEMBERNOTFOUND},
      {5, InvokeKind::kMethod, {}, DISP_E_BADPARAMCOUNT},
      {5, InvokeKind::kMethod, {Value::Int32(1), Value::Int32(2)}, DISP_E_BADPARAMCOUNT},
      {9, InvokeKind::kPut, {}, DISP_E_BADPARAMCOUNT},
      {3, InvokeKind::kGet, {Value::Int32(1)}, DISP_E_BADPARAMCOUNT},
      {15, InvokeKind::kMethod, {Value::Int32(0)}, DISP_E_BADPARAMCOUNT},
      {2, InvokeKind::kMethod, {Value::Int32(0)}, DISP_E_BADPARAMCOUNT},
      {9, InvokeKind::kPut, {Value::String("yes")}, DISP_E_TYPEMISMATCH},
      {9, InvokeKind::kPut, {Value::Empty()}, DISP_E_TYPEMISMATCH},
      {12, InvokeKind::kPut, {Value::String("on")}, DISP_E_TYPEMISMATCH},
      {5, InvokeKind::kMethod, {Value::String("700")}, DISP_E_TYPEMISMATCH},
      {5, InvokeKind::kMethod, {Value::Double(3e9)}, DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DISPID " + std::to_string(c.dispid) + " " + members::KindName(c.kind) + " with " +
                 std::to_string(c.args.size()) + " argument(s)");
    // A non-empty start value makes the Empty check below prove that Invoke cleared the result.
    Value result = Value::Int32(99);
    EXPECT_EQ(members::Invoke(focuser_, c.dispid, c.kind, c.args, &result), c.hr);
    EXPECT_EQ(result.type, Value::Type::kEmpty) << "no result for a rejected call";
  }
  // One focuser served all rows, so these totals cover the whole loop and the focuser's
  // construction as well.
  EXPECT_EQ(channelsMade_, 0) << "no link attempted";
  EXPECT_EQ(store_.loads, 0) << "no member read the settings";
  EXPECT_TRUE(writes_.empty()) << "nothing sent";
  EXPECT_EQ(LastError().description, "") << "no member failed";
}

TEST_F(MemberTableTest, ReadsReturnTheDeclaredTypes) {
  // Setting the model after the focuser was built still works, because construction does not read
  // the store; the test above finds loads at 0.
  store_.settings.model = 1;
  Value v;
  ASSERT_EQ(members::Invoke(focuser_, 3, InvokeKind::kGet, {}, &v), S_OK);
  EXPECT_EQ(v.type, Value::Type::kInt32);
  EXPECT_EQ(v.i, 10000) << "MaxStep of the second model";
  ASSERT_EQ(members::Invoke(focuser_, 1, InvokeKind::kGet, {}, &v), S_OK);
  EXPECT_EQ(v.type, Value::Type::kFloat);
  // The f matters: 2.54 as a double differs from the nearest float, and the comparison is exact.
  EXPECT_EQ(v.f, 2.54f) << "StepSize of the second model";
  ASSERT_EQ(members::Invoke(focuser_, 10, InvokeKind::kGet, {}, &v), S_OK);
  EXPECT_EQ(v.type, Value::Type::kBool);
  EXPECT_EQ(v.b, VARIANT_TRUE) << "Absolute";
  ASSERT_EQ(members::Invoke(focuser_, 9, InvokeKind::kGet, {}, &v), S_OK);
  EXPECT_EQ(v.b, VARIANT_FALSE) << "Link before linking";
}

TEST_F(MemberTableTest, WritesAndMethodsGetConvertedArguments) {
  Value v = Value::Int32(5);
  // The Int32 1 reaches put_Link as a VARIANT_BOOL, which exercises conversion on the way to a
  // member that really runs.
  ASSERT_EQ(members::Invoke(focuser_, 9, InvokeKind::kPut, {Value::Int32(1)}, &v), S_OK)
      << LastError().description;
  EXPECT_EQ(v.type, Value::Type::kEmpty) << "a write returns nothing";
  EXPECT_EQ(channelsMade_, 1);
  ASSERT_EQ(members::Invoke(focuser_, 9, InvokeKind::kGet, {}, &v), S_OK);
  EXPECT_EQ(v.b, VARIANT_TRUE) << "Link after a write of 1";

  // Drops the link traffic so that the last write below can only come from the move.
  writes_.clear();
  ASSERT_EQ(members::Invoke(focuser_, 5, InvokeKind::kMethod, {Value::Double(700.5)}, &v), S_OK)
      << LastError().description;
  ASSERT_FALSE(writes_.empty());
  // 700.5 is a tie and goes to the even 700; 700 - 100 = 600 steps outward. Rounding up would have
  // sent "FO0601".
  EXPECT_EQ(writes_.back(), "FO0600") << "700.5 rounds to 700; the focuser stood at 100";
}

TEST_F(MemberTableTest, MemberFailuresPassThroughWithTheDriversMessage) {
  Value v = Value::Int32(5);
  // Unlike a rejected call, this one finds its member and runs it, so the failure comes from
  // CFocuser and leaves a message. The second failure below then replaces the first one's text.
  EXPECT_EQ(members::Invoke(focuser_, 16, InvokeKind::kMethod, {}, &v), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError().description, "Not Supported");
  EXPECT_EQ(v.type, Value::Type::kEmpty);
  EXPECT_EQ(members::Invoke(focuser_, 6, InvokeKind::kGet, {}, &v), DISP_E_EXCEPTION);
  EXPECT_EQ(LastError().description, "Link fail") << "Position without a link";
  EXPECT_EQ(v.type, Value::Type::kEmpty) << "a failed read returns nothing";
}

}  // namespace
