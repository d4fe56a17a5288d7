// indi_halvorin_focus: libindidriver supplies main() and the IS* entry points;
// they reach the one device registered here.
#include <memory>

#include "indi/halvorin_focuser.h"

static std::unique_ptr<indi_focuser::HalvorinFocuser> focuser(new indi_focuser::HalvorinFocuser());
