# Header-only libraries of the build machine for the mingw-w64 builds.
#
# Debian ships Boost, nlohmann/json and CLI11 for the host only. Their headers
# serve a cross build too, but /usr/include itself must stay off the include
# path (its C library headers are glibc's), so a folder in the build tree holds
# nothing but links to the libraries' own directories.
#
#   halvorin_host_headers(TARGET boost nlohmann CLI)
# makes the INTERFACE target TARGET with that folder as a system include
# directory (no warnings from the libraries under -Werror).
function(halvorin_host_headers target)
  set(dir ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${dir})
  foreach(name IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${name})
      message(FATAL_ERROR "/usr/include/${name} is missing: install the library's -dev package")
    endif()
    file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
