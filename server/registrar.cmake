# Self-registration. The script parser is portable and pure; applying the
# script, the type library's registration and the two exports are Win32 only,
# as an object library so that the exports reach the DLL that links it.
add_library(registrar_script STATIC ${CMAKE_CURRENT_LIST_DIR}/registrar_script.cpp)
target_include_directories(registrar_script PUBLIC ${PROJECT_SOURCE_DIR})

if(WIN32)
  add_library(registrar OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/registrar_win32.cpp
    ${CMAKE_CURRENT_LIST_DIR}/register_server_win32.cpp)
  target_include_directories(registrar PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(registrar PUBLIC registrar_script oleaut32 ole32 advapi32)
endif()
