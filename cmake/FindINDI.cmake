# FindINDI: libindi's headers and its driver and client libraries.
#
# libindi ships a pkg-config file whose Libs line names no library, and no
# CMake package, so the libraries are looked up here by name.
#
#   INDI_FOUND, INDI_VERSION, INDI_INCLUDE_DIRS
#   INDI::driver   libindidriver (it holds main() and the IS* entry points)
#   INDI::client   libindiclient (INDI::BaseClient), when present
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_INDI QUIET libindi)
endif()

find_path(INDI_INCLUDE_DIR indidevapi.h
  HINTS ${PC_INDI_INCLUDE_DIRS}
  PATH_SUFFIXES libindi)
# The shared libraries: the static ones need -dev packages libindi does not
# pull in, and clash with a driver's own entry points.
find_library(INDI_DRIVER_LIBRARY NAMES libindidriver.so indidriver HINTS ${PC_INDI_LIBRARY_DIRS})
find_library(INDI_CLIENT_LIBRARY NAMES libindiclient.so indiclient HINTS ${PC_INDI_LIBRARY_DIRS})
set(INDI_VERSION "${PC_INDI_VERSION}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(INDI
  REQUIRED_VARS INDI_DRIVER_LIBRARY INDI_INCLUDE_DIR
  VERSION_VAR INDI_VERSION)

if(INDI_FOUND)
  # The headers include one another without a directory: the libindi
  # directory itself goes on the include path.
  set(INDI_INCLUDE_DIRS "${INDI_INCLUDE_DIR}")
  if(NOT TARGET INDI::driver)
    add_library(INDI::driver UNKNOWN IMPORTED)
    set_target_properties(INDI::driver PROPERTIES
      IMPORTED_LOCATION "${INDI_DRIVER_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${INDI_INCLUDE_DIRS}")
  endif()
  if(INDI_CLIENT_LIBRARY AND NOT TARGET INDI::client)
    add_library(INDI::client UNKNOWN IMPORTED)
    set_target_properties(INDI::client PROPERTIES
      IMPORTED_LOCATION "${INDI_CLIENT_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${INDI_INCLUDE_DIRS}")
  endif()
endif()
mark_as_advanced(INDI_INCLUDE_DIR INDI_DRIVER_LIBRARY INDI_CLIENT_LIBRARY)
