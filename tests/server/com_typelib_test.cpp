// The DLL's type library, resources and exports, read from the file itself.
#include <gtest/gtest.h>

#include <vector>

#include "tests/server/com_test_support.h"

namespace {

// Checks what the built DLL declares about itself against expected values written out here. The
// type library tests each load the library afresh through their fixture, then go from it to the
// class, the interface and the members, where a table gives one row per virtual-table slot. The
// resource and version tests read the DLL as plain data, while the export test loads it as a
// program. The type library hands out attribute and function records that must be given back to
// the object they came from, after the last read of their fields.
const GUID kStdOleLibId = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Each bitness carries a library of its own system kind, whose virtual-table
// entries are a pointer wide.
constexpr SHORT kEntry = static_cast<SHORT>(sizeof(void*));

// Holds the type library for one test. The reference is dropped when the fixture is destroyed, so
// no test sees another's library.
class TypeLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // REGKIND_NONE loads the library without registering it, so the test leaves the registry as it
    // was.
    const HRESULT hr = LoadTypeLibEx(DllPath().c_str(), REGKIND_NONE, lib_.Out());
    ASSERT_EQ(hr, S_OK) << "LoadTypeLibEx of the DLL's own TYPELIB resource: " << Hex(hr);
  }

  // The vtable side of the dual interface, which records the slots.
  void InterfaceSide(ComRef<ITypeInfo>* out) {
    // Looking up a dual interface by its IID gives the IDispatch view, which is not where the
    // slots are checked. The helper therefore goes on from this description to its twin.
    ComRef<ITypeInfo> dispatchSide;
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IFocuser, dispatchSide.Out()), S_OK);
    HREFTYPE ref = 0;
    // Index -1 is the special request for the other half of a dual interface; ordinary indexes
    // name the interfaces it derives from.
    ASSERT_EQ(dispatchSide->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK)
        << "a dual interface has a vtable side";
    ASSERT_EQ(dispatchSide->GetRefTypeInfo(ref, out->Out()), S_OK);
  }

  ComRef<ITypeLib> lib_;
};

TEST_F(TypeLibTest, LibraryAttributes) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  // The id is compared as literal text, so this check does not depend on a constant from a header.
  EXPECT_EQ(GuidText(attr->guid), "{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}");
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->lcid, 0x409u);
  EXPECT_EQ(attr->syskind, kOwnSysKind);
  // The loader adds FHASDISKIMAGE to any library read from a file.
  EXPECT_EQ(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0) << "no library flags of its own";
  lib_->ReleaseTLibAttr(attr);

  Bstr name, doc, helpFile;
  // 99 is a value the check does not expect, so the 0 tested below must have been written by the
  // call.
  DWORD context = 99;
  // Index -1 asks for the library's own documentation instead of that of one of its types.
  ASSERT_EQ(lib_->GetDocumentation(-1, name.Out(), doc.Out(), &context, helpFile.Out()), S_OK);
  EXPECT_EQ(name.Text(), "Halvorin");
  EXPECT_EQ(doc.Text(), "Halvorin");
  EXPECT_EQ(context, 0u);
  // The raw pointer is compared, since Text() turns a null string into the words "(null)".
  EXPECT_EQ(helpFile.Get(), nullptr) << "no help file, got " << helpFile.Text();
  EXPECT_EQ(lib_->GetTypeInfoCount(), 2u) << "the class and the interface";
}

TEST_F(TypeLibTest, ClassFocuser) {
  ComRef<ITypeInfo> info;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(CLSID_Focuser, info.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // The whole flag word is compared, so any additional flag on the class also fails the test.
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
  EXPECT_EQ(attr->cImplTypes, 1);
  info->ReleaseTypeAttr(attr);

  Bstr name, doc;
  DWORD context = 99;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), &context, nullptr), S_OK);
  EXPECT_EQ(name.Text(), "Focuser");
  EXPECT_EQ(doc.Text(), "Halvorin");
  EXPECT_EQ(context, 0u);

  INT flags = 0;
  ASSERT_EQ(info->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  // An HREFTYPE has meaning only to the type description that issued it, so both calls below go
  // through the same object.
  HREFTYPE ref = 0;
  ComRef<ITypeInfo> implemented;
  ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(info->GetRefTypeInfo(ref, implemented.Out()), S_OK);
  TYPEATTR* implAttr = nullptr;
  ASSERT_EQ(implemented->GetTypeAttr(&implAttr), S_OK);
  EXPECT_EQ(GuidText(implAttr->guid), "{D18F5E22-7A3C-4B09-8E64-F05B13C7A29E}");
  implemented->ReleaseTypeAttr(implAttr);
}

TEST_F(TypeLibTest, InterfaceIFocuser) {
  ComRef<ITypeInfo> dispatchSide;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IFocuser, dispatchSide.Out()), S_OK);
  TYPEATTR* dispAttr = nullptr;
  ASSERT_EQ(dispatchSide->GetTypeAttr(&dispAttr), S_OK);
  EXPECT_EQ(dispAttr->typekind, TKIND_DISPATCH);
  // Only these two flags are tested on the IDispatch view; the vtable view below is compared as a
  // whole.
  EXPECT_EQ(dispAttr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE),
            TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
  dispatchSide->ReleaseTypeAttr(dispAttr);

  ComRef<ITypeInfo> info;
  InterfaceSide(&info);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(attr->cFuncs, 16) << "function descriptions";
  EXPECT_EQ(attr->cVars, 0);
  // The 16 functions above are the interface's own, but the table size includes the inherited
  // slots: 3 of IUnknown, 4 of IDispatch and 16 make 23, which is 184 bytes with 8-byte pointers
  // and 92 with 4-byte ones.
  EXPECT_EQ(attr->cbSizeVft, 23 * kEntry) << "23 virtual-table entries";
  info->ReleaseTypeAttr(attr);

  Bstr name, doc;
  DWORD context = 99;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), &context, nullptr), S_OK);
  EXPECT_EQ(name.Text(), "IFocuser");
  EXPECT_EQ(doc.Text(), "Halvorin");
  EXPECT_EQ(context, 0u);

  // Derived from IDispatch out of stdole2.tlb 2.0.
  HREFTYPE ref = 0;
  ComRef<ITypeInfo> base;
  // On the vtable side, index 0 is the base interface.
  ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(info->GetRefTypeInfo(ref, base.Out()), S_OK);
  TYPEATTR* baseAttr = nullptr;
  ASSERT_EQ(base->GetTypeAttr(&baseAttr), S_OK);
  EXPECT_EQ(GuidText(baseAttr->guid), GuidText(IID_IDispatch));
  base->ReleaseTypeAttr(baseAttr);
  ComRef<ITypeLib> baseLib;
  UINT index = 0;
  ASSERT_EQ(base->GetContainingTypeLib(baseLib.Out(), &index), S_OK);
  TLIBATTR* baseLibAttr = nullptr;
  ASSERT_EQ(baseLib->GetLibAttr(&baseLibAttr), S_OK);
  EXPECT_EQ(GuidText(baseLibAttr->guid), GuidText(kStdOleLibId));
  EXPECT_EQ(baseLibAttr->wMajorVerNum, 2);
  EXPECT_EQ(baseLibAttr->wMinorVerNum, 0);
  baseLib->ReleaseTLibAttr(baseLibAttr);
}

// One expected function of the interface. A property that can be read and written takes two rows
// with the same DISPID, told apart by `kind`, because each accessor has its own slot.
struct Member {
  const char* name;
  DISPID dispid;
  INVOKEKIND kind;
  VARTYPE type;       // of the one parameter; VT_EMPTY for none
  bool pointer;       // the parameter is a pointer to `type`
  USHORT paramFlags;  // of the one parameter
  const char* param;  // its recorded name; null where none is checked
  const char* help;
};

// Marks a parameter through which a property read returns its value, the function's own return
// being the HRESULT.
constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
constexpr char kLinkHelp[] = "Set true to start link to focuser, false to shut down";
constexpr char kTempCompHelp[] =
    "When True, temperature compensation is on; Move command not available";

// In virtual-table order, from slot 7.
const Member kMembers[] = {
    {"StepSize", 1, INVOKE_PROPERTYGET, VT_R4, true, kOutRetval, "pVal",
     "Step size in microns (absolute) or speed (relative)"},
    {"SetupDialog", 2, INVOKE_FUNC, VT_EMPTY, false, 0, nullptr, "Display the setup dialog box"},
    {"MaxStep", 3, INVOKE_PROPERTYGET, VT_I4, true, kOutRetval, "pVal",
     "Maximum step position (absolute only)"},
    {"IsMoving", 4, INVOKE_PROPERTYGET, VT_BOOL, true, kOutRetval, "pVal",
     "True if focuser is currently moving"},
    {"Move", 5, INVOKE_FUNC, VT_I4, false, PARAMFLAG_NONE, "Position",
     "Move to position (absolute mode) or +/- distance (relative mode)"},
    {"Position", 6, INVOKE_PROPERTYGET, VT_I4, true, kOutRetval, "pVal",
     "Current focuser position (absolute only)"},
    {"Link", 9, INVOKE_PROPERTYGET, VT_BOOL, true, kOutRetval, "pVal", kLinkHelp},
    // GetNames by DISPID answers the read's names, so a write's parameter
    // name cannot be read back here.
    {"Link", 9, INVOKE_PROPERTYPUT, VT_BOOL, false, PARAMFLAG_FIN, nullptr, kLinkHelp},
    {"Absolute", 10, INVOKE_PROPERTYGET, VT_BOOL, true, kOutRetval, "pVal",
     "True if the focuser control is capable of absolute positioning"},
    {"TempCompAvailable", 11, INVOKE_PROPERTYGET, VT_BOOL, true, kOutRetval, "pVal",
     "True if the focuser is capable of automatic temperature compensation"},
    {"TempComp", 12, INVOKE_PROPERTYGET, VT_BOOL, true, kOutRetval, "pVal", kTempCompHelp},
    {"TempComp", 12, INVOKE_PROPERTYPUT, VT_BOOL, false, PARAMFLAG_FIN, nullptr, kTempCompHelp},
    {"Temperature", 13, INVOKE_PROPERTYGET, VT_R4, true, kOutRetval, "pVal",
     "Temperature at focuser; 100 if not available"},
    {"MaxIncrement", 14, INVOKE_PROPERTYGET, VT_I4, true, kOutRetval, "pVal",
     "Maximum increment for Move"},
    {"Stop", 15, INVOKE_FUNC, VT_EMPTY, false, 0, nullptr, "Stop focuser motion immediately"},
    {"Halt", 16, INVOKE_FUNC, VT_EMPTY, false, 0, nullptr, "method Halt"},
};

// Walks the functions by index and compares each with the table row at the same index, so a
// reordered, missing or changed member shows up under its slot number and name.
TEST_F(TypeLibTest, MembersInSlotOrder) {
  ComRef<ITypeInfo> info;
  InterfaceSide(&info);
  // The bound must equal both the number of table rows and the function count checked in
  // InterfaceIFocuser.
  for (UINT index = 0; index < 16; ++index) {
    const Member& m = kMembers[index];
    SCOPED_TRACE(std::string("slot ") + std::to_string(index + 7) + " " + m.name);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(index, &fd), S_OK);
    EXPECT_EQ(fd->memid, m.dispid);
    EXPECT_EQ(fd->invkind, m.kind);
    EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(fd->callconv, CC_STDCALL);
    // The offset is in bytes. The write of Link is row 7, so slot 14: offset 112 with 8-byte
    // pointers, 56 with 4-byte ones.
    EXPECT_EQ(fd->oVft, static_cast<SHORT>(kEntry * (7 + index))) << "virtual-table offset";
    EXPECT_EQ(fd->wFuncFlags, 0) << "neither hidden nor restricted";
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
    EXPECT_EQ(fd->cParamsOpt, 0);
    const SHORT params = m.type == VT_EMPTY ? 0 : 1;
    // This check must stop the test on a mismatch, since the first parameter's description is read
    // next.
    ASSERT_EQ(fd->cParams, params);
    if (params == 1) {
      const ELEMDESC& p = fd->lprgelemdescParam[0];
      if (m.pointer) {
        // `lptdesc` shares a union with other fields and is valid only for VT_PTR, so the type is
        // asserted before it is followed.
        ASSERT_EQ(p.tdesc.vt, VT_PTR);
        EXPECT_EQ(p.tdesc.lptdesc->vt, m.type);
      } else {
        EXPECT_EQ(p.tdesc.vt, m.type);
      }
      EXPECT_EQ(p.paramdesc.wParamFlags, m.paramFlags) << "parameter flags";
    }

    // Room for the member's name, one parameter and one more, so a surplus name would show in the
    // count. The strings belong to the caller and are freed below.
    BSTR names[3] = {};
    UINT count = 0;
    ASSERT_EQ(info->GetNames(fd->memid, names, 3, &count), S_OK);
    EXPECT_EQ(Narrow(names[0]), m.name);
    if (m.param != nullptr) {
      ASSERT_EQ(count, 2u) << "the member's name and its parameter's";
      EXPECT_EQ(Narrow(names[1]), m.param);
    } else if (params == 0) {
      EXPECT_EQ(count, 1u);
    }
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);

    Bstr doc;
    DWORD context = 99;
    ASSERT_EQ(info->GetDocumentation(fd->memid, nullptr, doc.Out(), &context, nullptr), S_OK);
    EXPECT_EQ(doc.Text(), m.help);
    EXPECT_EQ(context, 0u);
    info->ReleaseFuncDesc(fd);
  }
}

TEST_F(TypeLibTest, NoMembersSevenAndEight) {
  ComRef<ITypeInfo> info;
  InterfaceSide(&info);
  // The DISPIDs jump from 6 (Position) to 9 (Link).
  for (MEMBERID id : {7, 8}) {
    // Starts as null so that freeing it is harmless when the lookup fails and fills in nothing.
    BSTR name = nullptr;
    UINT count = 0;
    EXPECT_NE(info->GetNames(id, &name, 1, &count), S_OK) << "DISPID " << id << " has no member";
    SysFreeString(name);
  }
}

class ModuleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened as data, the DLL runs no code and its imports are not resolved, which is enough for
    // finding resources.
    module_ = LoadLibraryExW(DllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << "the DLL opens as a data file";
  }
  void TearDown() override {
    // TearDown runs even after a failed assertion in SetUp, when the handle may still be null.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(ModuleFileTest, Resources) {
  const struct {
    LPCWSTR type;
    LPCWSTR name;
    const char* what;
  } resources[] = {
      {L"TYPELIB", MAKEINTRESOURCEW(1), "type library"},
      {L"REGISTRY", MAKEINTRESOURCEW(102), "registration script"},
      {MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(201), "setup dialog template"},
      {MAKEINTRESOURCEW(2) /* RT_BITMAP */, MAKEINTRESOURCEW(204), "logo bitmap"},
  };
  for (const auto& r : resources) {
    EXPECT_NE(
        FindResourceExW(module_, r.type, r.name, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
        nullptr)
        << r.what << " in language 0x409";
  }
}

TEST_F(ModuleFileTest, VersionBlockCarriesOleSelfRegister) {
  const std::wstring path = DllPath();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u) << "a version block";
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  void* value = nullptr;
  UINT length = 99;
  // The path names the string table by language 0x0409 and code page 0x04B0 (Unicode). The
  // returned pointer leads into `block`, which must outlive its use.
  ASSERT_TRUE(
      VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\OLESelfRegister", &value, &length))
      << "the OLESelfRegister entry";
  // Both a zero length and a lone terminator count as empty; the length is tested first, so no
  // character is read when there is none.
  EXPECT_TRUE(length == 0 || static_cast<const wchar_t*>(value)[0] == L'\0')
      << "its value is empty, length " << length;
}

// Looking up exports needs the DLL loaded as a module, so this test does not use the data-file
// fixture.
TEST(ModuleExports, FourByNameWithOrdinalsOneToFour) {
  HMODULE module = LoadLibraryW(DllPath().c_str());
  ASSERT_NE(module, nullptr);
  const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                         "DllUnregisterServer"};
  for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
    // The names stand in ordinal order, so ordinal 1 is names[0]. Two failed lookups would compare
    // equal as null, which is why the name is first checked on its own.
    FARPROC byName = GetProcAddress(module, names[ordinal - 1]);
    EXPECT_NE(byName, nullptr) << names[ordinal - 1] << " is exported by name";
    EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(ordinal)))
        << names[ordinal - 1] << " has ordinal " << ordinal;
  }
  // A 32-bit stdcall build decorates a name with its argument bytes: three 4-byte arguments give
  // @12.
  EXPECT_EQ(GetProcAddress(module, "DllGetClassObject@12"), nullptr) << "no decorated names";
  FreeLibrary(module);
}

}  // namespace
