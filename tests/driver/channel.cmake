# The serial channel on a real pseudo-terminal (Linux) or, under Wine, on the
# simulator served as COM3.
if(WIN32)
  include(${PROJECT_SOURCE_DIR}/tests/wine/with_sim.cmake)
  halvorin_add_test(serial_port_win32_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_port_names_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/serial_port_win32_test.cpp
            ${HALVORIN_SIM_CONTROL_SOURCES}
    LIBS driver
    WRAPPER ${HALVORIN_WITH_SIM}
    TIMEOUT 120)
  halvorin_with_sim_lock(serial_port_win32_test)
else()
  halvorin_add_test(serial_port_posix_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_port_names_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/serial_port_posix_test.cpp
    LIBS driver
    TIMEOUT 120)
endif()
