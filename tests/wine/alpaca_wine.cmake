# The Alpaca server's Windows tests, under Wine (included by tests/alpaca on
# Windows; scripts/test runs them in the prefix of each bitness).

# Its settings beside the COM driver's, and a port another program holds.
halvorin_add_test(alpaca_win_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_settings_win32_test.cpp
  LIBS alpaca_run
  TIMEOUT 60)

# focuser-alpaca.exe end to end against the simulator on COM5 (control on
# COM6): the protocol as strict clients check it, discovery, the registry,
# the outage and reconnect, Ctrl-C on a terminal. Python drives it from the
# Linux side; the simulator is the native tree's. It holds the lock of the
# tests served on COM3 as well: with both simulators at once, the link's
# first command was seen to reach the other simulator's control line under
# Wine.
add_test(NAME alpaca_win_exe_test
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_LIST_DIR}/alpaca_exe_test.py
    --exe $<TARGET_FILE:focuser-alpaca> --wine ${HALVORIN_WINE}
    --sim ${HALVORIN_NATIVE_BIN}/sim/focuser-sim --com 5)
set_tests_properties(alpaca_win_exe_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK "wine-com3;wine-com5")
