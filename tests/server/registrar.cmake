# The registration script parser: natively, and built for Windows too.
set(registrar_rgs ${PROJECT_SOURCE_DIR}/server/resources/focuser.rgs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${registrar_rgs})
file(READ ${registrar_rgs} HALVORIN_FOCUSER_RGS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/registrar_script_text.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/registrar_generated/registrar_script_text.h @ONLY)

halvorin_add_test(registrar_script_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registrar_script_test.cpp
  LIBS registrar_script
  TIMEOUT 120)
target_include_directories(registrar_script_test PRIVATE
  ${CMAKE_CURRENT_BINARY_DIR}/registrar_generated)
