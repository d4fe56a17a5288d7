// The setup dialog on a terminal (Linux): the same choices, rules and results
// as the Win32 dialog, drawn with ANSI escapes and driven from the keyboard.
#pragma once

#include "settings/settings.h"

// Loads the settings from `store`, runs the form with keys read from `inFd`
// and the screen written to `outFd`, and returns 1 (OK: saved), 2 (Cancel,
// Escape or a hang-up: nothing written) or -1 (`inFd` is not a terminal).
// `inFd` is put in a non-canonical, no-echo mode for the duration and its
// previous mode restored on every way out; SIGINT, SIGTERM, SIGHUP and SIGQUIT
// restore it too before they take their previous course. One form at a time
// per process.
int RunSetupForm(SettingsStore& store, int inFd, int outFd);
