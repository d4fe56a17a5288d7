// The members of IFocuser as a constant table, and name lookup and invocation
// by dispatch identifier over it: the portable stand-in for the type
// information's GetIDsOfNames and Invoke. The Windows type library describes
// the same members; the command-line tool is built on this table so the two
// surfaces cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "driver/com_types.h"
#include "driver/focuser.h"

namespace members {

enum class InvokeKind { kGet, kPut, kMethod };

// The declared type of a member's value: what a read returns, what a write or
// a method takes. kNone for a method without an argument.
enum class ValueType { kNone, kFloat, kInt32, kBool };

using GetFloat = HRESULT (CFocuser::*)(float*);
using GetInt32 = HRESULT (CFocuser::*)(int32_t*);
using GetBool = HRESULT (CFocuser::*)(VARIANT_BOOL*);
using PutBool = HRESULT (CFocuser::*)(VARIANT_BOOL);
using CallInt32 = HRESULT (CFocuser::*)(int32_t);
using Call = HRESULT (CFocuser::*)();
using Entry = std::variant<GetFloat, GetInt32, GetBool, PutBool, CallInt32, Call>;

struct Member {
  int slot;          // virtual-table slot of IFocuser
  const char* name;  // property or method name
  int32_t dispid;
  InvokeKind kind;
  ValueType type;
  const char* help;
  Entry entry;
};

inline constexpr size_t kMemberCount = 16;

// In virtual-table order, slots 7 to 22.
extern const std::array<Member, kMemberCount> kMembers;

// The member with this DISPID and kind, or null.
const Member* FindMember(int32_t dispid, InvokeKind kind);

// How many arguments an invocation of the member takes: 0 or 1.
size_t ArgumentCount(const Member& member);

// The entry's name in the interface: "get_Link", "put_Link", "Move".
std::string EntryName(const Member& member);

// "get", "put", "method"; "float", "int32", "bool", "none".
const char* KindName(InvokeKind kind);
const char* TypeName(ValueType type);

// Resolves each name to its DISPID, ignoring ASCII case. Names are resolved in
// order; at the first unknown name its place gets -1, the later places are not
// written, and the result is DISP_E_UNKNOWNNAME.
HRESULT GetIDsOfNames(const char* const* names, size_t count, int32_t* dispids);

// A small variant: a type tag and its value.
struct Value {
  enum class Type { kEmpty, kBool, kInt32, kFloat, kDouble, kString };
  Type type = Type::kEmpty;
  VARIANT_BOOL b = VARIANT_FALSE;
  int32_t i = 0;
  float f = 0.0f;
  double d = 0.0;
  std::string s;

  static Value Empty() { return Value{}; }
  static Value Bool(VARIANT_BOOL v);
  static Value Int32(int32_t v);
  static Value Float(float v);
  static Value Double(double v);
  static Value String(std::string v);
};

// Converts `in` to the declared type `to`. Booleans: any nonzero number is
// VARIANT_TRUE, a boolean keeps its value. Integers: from any numeric value,
// fractions rounded half to even; beyond 32 bits, not finite, text or empty is
// DISP_E_TYPEMISMATCH. Floats: from any numeric value.
HRESULT ConvertValue(const Value& in, ValueType to, Value* out);

// Calls the member with this DISPID and kind on `object`, the arguments
// converted to the declared type. Writes the read value into `result` (when
// not null; Empty for writes and methods). Fails without calling the object:
// DISP_E_MEMBERNOTFOUND when there is no such member (DISPIDs 7 and 8, or a
// write of a read-only property), DISP_E_BADPARAMCOUNT for the wrong number of
// arguments, DISP_E_TYPEMISMATCH when an argument does not convert. Otherwise
// the member's own result; a failing member has left its message in
// LastError().
HRESULT Invoke(CFocuser& object, int32_t dispid, InvokeKind kind, const std::vector<Value>& args,
               Value* result);

// Text for the dispatch failures above, for a user: "Unknown name" and so on;
// empty for other codes.
const char* DispatchErrorText(HRESULT hr);

}  // namespace members
