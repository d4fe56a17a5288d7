// The Win32 setup dialog, driven the way a user would: the test thread runs
// the modal dialog while a second thread finds it on screen, reads its
// controls and clicks them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <string>
#include <thread>

#include "driver/focuser.h"
#include "settings/dialog/setup_dialog.h"
#include "settings/dialog/setup_dialog_ids.h"
#include "tests/dialog/dialog_driver_win32.h"
#include "tests/dialog/fake_store.h"

namespace {

using namespace std::chrono_literals;

using dialog_driver::Checked;
using dialog_driver::Click;
using dialog_driver::Enabled;
using dialog_driver::kCaption;
using dialog_driver::RequestScreenshot;
using dialog_driver::WaitForVisibleDialog;
using dialog_driver::WaitUntilClosed;

// Set once before the tests start and read afterwards by the driver threads. A new thread does not
// inherit the desktop its creator switched to, and FindWindow searches the calling thread's
// desktop, so each driver thread has to attach itself to this one first.
HDESK testDesktop = nullptr;

// GoogleTest calls SetUp on the main thread before the first test. That thread later opens the
// dialogs, and at this point it owns no window yet, so it can still change desktops.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testDesktop = dialog_driver::UseOwnDesktop("halvorin-dialog-test"); }
};

// The registration has to happen before RUN_ALL_TESTS, so it is done by initializing a
// namespace-scope variable. GoogleTest takes ownership of the object and deletes it itself;
// nothing here may do so.
const auto* const desktopEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Works from the driver thread because the control belongs to the same process: GetWindowTextA
// then sends WM_GETTEXT and waits for the answer. Text beyond 255 characters is cut off.
std::string Text(HWND control) {
  char buffer[256] = {};
  GetWindowTextA(control, buffer, sizeof buffer);
  return buffer;
}

std::string ListEntry(HWND dlg, int index) {
  char buffer[64] = {};
  if (SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETLBTEXT, static_cast<WPARAM>(index),
                          reinterpret_cast<LPARAM>(buffer)) == CB_ERR) {
    return "<none>";
  }
  return buffer;
}

// A key typed into the dialog: posted to the focused control, where the
// dialog manager's message loop sees it.
void PressKey(HWND dlg, WPARAM key) {
  // Focus is kept per thread, so GetFocus on the driver thread would not report the dialog's
  // focused control. cbSize must be set first or the call fails, leaving hwndFocus null and
  // sending the key to the dialog itself.
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(dlg, nullptr), &info);
  HWND target = info.hwndFocus ? info.hwndFocus : dlg;
  // PostMessageA returns at once, so the key may still be unhandled when this function ends; a
  // caller that needs its effect has to wait. In the last argument, 1 is the repeat count. For the
  // key-up, bits 30 and 31 are set as well: the key was down before and is now being released.
  PostMessageA(target, WM_KEYDOWN, key, 1);
  PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

// Runs the dialog on this thread while `drive` works it from a second one.
// Returns RunSetupDialog's result.
int RunDriven(SettingsStore& store, const std::function<void(HWND)>& drive) {
  // The lambdas may capture the caller's locals by reference, because the driver thread is joined
  // before this call returns.
  return dialog_driver::RunDriven(
      testDesktop, [&] { return RunSetupDialog(store); }, drive);
}

// One row of the opening test: `stored` is what the store holds before Load limits it, the middle
// fields are what the controls must then show, and `saved` is what OK must write back without
// further input.
struct OpenCase {
  const char* what;
  DriverSettings stored;
  // Zero-based list index, one less than the COM number: 31 stands for COM32.
  int selected;
  int probeState;
  int modelButton;
  int profileButton;
  bool profileEnabled;
  DriverSettings saved;
};

// In the first row the stored {40, 5, 7, 1} must appear as port index 31, probe off, second model
// and Profile B, and OK must write {31, 0, 1, 1}. In the last row a stored probe value of 2 shows
// as a plain check and comes back as 1.
TEST(SetupDialogGui, ShowsStoredSettingsAndOkWritesWhatIsShown) {
  // clang-format off
  const OpenCase cases[] = {
      // what                         stored         port  probe box       model            profile        enabled saved
      {"limited values",              {40, 5, 7, 1}, 31,   BST_UNCHECKED,  IDC_MODEL_RIVA3, IDC_PROFILE_B, false,  {31, 0, 1, 1}},
      {"probe attached",              {3, 1, 0, 0},  3,    BST_CHECKED,    IDC_MODEL_DOVA,  IDC_PROFILE_A, true,   {3, 1, 0, 0}},
      {"Probe 2 on a two-state box",  {0, 2, 1, 0},  0,    BST_CHECKED,    IDC_MODEL_RIVA3, IDC_PROFILE_A, true,   {0, 1, 1, 0}},
  };
  // clang-format on

  for (const OpenCase& c : cases) {
    // A new store for each row, so that the count of saves below concerns this row alone.
    FakeSettingsStore store(c.stored);
    const int result = RunDriven(store, [&](HWND dlg) {
      EXPECT_EQ(SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETCOUNT, 0, 0), 32) << c.what;
      EXPECT_EQ(ListEntry(dlg, 0), "COM1");
      EXPECT_EQ(ListEntry(dlg, 31), "COM32");
      EXPECT_EQ(SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETCURSEL, 0, 0), c.selected)
          << c.what << ": selected port";
      EXPECT_EQ(SendDlgItemMessageA(dlg, IDC_PROBE_ATTACHED, BM_GETCHECK, 0, 0), c.probeState)
          << c.what << ": probe check box";
      // Each pair is tested from both sides: the expected button must be checked and its partner
      // must not be, which a check of the expected button alone would miss.
      const int otherModel = c.modelButton == IDC_MODEL_DOVA ? IDC_MODEL_RIVA3 : IDC_MODEL_DOVA;
      const int otherProfile = c.profileButton == IDC_PROFILE_A ? IDC_PROFILE_B : IDC_PROFILE_A;
      EXPECT_TRUE(Checked(dlg, c.modelButton) && !Checked(dlg, otherModel))
          << c.what << ": model " << c.modelButton << " alone checked";
      EXPECT_TRUE(Checked(dlg, c.profileButton) && !Checked(dlg, otherProfile))
          << c.what << ": profile " << c.profileButton << " alone checked";
      EXPECT_EQ(Enabled(dlg, IDC_PROFILE_A), c.profileEnabled) << c.what << ": Profile A";
      EXPECT_EQ(Enabled(dlg, IDC_PROFILE_B), c.profileEnabled) << c.what << ": Profile B";
      // The checks above are EXPECTs, which do not leave the lambda, so this click is reached and
      // the dialog closes even when one of them fails.
      Click(dlg, IDOK);
    });
    EXPECT_EQ(result, IDOK) << c.what;
    // ASSERT and not EXPECT, because the next line indexes the first element and an empty vector
    // has none.
    ASSERT_EQ(store.saved().size(), 1u) << c.what;
    EXPECT_EQ(store.saved()[0], c.saved) << c.what << ": values written by OK";
  }
}

TEST(SetupDialogGui, ProfileButtonsFollowTheProbeCheckBox) {
  // Probe 0 with Profile B selected: the profile buttons start disabled, and a profile other than
  // 0 shows whether the selection survives the toggling.
  FakeSettingsStore store({0, 0, 0, 1});
  const int result = RunDriven(store, [&](HWND dlg) {
    EXPECT_FALSE(Enabled(dlg, IDC_PROFILE_A) || Enabled(dlg, IDC_PROFILE_B))
        << "both disabled once visible with Probe 0";
    // Click sends BM_CLICK and returns only after the button has notified the dialog and the
    // dialog has handled it. The states can therefore be read on the next lines without waiting.
    Click(dlg, IDC_PROBE_ATTACHED);
    EXPECT_TRUE(Checked(dlg, IDC_PROBE_ATTACHED));
    EXPECT_TRUE(Enabled(dlg, IDC_PROFILE_A) && Enabled(dlg, IDC_PROFILE_B))
        << "checking the probe enables both at once";
    Click(dlg, IDC_PROBE_ATTACHED);
    EXPECT_FALSE(Enabled(dlg, IDC_PROFILE_A) || Enabled(dlg, IDC_PROFILE_B))
        << "unchecking disables both again";
    EXPECT_TRUE(Checked(dlg, IDC_PROFILE_B)) << "the selected profile stays selected";
    // A check set without a click is not noticed until the window system
    // cancels a mode on the dialog; then the buttons follow it too.
    SendDlgItemMessageA(dlg, IDC_PROBE_ATTACHED, BM_SETCHECK, BST_CHECKED, 0);
    // BM_SETCHECK changes the box but sends no BN_CLICKED to the dialog, so the buttons are still
    // as the last click left them.
    EXPECT_FALSE(Enabled(dlg, IDC_PROFILE_A)) << "no notification yet";
    SendMessageA(dlg, WM_CANCELMODE, 0, 0);
    EXPECT_TRUE(Enabled(dlg, IDC_PROFILE_A) && Enabled(dlg, IDC_PROFILE_B))
        << "WM_CANCELMODE reads the controls and enables both";
    // The box is checked at this point through BM_SETCHECK, so this click clears it again. That is
    // why the saved probe value is 0 and not 1.
    Click(dlg, IDC_PROBE_ATTACHED);
    Click(dlg, IDOK);
  });
  EXPECT_EQ(result, IDOK);
  ASSERT_EQ(store.saved().size(), 1u);
  EXPECT_EQ(store.saved()[0], (DriverSettings{0, 0, 0, 1})) << "the kept profile is saved";
}

TEST(SetupDialogGui, ChangedChoicesAreSavedByTheEnterKey) {
  FakeSettingsStore store({0, 0, 0, 0});
  const int result = RunDriven(store, [&](HWND dlg) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(dlg, nullptr), &info);
    EXPECT_EQ(info.hwndFocus, GetDlgItem(dlg, IDOK)) << "focus starts on OK";
    // CB_SETCURSEL sends no CBN_SELCHANGE, so index 11 (COM12) can reach the store only if the
    // control is read later on.
    SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_SETCURSEL, 11, 0);
    Click(dlg, IDC_MODEL_RIVA3);
    EXPECT_FALSE(Checked(dlg, IDC_MODEL_DOVA)) << "radio buttons of one group exclude each other";
    // The probe comes before the profile, as for a user: with Probe 0 the profile buttons are
    // disabled.
    Click(dlg, IDC_PROBE_ATTACHED);
    Click(dlg, IDC_PROFILE_B);
    // The key is only posted here. The wait for closing in dialog_driver::RunDriven, which follows
    // this lambda, gives the dialog time to handle it.
    PressKey(dlg, VK_RETURN);  // focus is on Profile B: Enter presses the default button
  });
  EXPECT_EQ(result, IDOK);
  ASSERT_EQ(store.saved().size(), 1u);
  // Port index 11, probe on, second model, Profile B: each of the four values differs from the
  // stored 0, so a field that was not taken over would show.
  EXPECT_EQ(store.saved()[0], (DriverSettings{11, 1, 1, 1}));
}

TEST(SetupDialogGui, CancelWritesNothing) {
  struct Way {
    const char* what;
    // May return before the dialog has closed: two of the ways only post a message.
    std::function<void(HWND)> close;
  };
  const Way ways[] = {
      {"Cancel button", [](HWND dlg) { Click(dlg, IDCANCEL); }},
      {"Escape key", [](HWND dlg) { PressKey(dlg, VK_ESCAPE); }},
      {"close box", [](HWND dlg) { PostMessageA(dlg, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Way& way : ways) {
    FakeSettingsStore store({7, 1, 1, 1});
    const int result = RunDriven(store, [&](HWND dlg) {
      // Port and model are changed first, so that there is something to discard; closing an
      // untouched dialog would prove less.
      SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_SETCURSEL, 2, 0);
      Click(dlg, IDC_MODEL_DOVA);
      way.close(dlg);
    });
    EXPECT_EQ(result, IDCANCEL) << way.what;
    // saveAttempts also counts writes that the store refuses, so 0 means that Save was not called
    // at all, which is more than an empty saved() would show.
    EXPECT_EQ(store.saveAttempts(), 0) << way.what << " must not write";
  }
}

TEST(SetupDialogGui, UnwritableStoreKeepsTheDialogOpen) {
  FakeSettingsStore store({4, 1, 1, 0}, /*writable=*/false);
  const int result = RunDriven(store, [&](HWND dlg) {
    Click(dlg, IDOK);
    // The click has been handled by the time Click returns, so the save has already been tried.
    // The half second is there to catch a dialog that closes late.
    EXPECT_FALSE(WaitUntilClosed(dlg, 500ms)) << "OK with an unwritable store closes nothing";
    EXPECT_EQ(store.saveAttempts(), 1);
    EXPECT_TRUE(IsWindowVisible(dlg));
    EXPECT_EQ(SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETCURSEL, 0, 0), 4) << "unchanged";
    EXPECT_TRUE(Checked(dlg, IDC_MODEL_RIVA3)) << "unchanged";
    // Needed to end the modal loop, since OK has not done so; otherwise the test would run into
    // the five-second limit and its failure message.
    Click(dlg, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL) << "Cancel closes it";
  EXPECT_TRUE(store.saved().empty());
}

TEST(SetupDialogGui, OwnerIsTheActiveWindowAndIsDisabledMeanwhile) {
  // Created on the thread that will open the dialog, because the active window is a per-thread
  // notion and SetActiveWindow acts on windows of the calling thread.
  HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                               100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_TRUE(owner);
  SetActiveWindow(owner);
  ASSERT_EQ(GetActiveWindow(), owner) << "precondition: the test window is active";
  FakeSettingsStore store({});
  const int result = RunDriven(store, [&](HWND dlg) {
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), owner) << "owned by the active window";
    // Must be checked while the dialog is still up: the owner is enabled again when the dialog
    // ends, as the last check below confirms.
    EXPECT_FALSE(IsWindowEnabled(owner)) << "the owner is disabled while the dialog is up";
    Click(dlg, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(IsWindowEnabled(owner)) << "the owner is enabled again afterwards";
  // A window can be destroyed only by the thread that created it, so this happens here and not in
  // the driver lambda. Left alive, it could become the owner of a later test's dialog.
  DestroyWindow(owner);
}

// The automation member's body: S_OK however the dialog ends, and the
// object's link is left as it was.
TEST(SetupDialogGui, FocuserMemberAlwaysSucceeds) {
  const int ends[] = {IDOK, IDCANCEL};
  for (int end : ends) {
    FakeSettingsStore store({2, 1, 0, 1});
    // Counts calls of the factory below. The factory returns no channel, so the count is the
    // evidence that opening the dialog does not ask for a port.
    int channelsMade = 0;
    CFocuser focuser(
        [&channelsMade]() -> std::unique_ptr<SerialChannel> {
          ++channelsMade;
          return nullptr;
        },
        store, SystemClock());
    // Starts as a failure code, so that S_OK can come only from the call below.
    HRESULT hr = E_FAIL;
    std::thread driver([&] {
      // FindWindow would otherwise search the desktop this new thread started on, where the dialog
      // is not.
      SetThreadDesktop(testDesktop);
      HWND dlg = WaitForVisibleDialog();
      ASSERT_TRUE(dlg) << "the member shows the dialog";
      Click(dlg, end);
    });
    hr = focuser.SetupDialog();
    // Joined before the checks, and before `end` and the store go out of scope, since the thread
    // holds them by reference.
    driver.join();
    EXPECT_EQ(hr, S_OK) << "after button " << end;
    // The two endings differ only in the store: one save after OK, none after Cancel. The returned
    // code is the same for both.
    EXPECT_EQ(store.saved().size(), end == IDOK ? 1u : 0u) << "after button " << end;
    EXPECT_EQ(focuser.linked, 0) << "no link is made";
    EXPECT_EQ(channelsMade, 0) << "no port is opened";
  }
}

// One control as both the live window and the raw template are expected to have it. Position and
// size are in dialog units, which depend on the dialog's font, not in pixels.
struct ControlLayout {
  const char* label;
  int id;  // -1: no id
  const char* className;
  DWORD style;  // the style bits the template gives
  // Null marks the bitmap control, and both tests branch on that; its template entry names a
  // resource instead of a text.
  const char* text;
  int x, y, width, height;
};

// The order is part of the expectation: one test walks the child windows and the other the
// template entries, each in step with this table. A control added here also needs the counts of
// thirteen in both tests changed. The port list's "COM1" is what the live box shows with the first
// port selected; the template itself holds no text for it.
const ControlLayout kTemplateControls[] = {
    {"OK", IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, "OK", 110, 9, 50, 14},
    {"Cancel", IDCANCEL, "Button", BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 110, 28, 50, 14},
    {"logo", -1, "Static", SS_BITMAP | SS_REALSIZEIMAGE, nullptr, 8, 9, 32, 34},
    {"about text", -1, "Static", SS_LEFT | WS_GROUP,
     SETUP_ABOUT_NAME "\n" SETUP_ABOUT_OWNER "\n" SETUP_ABOUT_WEB, 8, 103, 148, 25},
    {"COM Port label", -1, "Static", SS_LEFT | WS_GROUP, "COM Port", 51, 8, 32, 8},
    {"port list", IDC_PORT_LIST, "ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, "COM1", 51,
     20, 48, 121},
    {"Model box", -1, "Button", BS_GROUPBOX | WS_GROUP, "Model", 7, 48, 71, 50},
    {"Dorir DOV-A", IDC_MODEL_DOVA, "Button", BS_AUTORADIOBUTTON | WS_GROUP, "Dorir DOV-A", 15, 64,
     57, 10},
    {"Dorir RIV-A3", IDC_MODEL_RIVA3, "Button", BS_AUTORADIOBUTTON, "Dorir RIV-A3", 15, 76, 61, 10},
    {"Compensation box", -1, "Button", BS_GROUPBOX | WS_GROUP, "Compensation", 83, 48, 77, 50},
    {"Probe Attached", IDC_PROBE_ATTACHED, "Button", BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP,
     "Probe Attached", 91, 60, 65, 10},
    {"Profile A", IDC_PROFILE_A, "Button", BS_AUTORADIOBUTTON | WS_GROUP, "Profile A", 91, 72, 42,
     10},
    {"Profile B", IDC_PROFILE_B, "Button", BS_AUTORADIOBUTTON, "Profile B", 91, 84, 42, 10},
};

TEST(SetupDialogGui, LayoutMatchesTheTemplate) {
  FakeSettingsStore store({});
  const int result = RunDriven(store, [&](HWND dlg) {
    EXPECT_EQ(Text(dlg), kCaption);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(dlg, GWL_STYLE));
    const DWORD wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // Compared through a mask because a live window carries further bits, such as WS_VISIBLE once
    // it is shown.
    EXPECT_EQ(style & wanted, wanted) << std::hex << "dialog style " << style;
    EXPECT_TRUE(GetWindowLongA(dlg, GWL_EXSTYLE) & WS_EX_CONTEXTHELP) << "help button";
    RECT client{};
    GetClientRect(dlg, &client);
    // With left and top at 0, the mapped right and bottom are the width and height in pixels,
    // directly comparable with the client rectangle.
    RECT size{0, 0, 168, 135};
    MapDialogRect(dlg, &size);
    EXPECT_EQ(client.right, size.right) << "client width of 168 dialog units";
    EXPECT_EQ(client.bottom, size.bottom) << "client height of 135 dialog units";

    HWND child = GetWindow(dlg, GW_CHILD);
    for (const ControlLayout& c : kTemplateControls) {
      const char* label = c.label;
      // ASSERT returns from the lambda alone, not from the test. dialog_driver::RunDriven then
      // finds the dialog still open and cancels it, so the test thread does not hang.
      ASSERT_TRUE(child) << "missing control " << label;
      char className[32] = {};
      GetClassNameA(child, className, sizeof className);
      EXPECT_EQ(lstrcmpiA(className, c.className), 0) << label << ": class " << className;
      EXPECT_EQ(GetDlgCtrlID(child), c.id) << label;
      const DWORD childStyle = static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE));
      // The low 16 bits of a style belong to the control's class, the high ones to windows in
      // general. The low half is compared exactly; from the high half just the bits picked out
      // below are compared.
      const DWORD typeMask = c.style & 0xFFFF;
      EXPECT_EQ(childStyle & 0xFFFF, typeMask)
          << label << ": control style " << std::hex << childStyle;
      // A radio button becomes a tab stop while it is checked, so that Tab
      // reaches its group; that bit is the button's own at run time.
      const bool radio = (c.style & 0xF) == BS_AUTORADIOBUTTON;
      // Among the table's styles only the radio buttons have the value 9 in the low four bits, so
      // the class name need not be looked at. For them the tab stop bit is left out of the
      // comparison.
      const DWORD fixedBits = radio ? WS_GROUP : (WS_GROUP | WS_TABSTOP);
      EXPECT_EQ(childStyle & fixedBits, c.style & fixedBits) << label << ": group and tab stop";
      EXPECT_TRUE(childStyle & WS_VISIBLE) << label;
      if (c.text) {
        EXPECT_EQ(Text(child), c.text) << label;
      }

      // The dialog manager maps origin and size separately.
      RECT expected{c.x, c.y, c.width, c.height};
      // Left and right are scaled by the horizontal unit, top and bottom by the vertical one, so a
      // width may stand in `right` and a height in `bottom`. With an average character 6 pixels
      // wide, x = 110 becomes 110 * 6 / 4 = 165.
      MapDialogRect(dlg, &expected);
      RECT actual{};
      GetWindowRect(child, &actual);
      // GetWindowRect answers in screen coordinates, while the template counts from the dialog's
      // client area. The rectangle is converted as two points.
      MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&actual), 2);
      EXPECT_EQ(actual.left, expected.left) << label << ": x";
      EXPECT_EQ(actual.top, expected.top) << label << ": y";
      const LONG width = actual.right - actual.left;
      const LONG height = actual.bottom - actual.top;
      if (c.id == IDC_PORT_LIST) {
        EXPECT_EQ(width, expected.right) << label << ": width";
        // The window is the closed box; the template's height also covers
        // the dropped-down list, which Wine reports without the box and
        // with its own border arithmetic, hence the few pixels' leeway.
        RECT dropped{};
        SendMessageA(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
        EXPECT_NEAR(height + dropped.bottom - dropped.top, expected.bottom, 4)
            << label << ": box and dropped-down list";
        // The drop-down list is a window of its own and not a child of the combo box, so its
        // handle has to be asked for. The call fails unless cbSize is set.
        COMBOBOXINFO combo{};
        combo.cbSize = sizeof combo;
        ASSERT_TRUE(GetComboBoxInfo(child, &combo));
        EXPECT_TRUE(GetWindowLongA(combo.hwndList, GWL_STYLE) & WS_VSCROLL)
            << label << ": the list scrolls";
      } else if (c.text == nullptr) {
        // Shown at the bitmap's own size.
        HBITMAP bitmap =
            reinterpret_cast<HBITMAP>(SendMessageA(child, STM_GETIMAGE, IMAGE_BITMAP, 0));
        BITMAP info{};
        EXPECT_TRUE(bitmap && GetObjectA(bitmap, sizeof info, &info)) << "logo bitmap loaded";
        EXPECT_EQ(info.bmWidth, 48) << "logo bitmap width";
        EXPECT_EQ(info.bmHeight, 56) << "logo bitmap height";
        // These are pixels. The table's 32 by 34 dialog units are compared with the template only,
        // as the live control takes the bitmap's size.
        EXPECT_EQ(width, 48) << "logo shown at its own width";
        EXPECT_EQ(height, 56) << "logo shown at its own height";
      } else {
        EXPECT_EQ(width, expected.right) << label << ": width";
        EXPECT_EQ(height, expected.bottom) << label << ": height";
      }
      child = GetWindow(child, GW_HWNDNEXT);
    }
    // After the last table entry the walk must have run out of siblings; a child left over would
    // be a control the table does not know.
    EXPECT_FALSE(child) << "exactly thirteen controls";

    std::this_thread::sleep_for(300ms);  // let the dialog paint
    // Blocks until the request file is gone, so the dialog has to stay open until then; Cancel
    // comes after it. Without the environment variable it returns at once.
    RequestScreenshot();
    Click(dlg, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL);
}

// Reads a resource of this program, where the dialog's resources are linked.
std::string ResourceBytes(int name, LPCSTR type) {
  // The bytes are copied into a string with an explicit length, because resource data contains
  // zero bytes. A resource that is missing or cannot be loaded gives an empty string, which the
  // callers check before parsing.
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(name), type);
  if (!found) return "";
  const void* data = LockResource(LoadResource(module, found));
  return data ? std::string(static_cast<const char*>(data), SizeofResource(module, found)) : "";
}

// A cursor over the words of an extended dialog template.
class TemplateReader {
 public:
  // Keeps a reference, not a copy: the string must outlive the reader, so a temporary must not be
  // passed.
  explicit TemplateReader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  T Get() {
    // A read that would pass the end gives zero but still moves on. A truncated template thus
    // shows up as failed comparisons and not as a read outside the string. memcpy is used because
    // a field need not lie at an address aligned for T.
    T value{};
    if (at_ + sizeof value <= bytes_.size()) std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  // A string or, after 0xFFFF, an ordinal shown as "#n".
  std::string Text() {
    // A first word of 0 is an empty string, which is also how an absent menu or class is stored.
    // The words 0xFFFF, 0x0080 give "#128". Other words are cut to one byte each, which keeps
    // ASCII text intact.
    std::string text;
    WORD c = Get<WORD>();
    if (c == 0xFFFF) return "#" + std::to_string(Get<WORD>());
    for (; c != 0 && at_ <= bytes_.size(); c = Get<WORD>()) text += static_cast<char>(c);
    return text;
  }
  // Rounds up to a multiple of four, counted from the start of the template: 26 becomes 28, and 28
  // stays 28.
  void AlignToDword() { at_ = (at_ + 3) & ~size_t{3}; }
  void Skip(size_t n) { at_ += n; }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// The template as the dialog manager reads it, including what the live window
// no longer shows: created hidden, the font, and every control enabled.
TEST(SetupDialogResources, TemplateHoldsTheDialogAndItsThirteenControls) {
  const std::string bytes = ResourceBytes(IDD_SETUP, RT_DIALOG);
  ASSERT_FALSE(bytes.empty()) << "dialog template 201 is linked in";
  TemplateReader t(bytes);
  // Each Get moves the cursor, so the calls below must keep the order and the exact types of the
  // template's fields. A dropped or reordered line would shift all that follows it. Fields of no
  // interest are still read for that reason.
  EXPECT_EQ(t.Get<WORD>(), 1) << "an extended template";
  EXPECT_EQ(t.Get<WORD>(), 0xFFFF);
  t.Get<DWORD>();  // help id
  EXPECT_EQ(t.Get<DWORD>(), static_cast<DWORD>(WS_EX_CONTEXTHELP)) << "extended style";
  EXPECT_EQ(t.Get<DWORD>(),
            static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT))
      << "dialog style: no WS_VISIBLE, so the window is created hidden";
  const WORD count = t.Get<WORD>();
  EXPECT_EQ(count, 13) << "controls";
  EXPECT_EQ(t.Get<short>(), 0);
  EXPECT_EQ(t.Get<short>(), 0);
  EXPECT_EQ(t.Get<short>(), 168) << "width";
  EXPECT_EQ(t.Get<short>(), 135) << "height";
  EXPECT_EQ(t.Text(), "") << "no menu";
  EXPECT_EQ(t.Text(), "") << "the standard dialog class";
  EXPECT_EQ(t.Text(), kCaption);
  // These four fields and the typeface name are present only because the style checked above
  // includes DS_SETFONT.
  EXPECT_EQ(t.Get<WORD>(), 8) << "font size in points";
  EXPECT_EQ(t.Get<WORD>(), 0) << "no font weight given";
  EXPECT_EQ(t.Get<BYTE>(), 0) << "not italic";
  EXPECT_EQ(t.Get<BYTE>(), DEFAULT_CHARSET) << "the default character set";
  EXPECT_EQ(t.Text(), "MS Sans Serif");

  // The template may name a predefined class by its ordinal, which Text returns as "#n". A class
  // spelled out is not found here and is compared as it is; case does not matter in that
  // comparison.
  const std::map<std::string, std::string> classOrdinals = {
      {"#128", "button"}, {"#130", "static"}, {"#133", "combobox"}};
  // A wrong count has been reported above without stopping the test, so the loop is bounded by the
  // table as well.
  for (WORD i = 0; i < count && i < std::size(kTemplateControls); ++i) {
    const ControlLayout& c = kTemplateControls[i];
    // Each control entry starts on a four-byte boundary, while the strings and creation data
    // before it may end on any even or odd offset.
    t.AlignToDword();
    t.Get<DWORD>();  // help id
    EXPECT_EQ(t.Get<DWORD>(), 0u) << c.label << ": extended style";
    // Compared whole, without a mask, so that an unwanted bit such as WS_DISABLED fails here.
    EXPECT_EQ(t.Get<DWORD>(), static_cast<DWORD>(WS_CHILD | WS_VISIBLE | c.style))
        << c.label << ": a visible, enabled child with exactly the template's styles";
    EXPECT_EQ(t.Get<short>(), c.x) << c.label;
    EXPECT_EQ(t.Get<short>(), c.y) << c.label;
    EXPECT_EQ(t.Get<short>(), c.width) << c.label;
    EXPECT_EQ(t.Get<short>(), c.height) << c.label;
    EXPECT_EQ(t.Get<DWORD>(), static_cast<DWORD>(c.id)) << c.label << ": id";
    std::string className = t.Text();
    if (classOrdinals.count(className)) className = classOrdinals.at(className);
    EXPECT_EQ(lstrcmpiA(className.c_str(), c.className), 0) << c.label << ": class " << className;
    const std::string text = t.Text();
    if (c.text) {
      EXPECT_EQ(text, c.id == IDC_PORT_LIST ? "" : c.text) << c.label << ": text";
    } else {
      EXPECT_EQ(text, "#" + std::to_string(IDB_LOGO)) << c.label << ": bitmap resource 204";
    }
    // The inner call reads the byte count and steps past it; Skip then passes over that many
    // bytes, leaving the cursor at the end of this entry.
    t.Skip(t.Get<WORD>());  // creation data
  }
}

TEST(SetupDialogResources, LogoIsAnUncompressed256ColourBitmapOf48By56) {
  const std::string bytes = ResourceBytes(IDB_LOGO, RT_BITMAP);
  // Must stop the test on failure, since the copy below reads a whole header from these bytes. A
  // bitmap resource begins with that header; the file header of a .bmp is not stored.
  ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER)) << "bitmap resource 204 is linked in";
  BITMAPINFOHEADER info{};
  std::memcpy(&info, bytes.data(), sizeof info);
  EXPECT_EQ(info.biSize, sizeof info) << "a plain information header";
  EXPECT_EQ(info.biWidth, 48) << "width";
  EXPECT_EQ(info.biHeight, 56) << "height";
  EXPECT_EQ(info.biBitCount, 8) << "bits per pixel";
  EXPECT_EQ(info.biCompression, static_cast<DWORD>(BI_RGB)) << "uncompressed";
  // With 8 bits per pixel, 0 means the full palette of 256, so both values describe the same
  // layout.
  EXPECT_TRUE(info.biClrUsed == 0 || info.biClrUsed == 256) << "palette of " << info.biClrUsed;
  // 40 + 256 * 4 + 48 * 56 = 3752 bytes. Rows are padded to four bytes, and 48 already is a
  // multiple of four, so no padding is added.
  EXPECT_EQ(bytes.size(), sizeof info + 256 * sizeof(RGBQUAD) + 48 * 56)
      << "header, 256 palette entries and the rows of pixels";
}

TEST(SetupDialogGui, PortListHoldsCom1ToCom32InOrder) {
  FakeSettingsStore store({});
  const int result = RunDriven(store, [&](HWND dlg) {
    EXPECT_EQ(SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_GETCOUNT, 0, 0), 32) << "entries";
    for (int i = 0; i < 32; ++i) {
      // Compared one by one, because the saved value is the index: an entry out of place would
      // make the dialog store another port than the one shown.
      EXPECT_EQ(ListEntry(dlg, i), "COM" + std::to_string(i + 1)) << "entry " << i;
    }
    Click(dlg, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL);
}

// OK reads what the controls hold, however they came to hold it: no
// selection is -1, no checked button -1, and of two checked the last wins.
TEST(SetupDialogGui, OkReadsTheControlsAsTheyAre) {
  struct Case {
    const char* what;
    DriverSettings stored;
    std::function<void(HWND)> change;
    DriverSettings saved;
  };
  // The returned function holds id and state by value, as it runs long after this call has ended.
  // BM_SETCHECK neither notifies the dialog nor clears the other radio buttons of the group, which
  // is how two can be checked at once.
  const auto setCheck = [](int id, WPARAM state) {
    return [id, state](HWND dlg) { SendDlgItemMessageA(dlg, id, BM_SETCHECK, state, 0); };
  };
  // With Model 0 stored and the second model checked too, 1 is saved. With Profile B stored and
  // Profile A checked too, 1 is saved again: the later button wins, not the one changed last.
  const Case cases[] = {
      {"no port selected",
       {3, 1, 1, 1},
       [](HWND dlg) {
         SendDlgItemMessageA(dlg, IDC_PORT_LIST, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
       },
       {-1, 1, 1, 1}},
      {"no model checked", {3, 1, 1, 1}, setCheck(IDC_MODEL_RIVA3, BST_UNCHECKED), {3, 1, -1, 1}},
      {"both models checked", {3, 1, 0, 0}, setCheck(IDC_MODEL_RIVA3, BST_CHECKED), {3, 1, 1, 0}},
      {"both profiles checked", {3, 1, 0, 1}, setCheck(IDC_PROFILE_A, BST_CHECKED), {3, 1, 0, 1}},
      {"probe checked without a click",
       {3, 0, 0, 0},
       setCheck(IDC_PROBE_ATTACHED, BST_CHECKED),
       {3, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeSettingsStore store(c.stored);
    const int result = RunDriven(store, [&](HWND dlg) {
      c.change(dlg);
      Click(dlg, IDOK);
    });
    EXPECT_EQ(result, IDOK) << c.what;
    ASSERT_EQ(store.saved().size(), 1u) << c.what;
    EXPECT_EQ(store.saved()[0], c.saved) << c.what;
  }
}

// Showing or hiding the window sets the profile buttons from the working
// copy again; it does not read the controls.
TEST(SetupDialogGui, ShowingTheWindowAppliesTheEnableRule) {
  FakeSettingsStore store({0, 0, 0, 1});
  const int result = RunDriven(store, [&](HWND dlg) {
    ASSERT_FALSE(Enabled(dlg, IDC_PROFILE_A)) << "disabled once visible with Probe 0";
    // Enabled behind the dialog's back, against the rule for Probe 0, so that a rule applied again
    // becomes visible as a change.
    EnableWindow(GetDlgItem(dlg, IDC_PROFILE_A), TRUE);
    EnableWindow(GetDlgItem(dlg, IDC_PROFILE_B), TRUE);
    ShowWindow(dlg, SW_HIDE);
    EXPECT_FALSE(Enabled(dlg, IDC_PROFILE_A) || Enabled(dlg, IDC_PROFILE_B))
        << "hiding applies the rule again";
    // Now the check box says 1 while the working copy still says 0. Had the controls been read on
    // showing, both buttons would be enabled afterwards.
    EnableWindow(GetDlgItem(dlg, IDC_PROFILE_A), TRUE);
    SendDlgItemMessageA(dlg, IDC_PROBE_ATTACHED, BM_SETCHECK, BST_CHECKED, 0);
    ShowWindow(dlg, SW_SHOW);
    EXPECT_FALSE(Enabled(dlg, IDC_PROFILE_A) || Enabled(dlg, IDC_PROFILE_B))
        << "showing applies the rule to the working copy, which still holds Probe 0";
    EXPECT_TRUE(Checked(dlg, IDC_PROFILE_B)) << "the selection is untouched";
    Click(dlg, IDCANCEL);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(store.saveAttempts(), 0);
}

}  // namespace
