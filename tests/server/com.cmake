# The COM server DLL under Wine: its type library and resources, its exports
# and object lifetime loaded by hand, a compiled client through COM, and a
# VBScript session against the simulator.
if(WIN32)
  set(com_with_sim_cmake ${PROJECT_SOURCE_DIR}/tests/wine/with_sim.cmake)
  if(EXISTS ${com_with_sim_cmake})
    include(${com_with_sim_cmake})
  endif()
  set(com_registered ${CMAKE_CURRENT_LIST_DIR}/com-registered $<TARGET_FILE:focuser_dll> --)

  function(com_test name)
    halvorin_add_test(${name} ${ARGN})
    add_dependencies(${name} focuser_dll)
    target_compile_definitions(${name} PRIVATE "HALVORIN_DLL=\"$<TARGET_FILE:focuser_dll>\"")
  endfunction()

  com_test(com_typelib_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_typelib_test.cpp
    LIBS focuser_ids version
    TIMEOUT 120)

  find_program(HALVORIN_OBJDUMP NAMES i686-w64-mingw32-objdump objdump)
  if(HALVORIN_OBJDUMP)
    add_test(NAME com_dll_imports
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/com-imports ${HALVORIN_OBJDUMP} $<TARGET_FILE:focuser_dll>)
  endif()

  com_test(com_module_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_module_test.cpp
    LIBS focuser_ids
    TIMEOUT 120)
  set_tests_properties(com_module_test PROPERTIES RESOURCE_LOCK halvorin-com-registration)

  com_test(com_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_client_test.cpp
    LIBS focuser_ids settings
    TIMEOUT 120
    WRAPPER ${com_registered})
  set_tests_properties(com_client_test PROPERTIES RESOURCE_LOCK halvorin-com-registration)

  # Against the simulator on COM3: the release of a linked object, and a
  # VBScript session through both ProgIDs.
  if(COMMAND halvorin_with_sim_lock)
    com_test(com_sim_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_sim_test.cpp ${HALVORIN_SIM_CONTROL_SOURCES}
      LIBS focuser_ids settings
      TIMEOUT 120
      WRAPPER ${HALVORIN_WITH_SIM} ${com_registered})
    halvorin_with_sim_lock(com_sim_test)

    set(com_transcript ${CMAKE_CURRENT_BINARY_DIR}/com_session.transcript)
    add_test(NAME com_vbscript_session
      COMMAND ${HALVORIN_WITH_SIM_BASE} --transcript ${com_transcript} --
              ${com_registered}
              ${CMAKE_CURRENT_LIST_DIR}/com-vbscript ${CMAKE_CURRENT_LIST_DIR}/com_session.vbs
              ${com_transcript})
    set_tests_properties(com_vbscript_session PROPERTIES TIMEOUT 120)
    halvorin_with_sim_lock(com_vbscript_session)
    # Each one registers the DLL afresh, which rebuilds the class key.
    set_tests_properties(com_sim_test com_vbscript_session PROPERTIES
      RESOURCE_LOCK "wine-com3;halvorin-com-registration")
  endif()
endif()

# The setup dialog opened by a client through SetupDialog, on a private X
# server; it changes the shared settings key, as the sessions above do.
if(WIN32)
  com_test(com_setup_dialog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_setup_dialog_test.cpp
    LIBS focuser_ids
    TIMEOUT 120
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/dialog/with-xvfb
            --shot ${CMAKE_CURRENT_BINARY_DIR}/com_setup_dialog.png
            ${com_registered})
  set_tests_properties(com_setup_dialog_test PROPERTIES RESOURCE_LOCK halvorin-com-registration)
endif()
