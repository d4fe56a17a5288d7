/*
 * Returns the fixed ProgID that the portable error record names.
 */
#include "driver/ids.h"
#include "tests/driver/focuser_expect.h"

std::string ExpectedErrorSource() {
  return ids::kProgId;
}
