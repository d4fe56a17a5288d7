# The serial channel: CSerialPort on this platform, and its pure helpers.
halvorin_platform_sources(channel_sources
  ${CMAKE_CURRENT_LIST_DIR}/serial_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_win32.cpp)
target_sources(driver PRIVATE ${channel_sources})
