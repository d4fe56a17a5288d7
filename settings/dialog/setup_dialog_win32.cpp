#include <windows.h>

#include <cstring>

#include "settings/dialog/setup_dialog.h"
#include "settings/dialog/setup_dialog_ids.h"
#include "settings/dialog/setup_dialog_logic.h"

namespace {

// The resources live in whichever module holds this code: the driver DLL, or
// a test program that links the dialog in.
HINSTANCE DialogModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&DialogModule), &module)) {
    return nullptr;
  }
  return module;
}

class CSetupDlg {
 public:
  CSetupDlg(SettingsStore& store, HWND parent) : store_(store), parent_(parent) {
    SetWorking(store_.Load());
  }
  CSetupDlg(const CSetupDlg&) = delete;
  CSetupDlg& operator=(const CSetupDlg&) = delete;

  INT_PTR DoModal();

  HWND profileAButton = nullptr;
  HWND modelButton = nullptr;
  HWND portList = nullptr;
  int32_t portIndex = 0;
  int32_t probeAttached = 0;
  int32_t model = 0;
  int32_t profile = 0;
  HWND profileBButton = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  bool OnInitDialog();
  bool ExecuteDlgInit();
  bool UpdateData(bool saveAndValidate);
  void DoDataExchange(bool saveAndValidate);
  void EnableProfileButtons();
  void OnOK();

  DriverSettings Working() const { return {portIndex, probeAttached, model, profile}; }
  void SetWorking(const DriverSettings& s) {
    portIndex = s.portIndex;
    probeAttached = s.probeAttached;
    model = s.model;
    profile = s.profile;
  }

  SettingsStore& store_;
  HWND parent_;
  HWND hwnd_ = nullptr;
  HINSTANCE module_ = nullptr;
  WNDPROC dialogWindowProc_ = nullptr;
};

INT_PTR CSetupDlg::DoModal() {
  module_ = DialogModule();
  if (!module_) return -1;
  // With no parent the owner is the thread's active window; the dialog
  // manager disables it for as long as the dialog is up.
  HWND owner = parent_ ? parent_ : GetActiveWindow();
  if (owner) owner = GetAncestor(owner, GA_ROOT);
  return DialogBoxParamA(module_, MAKEINTRESOURCEA(IDD_SETUP), owner, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CSetupDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dlg = reinterpret_cast<CSetupDlg*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    dlg->hwnd_ = hwnd;
    // Shown-window and cancel-mode handling runs after the dialog manager's
    // own processing, so it sits in front of the dialog's window procedure.
    dlg->dialogWindowProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc)));
    if (!dlg->OnInitDialog()) {
      EndDialog(hwnd, -1);
      return FALSE;
    }
    return TRUE;  // focus to the first tab stop: OK
  }
  auto* dlg = reinterpret_cast<CSetupDlg*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!dlg || message != WM_COMMAND) return FALSE;
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  if (id == IDC_PROBE_ATTACHED && code == BN_CLICKED) {
    dlg->UpdateData(true);
    dlg->EnableProfileButtons();
    return TRUE;
  }
  // IDCANCEL also comes from the Escape key and the close box.
  if (id == IDOK && code == BN_CLICKED) {
    dlg->OnOK();
    return TRUE;
  }
  if (id == IDCANCEL && code == BN_CLICKED) {
    EndDialog(hwnd, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

LRESULT CALLBACK CSetupDlg::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* dlg = reinterpret_cast<CSetupDlg*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (!dlg) return DefDlgProcA(hwnd, message, wParam, lParam);
  const LRESULT result = CallWindowProcA(dlg->dialogWindowProc_, hwnd, message, wParam, lParam);
  if (message == WM_SHOWWINDOW) {
    dlg->EnableProfileButtons();
  } else if (message == WM_CANCELMODE) {
    dlg->UpdateData(true);
    dlg->EnableProfileButtons();
  }
  return result;
}

bool CSetupDlg::OnInitDialog() {
  return ExecuteDlgInit() && UpdateData(false);
}

// The initialization data 201: per entry a control id (WORD), a message
// (WORD), a byte count (DWORD) and the bytes, ended by a zero control id.
bool CSetupDlg::ExecuteDlgInit() {
  HRSRC found =
      FindResourceA(module_, MAKEINTRESOURCEA(IDD_SETUP), MAKEINTRESOURCEA(RT_SETUP_DLGINIT));
  if (!found) return true;  // no data: nothing to add
  HGLOBAL loaded = LoadResource(module_, found);
  const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
  const DWORD size = SizeofResource(module_, found);
  if (!data) return false;
  DWORD at = 0;
  for (;;) {
    WORD control = 0;
    if (size - at < sizeof control) return false;
    std::memcpy(&control, data + at, sizeof control);
    at += sizeof control;
    if (control == 0) return true;
    WORD message = 0;
    DWORD length = 0;
    if (size - at < sizeof message + sizeof length) return false;
    std::memcpy(&message, data + at, sizeof message);
    std::memcpy(&length, data + at + sizeof message, sizeof length);
    at += sizeof message + sizeof length;
    if (length == 0 || length > size - at) return false;
    const char* text = reinterpret_cast<const char*>(data + at);
    if (text[length - 1] != '\0') return false;  // each text carries its NUL
    at += length;
    if (message != CB_ADDSTRING && message != LB_ADDSTRING) return false;
    // CB_ERR and CB_ERRSPACE are both negative: either way the entry is lost.
    const LRESULT added =
        SendDlgItemMessageA(hwnd_, control, message, 0, reinterpret_cast<LPARAM>(text));
    if (added < 0) return false;
  }
}

bool CSetupDlg::UpdateData(bool saveAndValidate) {
  DoDataExchange(saveAndValidate);
  return true;  // no exchange here validates
}

void CSetupDlg::DoDataExchange(bool saveAndValidate) {
  auto attach = [this](HWND& control, int id) {
    if (!control) control = GetDlgItem(hwnd_, id);
  };
  auto checked = [this](int id) {
    return SendDlgItemMessageA(hwnd_, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
  };
  auto setCheck = [this](int id, WPARAM state) {
    SendDlgItemMessageA(hwnd_, id, BM_SETCHECK, state, 0);
  };
  attach(profileAButton, IDC_PROFILE_A);
  attach(modelButton, IDC_MODEL_DOVA);
  attach(portList, IDC_PORT_LIST);

  DriverSettings working = Working();
  SetupControls controls;
  if (saveAndValidate) {
    controls.portSelection =
        static_cast<int32_t>(SendDlgItemMessageA(hwnd_, IDC_PORT_LIST, CB_GETCURSEL, 0, 0));
    controls.probeCheck =
        static_cast<int32_t>(SendDlgItemMessageA(hwnd_, IDC_PROBE_ATTACHED, BM_GETCHECK, 0, 0));
    controls.modelChecked[0] = checked(IDC_MODEL_DOVA);
    controls.modelChecked[1] = checked(IDC_MODEL_RIVA3);
    controls.profileChecked[0] = checked(IDC_PROFILE_A);
    controls.profileChecked[1] = checked(IDC_PROFILE_B);
    ReadControls(controls, working);
  } else {
    WriteControls(working, controls);
    SendDlgItemMessageA(hwnd_, IDC_PORT_LIST, CB_SETCURSEL,
                        static_cast<WPARAM>(controls.portSelection), 0);
    setCheck(IDC_PROBE_ATTACHED, static_cast<WPARAM>(controls.probeCheck));
    setCheck(IDC_MODEL_DOVA, controls.modelChecked[0] ? BST_CHECKED : BST_UNCHECKED);
    setCheck(IDC_MODEL_RIVA3, controls.modelChecked[1] ? BST_CHECKED : BST_UNCHECKED);
    setCheck(IDC_PROFILE_A, controls.profileChecked[0] ? BST_CHECKED : BST_UNCHECKED);
    setCheck(IDC_PROFILE_B, controls.profileChecked[1] ? BST_CHECKED : BST_UNCHECKED);
  }
  SetWorking(working);

  attach(profileBButton, IDC_PROFILE_B);
}

void CSetupDlg::EnableProfileButtons() {
  SetupControls controls;
  ::EnableProfileButtons(Working(), controls);
  EnableWindow(profileAButton, controls.profileButtonsEnabled);
  EnableWindow(profileBButton, controls.profileButtonsEnabled);
}

void CSetupDlg::OnOK() {
  if (!UpdateData(true)) return;
  // A store that cannot be written keeps the dialog open with the user's
  // choices, so Cancel is the only way out without saving.
  if (!store_.Save(Working())) return;
  UpdateData(true);
  EndDialog(hwnd_, IDOK);
}

}  // namespace

int RunSetupDialog(SettingsStore& store) {
  CSetupDlg dlg(store, nullptr);
  return static_cast<int>(dlg.DoModal());
}
