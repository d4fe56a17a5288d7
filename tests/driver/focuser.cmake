halvorin_platform_sources(focuser_logic_sources
  ${CMAKE_CURRENT_LIST_DIR}/focuser_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_seams_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_motion_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_tempcomp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_expect_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_expect_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/focuser_error_win32.cpp
)
halvorin_add_test(focuser_logic_test SOURCES ${focuser_logic_sources} LIBS driver)

if(NOT WIN32)
  halvorin_add_test(focuser_sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/focuser_sim_posix.cpp
                    LIBS driver sim)
endif()

if(WIN32 AND HALVORIN_NATIVE_BIN)
  include(${PROJECT_SOURCE_DIR}/tests/wine/with_sim.cmake)
  halvorin_add_test(focuser_wine_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/focuser_wine_win32.cpp
            ${CMAKE_CURRENT_LIST_DIR}/focuser_expect_win32.cpp ${HALVORIN_SIM_CONTROL_SOURCES}
    LIBS driver WRAPPER ${HALVORIN_WITH_SIM})
  halvorin_with_sim_lock(focuser_wine_test)
endif()
