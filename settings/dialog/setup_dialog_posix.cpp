/*
 * Starts the terminal form on standard input and output, or returns -1 with a message when either
 * is no terminal.
 */
#include <unistd.h>

#include <cstdio>

#include "settings/dialog/setup_dialog.h"
#include "settings/dialog/setup_form.h"

int RunSetupDialog(SettingsStore& store) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fputs("setup needs a terminal: standard input and output must be a terminal\n", stderr);
    return -1;
  }
  return RunSetupForm(store, STDIN_FILENO, STDOUT_FILENO);
}
