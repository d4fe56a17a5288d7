# cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DVERSION=v -DOUT=file.1.gz
#   [-DHELP2MAN=path] -P man_page.cmake
# A manual page from the program's --help through help2man. Without help2man,
# or when the program does not answer --help, a short page with the summary
# is written instead and a warning printed, so the build goes on and the
# package check reports the program.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
string(REGEX REPLACE "\\.gz$" "" page "${OUT}")
set(result 1)
if(HELP2MAN)
  # Run by its name through PATH, so that a usage line built from argv[0]
  # shows the name and not the build tree.
  get_filename_component(program_dir "${PROGRAM}" DIRECTORY)
  get_filename_component(program_name "${PROGRAM}" NAME)
  set(ENV{PATH} "${program_dir}:$ENV{PATH}")
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}"
            --section=1 --source=Halvorin "--name=${SUMMARY}" "--output=${page}" "${program_name}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT result EQUAL 0)
  message(WARNING "${NAME}: no manual page from --help; writing a short one")
  string(TOUPPER "${NAME}" title)
  file(WRITE "${page}" ".TH ${title} 1 \"\" \"${VERSION}\" \"User Commands\"\n"
                       ".SH NAME\n${NAME} \\- ${SUMMARY}\n"
                       ".SH DESCRIPTION\nRun \\fB${NAME} \\-\\-help\\fR for its options.\n")
endif()
execute_process(COMMAND gzip -n -9 -f "${page}" RESULT_VARIABLE gz)
if(NOT gz EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
