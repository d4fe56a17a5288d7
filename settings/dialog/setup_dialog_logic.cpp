/*
 * Converts between DriverSettings and the states of the dialog's controls, without touching a
 * window. WriteControls fills the controls and ReadControls takes them back, with -1 standing for
 * no selection in both directions.
 */
#include "settings/dialog/setup_dialog_logic.h"

// The index counts from zero: 0 is "COM1".
std::string PortName(int32_t index) {
  return "COM" + std::to_string(index + 1);
}

namespace {

// A value other than 0 or 1 clears both buttons.
void WriteRadio(int32_t value, bool (&group)[2]) {
  for (int32_t i = 0; i < 2; ++i) group[i] = (value == i);
}

// With both set the second wins, giving 1.
int32_t ReadRadio(const bool (&group)[2]) {
  int32_t value = -1;
  for (int32_t i = 0; i < 2; ++i) {
    if (group[i]) value = i;
  }
  return value;
}

}  // namespace

void WriteControls(DriverSettings& working, SetupControls& controls) {
  controls.portSelection =
      (working.portIndex >= 0 && working.portIndex < kPortCount) ? working.portIndex : -1;
  // Corrects the settings themselves, unlike the port, where only the control gets -1.
  if (working.probeAttached < kUnchecked || working.probeAttached > kIndeterminate) {
    working.probeAttached = kUnchecked;
  }
  controls.probeCheck = working.probeAttached == kUnchecked ? kUnchecked : kChecked;
  WriteRadio(working.model, controls.modelChecked);
  WriteRadio(working.profile, controls.profileChecked);
}

void ReadControls(const SetupControls& controls, DriverSettings& working) {
  working.portIndex = controls.portSelection;
  working.probeAttached = controls.probeCheck;
  working.model = ReadRadio(controls.modelChecked);
  working.profile = ReadRadio(controls.profileChecked);
}

void EnableProfileButtons(const DriverSettings& working, SetupControls& controls) {
  controls.profileButtonsEnabled = working.probeAttached != 0;
}

void CheckRadio(bool (&group)[2], int32_t position) {
  WriteRadio(position, group);
}
