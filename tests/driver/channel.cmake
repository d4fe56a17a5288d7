# The serial channel on a real pseudo-terminal (Linux) or a COM port under Wine.
if(NOT WIN32)
  halvorin_add_test(serial_port_posix_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_port_names_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/serial_port_posix_test.cpp
    LIBS driver
    TIMEOUT 120)
endif()
