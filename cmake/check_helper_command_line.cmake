# cmake -P: runs the Linux helper HELPER the ways a person at a terminal
# might and checks what it prints and whether it started up (wrote its log).
# VERSION is the project's version; SCRATCH a folder this test may empty,
# used as the helper's temporary folder.

cmake_minimum_required(VERSION 3.20)

set(version_line "kestrel-helper ${VERSION}\n")
set(usage_line "usage: kestrel-helper --pipename=NAME | --version\n")

# check_run(NAME ARGS STDOUT STDERR LOGGED): ARGS is a blank-separated
# argument list; LOGGED says whether start-up ran and wrote the log. The
# helper exits with 0 in every case.
function(check_run name args want_out want_err logged)
  file(REMOVE_RECURSE ${SCRATCH})
  file(MAKE_DIRECTORY ${SCRATCH})
  separate_arguments(args UNIX_COMMAND "${args}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${SCRATCH} ${HELPER} ${args}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE result
    TIMEOUT 30)
  if(NOT result STREQUAL "0")
    message(SEND_ERROR "${name}: exit status ${result}, expected 0")
  endif()
  if(NOT out STREQUAL want_out)
    message(SEND_ERROR "${name}: standard output '${out}', expected '${want_out}'")
  endif()
  if(NOT err STREQUAL want_err)
    message(SEND_ERROR "${name}: standard error '${err}', expected '${want_err}'")
  endif()
  if(logged AND NOT EXISTS ${SCRATCH}/NorvaleDownload/Marl_Native.log)
    message(SEND_ERROR "${name}: start-up wrote no log")
  elseif(NOT logged AND EXISTS ${SCRATCH}/NorvaleDownload)
    message(SEND_ERROR "${name}: the helper started up (made its log folder)")
  endif()
endfunction()

#         name                    arguments                  stdout            stderr        logged
check_run("version"               "--version"                "${version_line}" ""            FALSE)
check_run("version among others"  "--pipename=abc --version" "${version_line}" ""            FALSE)
check_run("no arguments"          ""                         ""                "${usage_line}" TRUE)
check_run("empty pipe name"       "--pipename="              ""                "${usage_line}" TRUE)
check_run("no pipe name"          "pipename=abc -x"          ""                "${usage_line}" TRUE)

# A version that cannot be written is an error.
execute_process(COMMAND ${HELPER} --version OUTPUT_FILE /dev/full RESULT_VARIABLE result)
if(NOT result STREQUAL "1")
  message(SEND_ERROR "--version into a full device: exit status ${result}, expected 1")
endif()

file(REMOVE_RECURSE ${SCRATCH})
