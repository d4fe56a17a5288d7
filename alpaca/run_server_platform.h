// What RunServer asks of the platform (run_server_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "alpaca/device_fleet.h"
#include "device/focuser_device.h"

namespace alpaca {

extern const char kSettingsHelp[];
extern const char kSettingsTypeName[];
extern const char kFocuserHelp[];
extern const char kPortTypeName[];

// The settings root of the focusers for --settings `given`; empty, with the
// reason in `error`, when there is none.
std::string SettingsRoot(const std::string& given, std::string* error);

// Sets focuser `number`'s port to `port`, as --focuser NAME=PORT gives it.
device::Result MapPort(DeviceFleet& fleet, uint32_t number, const std::string& port);

// This machine's name, for the management API's location and the host check.
std::string MachineName();

}  // namespace alpaca
