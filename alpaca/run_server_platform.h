// What RunServer asks of the platform (run_server_posix.cpp, run_server_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "alpaca/device_fleet.h"
#include "alpaca/run_server.h"
#include "device/focuser_device.h"

namespace CLI {
class App;
}

namespace alpaca {

extern const char kSettingsHelp[];
extern const char kSettingsTypeName[];
extern const char kFocuserHelp[];
extern const char kPortTypeName[];
// The warning's words when --focuser NAME=PORT could not be set.
extern const char kPortNotSet[];

// The platform's own options (Linux: --port DEVICE, focuser 0's port).
void AddPlatformOptions(CLI::App& app, RunOptions* options);

// The settings root of the focusers for --settings `given`; empty, with the
// reason in `error`, when there is none.
std::string SettingsRoot(const std::string& given, std::string* error);

// Sets focuser `number`'s port to `port`, as --focuser NAME=PORT gives it.
device::Result MapPort(DeviceFleet& fleet, uint32_t number, const std::string& port);

// This machine's name, for the management API's location and the host check.
std::string MachineName();

}  // namespace alpaca
