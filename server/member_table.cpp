/*
 * Holds the constant table of focuser members and carries out late-bound calls over it. A caller
 * turns a name into a DISPID with GetIDsOfNames, then passes that DISPID and a kind to Invoke.
 * Invoke finds the row, checks the argument count, converts the argument to the row's type and
 * calls through the row's member pointer. A compile-time check ties each row's position, kind and
 * type to its pointer signature, and the call step relies on that without checking again. The
 * table is the only shared state and is constant.
 */
#include "server/member_table.h"

#include <cmath>
#include <limits>
#include <utility>

namespace members {

namespace {

using K = InvokeKind;
using T = ValueType;

constexpr char kLinkHelp[] = "Set true to start link to focuser, false to shut down";
constexpr char kTempCompHelp[] =
    "When True, temperature compensation is on; Move command not available";

}  // namespace

// A row's index plus 7 must equal its slot, so a new row can't be inserted or moved without
// renumbering. The read and write rows of a property share name and DISPID and differ in kind:
// "Link" is DISPID 9 in both slot 13 and slot 14. DISPIDs need not be consecutive; 7 and 8 have no
// row.
constexpr std::array<Member, kMemberCount> kMembers = {{
    {7, "StepSize", 1, K::kGet, T::kFloat, "Step size in microns (absolute) or speed (relative)",
     &CFocuser::get_StepSize},
    {8, "SetupDialog", 2, K::kMethod, T::kNone, "Display the setup dialog box",
     &CFocuser::SetupDialog},
    {9, "MaxStep", 3, K::kGet, T::kInt32, "Maximum step position (absolute only)",
     &CFocuser::get_MaxStep},
    {10, "IsMoving", 4, K::kGet, T::kBool, "True if focuser is currently moving",
     &CFocuser::get_IsMoving},
    {11, "Move", 5, K::kMethod, T::kInt32,
     "Move to position (absolute mode) or +/- distance (relative mode)", &CFocuser::Move},
    {12, "Position", 6, K::kGet, T::kInt32, "Current focuser position (absolute only)",
     &CFocuser::get_Position},
    {13, "Link", 9, K::kGet, T::kBool, kLinkHelp, &CFocuser::get_Link},
    {14, "Link", 9, K::kPut, T::kBool, kLinkHelp, &CFocuser::put_Link},
    {15, "Absolute", 10, K::kGet, T::kBool,
     "True if the focuser control is capable of absolute positioning", &CFocuser::get_Absolute},
    {16, "TempCompAvailable", 11, K::kGet, T::kBool,
     "True if the focuser is capable of automatic temperature compensation",
     &CFocuser::get_TempCompAvailable},
    {17, "TempComp", 12, K::kGet, T::kBool, kTempCompHelp, &CFocuser::get_TempComp},
    {18, "TempComp", 12, K::kPut, T::kBool, kTempCompHelp, &CFocuser::put_TempComp},
    {19, "Temperature", 13, K::kGet, T::kFloat, "Temperature at focuser; 100 if not available",
     &CFocuser::get_Temperature},
    {20, "MaxIncrement", 14, K::kGet, T::kInt32, "Maximum increment for Move",
     &CFocuser::get_MaxIncrement},
    {21, "Stop", 15, K::kMethod, T::kNone, "Stop focuser motion immediately", &CFocuser::Stop},
    {22, "Halt", 16, K::kMethod, T::kNone, "method Halt", &CFocuser::Halt},
}};

namespace {

// The entry's signature must be the one that its kind and type call for, or
// Invoke would reach the wrong alternative.
constexpr bool EntryMatches(const Member& m) {
  switch (m.kind) {
    case K::kGet:
      return (m.type == T::kFloat && std::holds_alternative<GetFloat>(m.entry)) ||
             (m.type == T::kInt32 && std::holds_alternative<GetInt32>(m.entry)) ||
             (m.type == T::kBool && std::holds_alternative<GetBool>(m.entry));
    case K::kPut:
      return m.type == T::kBool && std::holds_alternative<PutBool>(m.entry);
    case K::kMethod:
      return (m.type == T::kNone && std::holds_alternative<Call>(m.entry)) ||
             (m.type == T::kInt32 && std::holds_alternative<CallInt32>(m.entry));
  }
  return false;
}

// Evaluated by the compiler through the static_assert below, so a wrong row stops the build. Index
// 0 must hold slot 7 and index 15 slot 22.
constexpr bool TableIsConsistent() {
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (kMembers[i].slot != static_cast<int>(i) + 7) return false;
    if (!EntryMatches(kMembers[i])) return false;
  }
  return true;
}
static_assert(TableIsConsistent(), "member entries out of step with their slots, kinds or types");

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  // The loop stops at the first terminator, so this is true only when both strings end together.
  // "Link" against "LinkX" compares the terminator with 'X' and fails.
  return *a == *b;
}

bool IsNumeric(Value::Type t) {
  return t == Value::Type::kBool || t == Value::Type::kInt32 || t == Value::Type::kFloat ||
         t == Value::Type::kDouble;
}

// A boolean contributes its stored number, so COM's VARIANT_TRUE, which is -1, becomes -1.0 and
// converts to the integer -1, not 1. Callers filter with IsNumeric first; the default branch only
// gives other tags a defined result.
double AsDouble(const Value& v) {
  switch (v.type) {
    case Value::Type::kBool:
      return v.b;
    case Value::Type::kInt32:
      return v.i;
    case Value::Type::kFloat:
      return v.f;
    case Value::Type::kDouble:
      return v.d;
    default:
      return 0.0;
  }
}

// Calls the entry, the single argument (if any) already converted.
HRESULT CallEntry(CFocuser& object, const Member& m, const Value& arg, Value* result) {
  // The alternative held in the entry alone selects the call. The branches that pass arg.b or
  // arg.i don't look at the argument's tag: Invoke has converted it to m.type, and the table check
  // guarantees that this type fits the signature.
  HRESULT hr = S_OK;
  if (auto* getFloat = std::get_if<GetFloat>(&m.entry)) {
    float v = 0.0f;
    hr = (object.**getFloat)(&v);
    *result = Value::Float(v);
  } else if (auto* getInt = std::get_if<GetInt32>(&m.entry)) {
    int32_t v = 0;
    hr = (object.**getInt)(&v);
    *result = Value::Int32(v);
  } else if (auto* getBool = std::get_if<GetBool>(&m.entry)) {
    VARIANT_BOOL v = VARIANT_FALSE;
    hr = (object.**getBool)(&v);
    *result = Value::Bool(v);
  } else if (auto* putBool = std::get_if<PutBool>(&m.entry)) {
    hr = (object.**putBool)(arg.b);
  } else if (auto* callInt = std::get_if<CallInt32>(&m.entry)) {
    hr = (object.**callInt)(arg.i);
  } else if (auto* call = std::get_if<Call>(&m.entry)) {
    hr = (object.**call)();
  }
  // A failed read leaves nothing to hand back.
  if (hr != S_OK) *result = Value::Empty();
  // Any code other than S_OK counts as a failed read here, including success codes such as
  // S_FALSE, so the caller gets the code with an empty result.
  return hr;
}

}  // namespace

// Both parts must match, since a DISPID alone can name two rows. DISPID 3 with kPut gives null
// because only a read row exists. The pointer refers into the table and stays valid for the life
// of the program.
const Member* FindMember(int32_t dispid, InvokeKind kind) {
  for (const Member& m : kMembers) {
    if (m.dispid == dispid && m.kind == kind) return &m;
  }
  return nullptr;
}

size_t ArgumentCount(const Member& member) {
  // A read's type describes what comes back, not an argument, so it must be ruled out before the
  // type is examined.
  if (member.kind == K::kGet) return 0;
  return member.type == T::kNone ? 0 : 1;
}

std::string EntryName(const Member& member) {
  switch (member.kind) {
    case K::kGet:
      return std::string("get_") + member.name;
    case K::kPut:
      return std::string("put_") + member.name;
    case K::kMethod:
      break;
  }
  return member.name;
}

const char* KindName(InvokeKind kind) {
  switch (kind) {
    case K::kGet:
      return "get";
    case K::kPut:
      return "put";
    case K::kMethod:
      return "method";
  }
  return "";
}

const char* TypeName(ValueType type) {
  switch (type) {
    case T::kFloat:
      return "float";
    case T::kInt32:
      return "int32";
    case T::kBool:
      return "bool";
    case T::kNone:
      break;
  }
  return "none";
}

HRESULT GetIDsOfNames(const char* const* names, size_t count, int32_t* dispids) {
  // Null arrays are accepted when count is zero, as nothing is then read or written.
  if (count > 0 && (names == nullptr || dispids == nullptr)) return E_POINTER;
  for (size_t n = 0; n < count; ++n) {
    const Member* found = nullptr;
    if (names[n] != nullptr) {
      for (const Member& m : kMembers) {
        // The first match is enough: rows with the same name carry the same DISPID, so it doesn't
        // matter whether the read or the write row is found.
        if (EqualsIgnoringCase(m.name, names[n])) {
          found = &m;
          break;
        }
      }
    }
    // A null name ends up here as an unknown one. For "move", "bogus", "Halt" the output is 5,
    // then -1, and the third place keeps what it held.
    if (found == nullptr) {
      dispids[n] = -1;
      return DISP_E_UNKNOWNNAME;
    }
    dispids[n] = found->dispid;
  }
  return S_OK;
}

Value Value::Bool(VARIANT_BOOL v) {
  Value r;
  r.type = Type::kBool;
  r.b = v;
  return r;
}

Value Value::Int32(int32_t v) {
  Value r;
  r.type = Type::kInt32;
  r.i = v;
  return r;
}

Value Value::Float(float v) {
  Value r;
  r.type = Type::kFloat;
  r.f = v;
  return r;
}

Value Value::Double(double v) {
  Value r;
  r.type = Type::kDouble;
  r.d = v;
  return r;
}

Value Value::String(std::string v) {
  Value r;
  r.type = Type::kString;
  r.s = std::move(v);
  return r;
}

HRESULT ConvertValue(const Value& in, ValueType to, Value* out) {
  if (!IsNumeric(in.type)) return DISP_E_TYPEMISMATCH;
  switch (to) {
    case T::kBool:
      // The boolean is copied whole, so a stored 1 stays 1 and isn't normalised to VARIANT_TRUE;
      // only other numeric types go through the comparison with zero.
      if (in.type == Value::Type::kBool) {
        *out = in;
      } else {
        *out = Value::Bool(AsDouble(in) != 0.0 ? VARIANT_TRUE : VARIANT_FALSE);
      }
      return S_OK;
    case T::kInt32: {
      if (in.type == Value::Type::kInt32) {
        *out = in;
        return S_OK;
      }
      // nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5
      // gives 4. The range is tested after rounding and before the cast, which would be undefined
      // out of range. So 2147483647.4 is accepted, while 2147483647.5 rounds up to 2147483648 and
      // is refused.
      const double rounded = std::nearbyint(AsDouble(in));
      if (!std::isfinite(rounded) || rounded < std::numeric_limits<int32_t>::min() ||
          rounded > std::numeric_limits<int32_t>::max()) {
        return DISP_E_TYPEMISMATCH;
      }
      *out = Value::Int32(static_cast<int32_t>(rounded));
      return S_OK;
    }
    // Large integers can lose their last digits: 16777217 becomes 16777216.0f.
    case T::kFloat:
      *out = Value::Float(static_cast<float>(AsDouble(in)));
      return S_OK;
    case T::kNone:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT Invoke(CFocuser& object, int32_t dispid, InvokeKind kind, const std::vector<Value>& args,
               Value* result) {
  // Gives the later steps a place to write when the caller wants no result, so they need no null
  // test. The result is emptied before the first check, so an early failure never leaves an old
  // value in it.
  Value discard;
  if (result == nullptr) result = &discard;
  *result = Value::Empty();
  const Member* m = FindMember(dispid, kind);
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  // This check leaves at most one argument, which is why only args[0] is converted below.
  // Conversion comes before the call, so a bad argument never reaches the object.
  if (args.size() != ArgumentCount(*m)) return DISP_E_BADPARAMCOUNT;
  Value arg;
  if (!args.empty()) {
    const HRESULT hr = ConvertValue(args[0], m->type, &arg);
    if (hr != S_OK) return hr;
  }
  return CallEntry(object, *m, arg, result);
}

const char* DispatchErrorText(HRESULT hr) {
  switch (hr) {
    case DISP_E_UNKNOWNNAME:
      return "Unknown name";
    case DISP_E_MEMBERNOTFOUND:
      return "Member not found";
    case DISP_E_BADPARAMCOUNT:
      return "Invalid number of parameters";
    case DISP_E_TYPEMISMATCH:
      return "Type mismatch";
    default:
      return "";
  }
}

}  // namespace members
