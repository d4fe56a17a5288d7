# The Debian package: the focuser tool, the simulator, the Alpaca server with
# its systemd unit (when that target is in the tree), the INDI driver with its
# XML, and a manual page for each program. `scripts/package` builds it.
set(HALVORIN_PACKAGE_VERSION 1.0.0)
# A test build may stand for an earlier or a later release of the same tree.
set(HALVORIN_VERSION_OVERRIDE "" CACHE STRING "Package version in place of the tree's")
if(HALVORIN_VERSION_OVERRIDE)
  set(HALVORIN_PACKAGE_VERSION ${HALVORIN_VERSION_OVERRIDE})
endif()
# Each Debian release gets a package of its own, "1.0.0~deb12", "1.0.0~deb13":
# they sort below 1.0.0 and 1.0.1~deb12, so a system upgraded from Debian 12
# to 13 takes the Debian 13 package, and every later version either way.
if(NOT DEFINED HALVORIN_DEBIAN_RELEASE)
  set(_release "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _os_version REGEX "^VERSION_ID=")
    if(_os_version MATCHES "^VERSION_ID=\"?([0-9]+)")
      set(_release ${CMAKE_MATCH_1})
    endif()
  endif()
  set(HALVORIN_DEBIAN_RELEASE "${_release}" CACHE STRING
      "Debian release the package is for (12, 13; empty: no suffix)")
endif()
set(HALVORIN_DEBIAN_VERSION ${HALVORIN_PACKAGE_VERSION})
if(HALVORIN_DEBIAN_RELEASE)
  string(APPEND HALVORIN_DEBIAN_VERSION "~deb${HALVORIN_DEBIAN_RELEASE}")
endif()

install(TARGETS focuser focuser-sim RUNTIME DESTINATION bin COMPONENT tools)
set(_man_programs focuser focuser-sim)
set(_man_name_focuser "control the focuser from the command line")
set(_man_name_focuser-sim "simulate the focuser on a pseudo-terminal")
set(_man_name_focuser-alpaca "serve the focusers to Alpaca clients over the network")
set(HALVORIN_HAVE_ALPACA 0)
if(TARGET focuser-alpaca)
  set(HALVORIN_HAVE_ALPACA 1)
  install(TARGETS focuser-alpaca RUNTIME DESTINATION bin COMPONENT alpaca)
  # Where this release keeps packaged units: /lib on Debian 12, /usr/lib on 13.
  if(NOT HALVORIN_SYSTEMD_UNIT_DIR)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(_unit_dir systemd systemdsystemunitdir)
    endif()
    if(NOT _unit_dir)
      set(_unit_dir /lib/systemd/system)
    endif()
    set(HALVORIN_SYSTEMD_UNIT_DIR ${_unit_dir} CACHE PATH "Directory of packaged systemd units")
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/focuser-alpaca.service
          DESTINATION ${HALVORIN_SYSTEMD_UNIT_DIR} COMPONENT alpaca)
  list(APPEND _man_programs focuser-alpaca)
endif()

# Manual pages from each program's --help. help2man is used when present;
# the INDI driver's --help belongs to libindi's main() (it prints a usage line
# and exits 1), so its page is written by hand.
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "packaging: no help2man; the manual pages are short ones")
endif()
set(_man_dir ${CMAKE_BINARY_DIR}/man)
set(_man_pages)
foreach(program IN LISTS _man_programs)
  set(page ${_man_dir}/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
            "-DSUMMARY=${_man_name_${program}}" -DVERSION=${HALVORIN_PACKAGE_VERSION}
            -DOUT=${page} -DHELP2MAN=${HELP2MAN_EXECUTABLE}
            -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    VERBATIM)
  list(APPEND _man_pages ${page})
endforeach()
if(TARGET indi_halvorin_focus)
  set(page ${_man_dir}/indi_halvorin_focus.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_dir}
    COMMAND sh -c "gzip -n -9 -c '${CMAKE_CURRENT_LIST_DIR}/indi_halvorin_focus.1' > '${page}'"
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/indi_halvorin_focus.1
    VERBATIM)
  list(APPEND _man_pages ${page})
endif()
add_custom_target(manpages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION share/man/man1 COMPONENT tools OPTIONAL)

# The documents Debian requires of every package. The changelog is made from
# the release notes, CHANGELOG.md, for the version being built.
set(_doc_dir share/doc/halvorin-focuser)
set(_debian_suffix "")
if(HALVORIN_DEBIAN_RELEASE)
  set(_debian_suffix "~deb${HALVORIN_DEBIAN_RELEASE}")
endif()
add_custom_command(
  OUTPUT ${_man_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_dir}
  COMMAND sh -c "'${CMAKE_CURRENT_LIST_DIR}/debian-changelog' '${PROJECT_SOURCE_DIR}/CHANGELOG.md' \
                 '${HALVORIN_PACKAGE_VERSION}' '${_debian_suffix}' > '${_man_dir}/changelog' && \
                 gzip -n -9 -c '${_man_dir}/changelog' > '${_man_dir}/changelog.gz'"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian-changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${_man_dir}/changelog.gz)
# The licence text is the one LICENSE file the Windows installer shows too,
# set in as a copyright-format paragraph (each line indented, blank lines ".").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE HALVORIN_LICENSE_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(STRIP "${HALVORIN_LICENSE_TEXT}" HALVORIN_LICENSE_TEXT)
# Twice, so that runs of blank lines are all marked.
string(REPLACE "\n\n" "\n.\n" HALVORIN_LICENSE_TEXT "${HALVORIN_LICENSE_TEXT}")
string(REPLACE "\n\n" "\n.\n" HALVORIN_LICENSE_TEXT "${HALVORIN_LICENSE_TEXT}")
string(REPLACE "\n" "\n " HALVORIN_LICENSE_TEXT " ${HALVORIN_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${_doc_dir} COMPONENT tools)
install(FILES ${_man_dir}/changelog.gz DESTINATION ${_doc_dir} COMPONENT tools OPTIONAL)

# The maintainer scripts: the Alpaca parts only when the server is packaged.
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${CMAKE_BINARY_DIR}/debian/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvorin-focuser)
set(CPACK_PACKAGE_VERSION ${HALVORIN_DEBIAN_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvorin focuser maintainers <focuser@halvorin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "driver for the Dorir DOV-A and RIV-A3 focusers (INDI, Alpaca, command line)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Controls the Dorir DOV-A and Dorir RIV-A3 temperature-compensating telescope
focusers over an RS-232 line. The package holds the INDI driver for KStars and
Ekos (indi_halvorin_focus), the Alpaca network server (focuser-alpaca, a
systemd service that is off until enabled), the command-line tool focuser
and a focuser simulator for rehearsing without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
# adduser makes the service's system user; indiserver runs the driver.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "indi-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/debian/postinst;${CMAKE_BINARY_DIR}/debian/prerm;${CMAKE_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
