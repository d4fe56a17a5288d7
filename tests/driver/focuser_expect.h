// What the platform's error record holds as its source.
#pragma once

#include <string>

// The ProgID the error's source names: fixed in the portable record; on Windows
// whatever the registry holds for the class, so empty where it is not
// registered.
std::string ExpectedErrorSource();
