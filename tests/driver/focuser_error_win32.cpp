/*
 * Checks the error object that ReportError leaves on the calling thread, first through the Windows
 * calls and then through LastError. GetErrorInfo takes the object off the thread, while LastError
 * must give the same answer until ClearLastError is called.
 */
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "driver/ids.h"
#include "driver/report_error.h"

namespace {

const GUID kIFocuserIid = {
    0xD18F5E22, 0x7A3C, 0x4B09, {0x8E, 0x64, 0xF0, 0x5B, 0x13, 0xC7, 0xA2, 0x9E}};

TEST(FocuserErrorObject, ReportErrorLeavesACOMErrorObject) {
  // Removes any object left on this thread, so the one found below can only come from ReportError.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(DISP_E_EXCEPTION, ReportError("Link fail"));

  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info)) << "the thread holds an error object";
  ASSERT_NE(nullptr, info);
  GUID iid{};
  EXPECT_EQ(S_OK, info->GetGUID(&iid));
  EXPECT_TRUE(IsEqualGUID(kIFocuserIid, iid)) << "the interface is IFocuser";
  BSTR description = nullptr;
  ASSERT_EQ(S_OK, info->GetDescription(&description));
  EXPECT_STREQ(L"Link fail", description);
  // The caller owns both the string and the reference to the error object.
  SysFreeString(description);
  info->Release();
}

TEST(FocuserErrorObject, LastErrorDoesNotConsumeTheObject) {
  ReportError("Value out of range");
  const ErrorRecord first = LastError();
  const ErrorRecord second = LastError();
  EXPECT_EQ("Value out of range", first.description);
  EXPECT_EQ(ids::kIFocuserIid, first.interfaceId);
  EXPECT_EQ(first.description, second.description) << "read back twice";
  ClearLastError();
  EXPECT_EQ("", LastError().description);
  EXPECT_EQ("", LastError().interfaceId);
}

}  // namespace
