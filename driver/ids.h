// Identifiers of the COM class, its interface and its type library, as text.
// The Windows server also has them as GUID values generated from the IDL.
#pragma once

namespace ids {
inline constexpr char kFocuserClsid[] = "{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}";
inline constexpr char kIFocuserIid[] = "{D18F5E22-7A3C-4B09-8E64-F05B13C7A29E}";
inline constexpr char kTypeLibId[] = "{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}";
inline constexpr char kProgId[] = "Halvorin.Focuser.1";
inline constexpr char kVersionIndependentProgId[] = "Halvorin.Focuser";
}  // namespace ids
