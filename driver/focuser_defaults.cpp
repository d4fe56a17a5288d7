/*
 * Delegates default construction to the injecting constructor, so both initialise members alike.
 */
#include "driver/focuser.h"

CFocuser::CFocuser() : CFocuser(SystemChannelFactory(), DefaultSettingsStore(), SystemClock()) {}
