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

if(WIN32)
  # In-process under Wine, without the DLL: the test program carries the
  # script and a small type library as its own resources.
  find_program(REGISTRAR_WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
  set(registrar_gen ${CMAKE_CURRENT_BINARY_DIR}/registrar_generated)
  set(registrar_probe_idl ${CMAKE_CURRENT_LIST_DIR}/registrar_probe.idl)
  set(registrar_probe_tlb ${registrar_gen}/registrar_probe.tlb)
  set(registrar_marks_rgs ${CMAKE_CURRENT_LIST_DIR}/registrar_marks.rgs)
  set(registrar_guard_rgs ${CMAKE_CURRENT_LIST_DIR}/registrar_guard.rgs)
  add_custom_command(
    OUTPUT ${registrar_probe_tlb}
    COMMAND ${REGISTRAR_WIDL} --win32 -I /usr/include/wine/wine/windows
            -L /usr/lib/i386-linux-gnu/wine/i386-windows -t -T ${registrar_probe_tlb}
            ${registrar_probe_idl}
    DEPENDS ${registrar_probe_idl}
    VERBATIM)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/registrar_wine_test.rc.in
    ${registrar_gen}/registrar_wine_test.rc @ONLY)
  set_source_files_properties(${registrar_gen}/registrar_wine_test.rc PROPERTIES
    OBJECT_DEPENDS "${registrar_probe_tlb};${registrar_rgs};${registrar_marks_rgs};${registrar_guard_rgs}")

  # A prefix of its own: these tests register and unregister the class, which
  # would pull the registry from under the DLL's tests in the shared prefix.
  set(registrar_prefix ${CMAKE_BINARY_DIR}/registrar-wineprefix)
  halvorin_add_test(registrar_wine_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/registrar_wine_test.cpp
            ${registrar_gen}/registrar_wine_test.rc
    LIBS registrar
    TIMEOUT 180
    WRAPPER env WINEPREFIX=${registrar_prefix} ${PROJECT_SOURCE_DIR}/scripts/wine-env)
  set_tests_properties(registrar_wine_test PROPERTIES RESOURCE_LOCK registrar-wineprefix)
endif()

if(WIN32 AND TARGET focuser_dll)
  # The real DLL through regsvr32, in the same prefix as the test above.
  halvorin_add_test(registrar_regsvr32_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/registrar_regsvr32_test.cpp
    TIMEOUT 300
    ENV HALVORIN_DLL=$<TARGET_FILE:focuser_dll>
    WRAPPER env WINEPREFIX=${registrar_prefix} ${PROJECT_SOURCE_DIR}/scripts/wine-env)
  add_dependencies(registrar_regsvr32_test focuser_dll)
  set_tests_properties(registrar_regsvr32_test PROPERTIES RESOURCE_LOCK registrar-wineprefix)
endif()
