// Port names: from what a caller passes to the device the channel opens.
#pragma once

#include <string>

// The name as the Win32 channel hands it to CreateFileA: "//./" in front of a
// name that does not begin with "/" ("COM3" -> "//./COM3", "" -> "//./").
std::string WithDevicePrefix(const char* name);

// The POSIX channel's device path for `name`, or empty when it names no port.
// After WithDevicePrefix: "//./COMn" (n 1..255, no sign or leading zero)
// becomes `<mapRoot>/ports/comN` when `linkExists` says that entry exists, else
// /dev/ttyS{n-1}; any other "//./" name names no port; other names are device
// paths used as they stand. An empty `mapRoot` has no port map.
std::string ResolvePortPath(const char* name, const std::string& mapRoot,
                            bool (*linkExists)(const std::string& path));
