// The setup dialog: where the user picks the COM port, the model, the probe and
// the compensation profile. Modal; returns when the user has closed it. OK saves
// through `store` (and stays open when the store cannot be written); Cancel
// discards. Never touches a driver object's link.
#pragma once

#include "settings/settings.h"

// Shows the dialog on the calling thread. Returns the end result: 1 (OK),
// 2 (Cancel), or -1 when it could not be shown.
int RunSetupDialog(SettingsStore& store);
