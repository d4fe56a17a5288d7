// The setup dialog's rules, free of any window toolkit: how the working copy
// of the settings moves into the controls and back, and when the profile
// buttons are enabled. The Win32 dialog and the terminal form both keep their
// controls in a SetupControls record and apply these functions to it.
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings.h"

// The port list: entry i is "COM<i+1>" and stands for portIndex i.
inline constexpr int32_t kPortCount = 32;
std::string PortName(int32_t index);

// Check-box states. "Probe Attached" is a two-state box: asked to show the
// third state (2) it shows checked, as the Win32 button does.
inline constexpr int32_t kUnchecked = 0;
inline constexpr int32_t kChecked = 1;
inline constexpr int32_t kIndeterminate = 2;

struct SetupControls {
  int32_t portSelection = -1;  // selected list entry, -1 when none
  int32_t probeCheck = kUnchecked;
  bool modelChecked[2] = {false, false};    // "Dorir DOV-A", "Dorir RIV-A3"
  bool profileChecked[2] = {false, false};  // "Profile A", "Profile B"
  bool profileButtonsEnabled = true;        // the template's state until first set
};

// Working copy into controls. A probeAttached outside 0..2 is first set to 0
// in the working copy; 1 and 2 show checked. An index or position with no
// matching entry leaves nothing selected.
void WriteControls(DriverSettings& working, SetupControls& controls);

// Controls into working copy: the selected entry or -1, the check state, and
// for each radio group -1 overwritten by each checked button in turn, so the
// last checked one wins.
void ReadControls(const SetupControls& controls, DriverSettings& working);

// Both profile buttons follow the working copy's probe flag; their checked
// states are left alone.
void EnableProfileButtons(const DriverSettings& working, SetupControls& controls);

// Radio-button behaviour of an automatic radio group: checking one unchecks
// the other.
void CheckRadio(bool (&group)[2], int32_t position);
