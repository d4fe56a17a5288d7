// Driving the setup dialog the way a user would, for tests under Wine: the
// test thread opens the modal dialog while a second thread finds it on
// screen, reads its controls and clicks them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace dialog_driver {

using namespace std::chrono_literals;

inline constexpr const char* kCaption = "Setup Dorir DOV-A Focuser";

// The process's first desktop may belong to a display-less session, so a test
// takes a desktop of its own. Wine shows a named desktop as a window of the
// size registered here, with a title bar on each top-level window; without
// that, no window manager draws one on the bare X server. A thread can change
// desktops only before it owns a window.
inline HDESK UseOwnDesktop(const char* name) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    static const char size[] = "640x480";
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(size), sizeof size);
    RegCloseKey(key);
  }
  HDESK desktop = CreateDesktopA(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  EXPECT_TRUE(desktop) << "CreateDesktopA " << GetLastError();
  EXPECT_TRUE(desktop && SetThreadDesktop(desktop)) << "SetThreadDesktop " << GetLastError();
  return desktop;
}

inline HWND WaitForVisibleDialog() {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    HWND dlg = FindWindowA("#32770", kCaption);
    if (dlg && IsWindowVisible(dlg)) return dlg;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

inline bool WaitUntilClosed(HWND dlg, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (IsWindow(dlg)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline void Click(HWND dlg, int id) {
  SendMessageA(GetDlgItem(dlg, id), BM_CLICK, 0, 0);
}

inline bool Checked(HWND dlg, int id) {
  return SendDlgItemMessageA(dlg, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

inline bool Enabled(HWND dlg, int id) {
  return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE;
}

// Runs `open` on this thread, which must show the dialog modally; `drive` gets
// the visible dialog on a second thread (on `desktop`) and must end it. If it
// does not, Cancel is pressed so that `open` can return. Returns what `open`
// returned.
template <class Open, class Drive>
auto RunDriven(HDESK desktop, Open open, Drive drive) {
  std::thread driver([&] {
    SetThreadDesktop(desktop);
    HWND dlg = WaitForVisibleDialog();
    if (!dlg) {
      ADD_FAILURE() << "no visible window \"" << kCaption << "\" within 10 s";
      return;
    }
    drive(dlg);
    if (!WaitUntilClosed(dlg)) {
      ADD_FAILURE() << "the dialog was still open after the test's last step";
      PostMessageA(dlg, WM_COMMAND, IDCANCEL, 0);
    }
  });
  const auto result = open();
  driver.join();
  return result;
}

// The screenshot is taken outside Wine (see with-xvfb); this asks for it and
// waits until it exists.
inline void RequestScreenshot() {
  const char* request = std::getenv("HALVORIN_SHOT_REQUEST");
  if (!request) return;
  std::string path = std::string("Z:") + request;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::ofstream(path) << "dialog\n";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "screenshot not taken";
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace dialog_driver
