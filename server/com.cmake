# The Windows in-process server: the type library built from the IDL, the COM
# object, class factory, module and exports, linked into HalvorinFocuser.dll.
if(WIN32)
  find_program(HALVORIN_WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
  set(HALVORIN_WIDL_INCLUDE /usr/include/wine/wine/windows CACHE PATH
      "IDL files of the system interfaces (oaidl.idl and friends)")
  set(HALVORIN_WIDL_LIBDIR /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH
      "Where widl finds stdole2.tlb")

  set(focuser_idl ${CMAKE_CURRENT_LIST_DIR}/resources/focuser.idl)
  set(focuser_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${focuser_gen}/focuser.tlb ${focuser_gen}/focuser_idl.h ${focuser_gen}/focuser_i.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${focuser_gen}
    COMMAND ${HALVORIN_WIDL} --win32 -I ${HALVORIN_WIDL_INCLUDE} -L ${HALVORIN_WIDL_LIBDIR}
            -t -h -u -T ${focuser_gen}/focuser.tlb -H ${focuser_gen}/focuser_idl.h
            -U ${focuser_gen}/focuser_i.c ${focuser_idl}
    DEPENDS ${focuser_idl}
    COMMENT "Type library and interface header from focuser.idl"
    VERBATIM)

  # IFocuser's C++ declaration and the GUID values, for the server and its
  # test clients.
  add_library(focuser_ids STATIC ${focuser_gen}/focuser_i.c ${focuser_gen}/focuser_idl.h)
  target_include_directories(focuser_ids PUBLIC ${focuser_gen} ${PROJECT_SOURCE_DIR})
  target_link_libraries(focuser_ids PUBLIC ole32 oleaut32 uuid)
  add_custom_target(focuser_tlb DEPENDS ${focuser_gen}/focuser.tlb)

  add_library(com_server OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/module_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/class_factory_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/focuser_object_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/type_info_cache_win32.cpp)
  target_link_libraries(com_server PUBLIC focuser_ids driver)

  set(focuser_rc ${CMAKE_CURRENT_LIST_DIR}/resources/focuser.rc)
  set(focuser_rc_depends ${focuser_gen}/focuser.tlb
    ${CMAKE_CURRENT_LIST_DIR}/resources/focuser.rgs ${HALVORIN_DIALOG_RC_DEPENDS})
  # windres does not report what a resource script reads.
  set_source_files_properties(${focuser_rc} PROPERTIES
    OBJECT_DEPENDS "${focuser_rc_depends}")

  set(focuser_def ${CMAKE_CURRENT_LIST_DIR}/resources/focuser.def)
  add_library(focuser_dll SHARED ${focuser_rc} ${focuser_def})
  add_dependencies(focuser_dll focuser_tlb)
  set_target_properties(focuser_dll PROPERTIES
    OUTPUT_NAME HalvorinFocuser
    PREFIX ""
    LINK_DEPENDS ${focuser_def})
  target_include_directories(focuser_dll PRIVATE ${focuser_gen} ${PROJECT_SOURCE_DIR})
  target_link_libraries(focuser_dll PRIVATE com_server driver settings)
  # What ships carries no symbol tables.
  target_link_options(focuser_dll PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  # DllRegisterServer and DllUnregisterServer; an object library, so the
  # exports named only by the .def file reach the DLL.
  target_link_libraries(focuser_dll PRIVATE registrar)
  target_link_libraries(focuser_dll PRIVATE ole32 oleaut32 uuid advapi32 user32 kernel32)
endif()
