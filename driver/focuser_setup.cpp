#include "driver/focuser.h"
#include "settings/dialog/setup_dialog.h"

HRESULT CFocuser::SetupDialog() {
  // The dialog's outcome is the user's business; the member always succeeds.
  RunSetupDialog(settings_);
  return S_OK;
}
