# The Windows service under Wine (included from tests/CMakeLists.txt in the
# Windows trees): its log file's rotation (service_log_test), and the service
# installed, started, stopped and removed through Wine's service manager
# (tests/wine/service-test), first around a probe server, then around
# focuser-alpaca.exe itself with the simulator behind COM3.
halvorin_add_test(service_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_log_test.cpp
                  LIBS alpaca_service)

add_executable(service_probe ${CMAKE_CURRENT_LIST_DIR}/service_probe_win32.cpp)
target_link_libraries(service_probe PRIVATE alpaca_service)
# wmain: the wide command line the service manager passes.
target_link_options(service_probe PRIVATE -municode)

set(service_test_args
  --work ${CMAKE_CURRENT_BINARY_DIR}/service-work
  --wine ${HALVORIN_WINE} --arch ${HALVORIN_WINE_ARCH}
  --probe $<TARGET_FILE:service_probe>
  --sim ${HALVORIN_NATIVE_BIN}/sim/focuser-sim)
if(TARGET focuser-alpaca)
  list(APPEND service_test_args --server $<TARGET_FILE:focuser-alpaca>)
endif()
add_test(NAME service_lifecycle COMMAND ${CMAKE_CURRENT_LIST_DIR}/service-test ${service_test_args})
# A prefix of its own, whose wineserver the test starts and ends; a few
# prefix starts under a loaded machine.
set_tests_properties(service_lifecycle PROPERTIES TIMEOUT 400 LABELS service)
