halvorin_platform_sources(focuser_sources
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_motion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_tempcomp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_defaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_error_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_error_win32.cpp
)
target_sources(driver PRIVATE ${focuser_sources})
