# cmake -P: checks the built manual pages in PAGES_DIR. Each page must
# render through man(1) without a warning, carry the version and its
# sections, and describe every option that its program lists itself (the
# client's --help, the helper's usage line), so a new option cannot go
# undocumented. HELPER and CLIENT are the built programs; SCRATCH is a
# folder this test may empty (the helper writes its log there).

cmake_minimum_required(VERSION 3.20)

# A failed check is reported and the run goes on; cmake -P then exits
# with 1.
macro(fail page message)
  message(SEND_ERROR "${page}: ${message}")
endmacro()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# check_page(PAGE TITLE PROGRAM ARGS STREAM SECTIONS...): PROGRAM run with
# ARGS (";"-separated) lists its options on STREAM (stdout or stderr).
function(check_page page title program args stream)
  set(sections ${ARGN})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=100 MANPAGER=cat man --warnings=w
            -l ${PAGES_DIR}/${page}.gz
    OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail(${page} "man -l exited with ${result}: ${warnings}")
    return()
  endif()
  if(NOT warnings STREQUAL "")
    fail(${page} "man -l warned: ${warnings}")
  endif()
  if(NOT text MATCHES "^${title}[^\n]*${title}\n")
    fail(${page} "no header line '${title} ... ${title}'")
  endif()
  if(NOT text MATCHES "\nKestrel Helper ${VERSION} ")
    fail(${page} "no footer naming Kestrel Helper ${VERSION}")
  endif()
  foreach(section ${sections})
    if(NOT text MATCHES "\n${section}\n")
      fail(${page} "no section ${section}")
    endif()
  endforeach()
  if(NOT text MATCHES "NorvaleDownload/Marl_Native\\.log")
    fail(${page} "the log file is not named")
  endif()

  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${SCRATCH} ${program} ${args}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail(${page} "${program} ${args} exited with ${result}")
  endif()
  if(stream STREQUAL "stdout")
    set(listing "${out}")
  else()
    set(listing "${err}")
  endif()
  string(REGEX MATCHALL "--[a-z][a-z-]*[a-z]" options "${listing}")
  list(REMOVE_DUPLICATES options)
  list(LENGTH options count)
  if(count LESS 2)
    fail(${page} "${program} ${args} lists no options on ${stream}: ${listing}")
  endif()
  # Described, not only named: the option starts the tag of a paragraph
  # ("       -v, --verbose", "       --helper=PATH").
  foreach(option ${options})
    if(NOT text MATCHES "\n       (-[a-z], )?${option}([= \n]|$)")
      fail(${page} "${option} (listed by ${program} ${args}) has no paragraph in the page")
    endif()
  endforeach()
endfunction()

set(common NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO")
#          page              title              program    args    stream  more sections
check_page(kestrel-client.1 "KESTREL-CLIENT\\(1\\)" ${CLIENT} --help stdout ${common} ACTIONS)
check_page(kestrel-helper.8 "KESTREL-HELPER\\(8\\)" ${HELPER} "" stderr ${common} CHECKS)

file(REMOVE_RECURSE ${SCRATCH})
