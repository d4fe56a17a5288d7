// window_text TITLE: prints what a user reads in the visible top-level windows
// titled TITLE (trailing blanks aside: the wizard adds one on some pages), such
// as the wizard and a message box over it: the text of each visible control,
// one per line, its line breaks as spaces, "[checked]" after a ticked check box
// or radio button and "[disabled]" after a control that cannot be used. Exits 1
// when there is no such window, 2 on wrong usage.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  if (!IsWindowVisible(control)) return TRUE;
  wchar_t kind[32] = L"";
  GetClassNameW(control, kind, 32);
  // A page is a dialog inside the window; its own title is shown nowhere.
  if (lstrcmpW(kind, L"#32770") == 0) return TRUE;
  LRESULT length = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT got = SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                             reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  if (text.empty()) return TRUE;
  std::string line = Utf8(text);
  LONG style = GetWindowLongW(control, GWL_STYLE);
  if (lstrcmpiW(kind, L"Button") == 0) {
    LONG type = style & BS_TYPEMASK;
    bool tickable = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
                    type == BS_AUTORADIOBUTTON;
    if (tickable && SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED) line += " [checked]";
  }
  if (!IsWindowEnabled(control)) line += " [disabled]";
  std::printf("%s\n", line.c_str());
  return TRUE;
}

struct Search {
  std::wstring title;
  std::vector<HWND> found;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t title[256] = L"";
  GetWindowTextW(window, title, 256);
  std::wstring text(title);
  while (!text.empty() && text.back() == L' ') text.pop_back();
  if (text != search->title) return TRUE;
  search->found.push_back(window);
  return TRUE;
}

std::wstring Wide(const char* text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  out.resize(static_cast<size_t>(size > 0 ? size - 1 : 0));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_text TITLE\n");
    return 2;
  }
  Search search;
  search.title = Wide(argv[1]);
  EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
  if (search.found.empty()) return 1;
  for (HWND window : search.found) EnumChildWindows(window, PrintControl, 0);
  return 0;
}
