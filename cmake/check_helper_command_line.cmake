# cmake -P: runs the helper HELPER the ways a person at a terminal might
# and checks what it prints and whether it started up (wrote its log).
# VERSION is the project's version; SCRATCH a folder this test may empty,
# used as the helper's temporary folder. With EMULATOR (its words separated
# by "|"), HELPER is the Windows helper, run through it: only --version,
# into a pipe and into a file, is checked (a GUI program prints no usage
# line, and its log is not in TMPDIR).

cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" emulator "${EMULATOR}")
# As execute_process gives it: a CR before the LF is dropped.
set(version_line "kestrel-helper ${VERSION}\n")
set(usage_line "usage: kestrel-helper --pipename=NAME | --version\n")

# check_run(NAME ARGS STDOUT STDERR LOGGED): ARGS is a blank-separated
# argument list; LOGGED says whether start-up ran and wrote the log (ANY:
# not checked). The helper exits with 0 in every case.
function(check_run name args want_out want_err logged)
  file(REMOVE_RECURSE ${SCRATCH})
  file(MAKE_DIRECTORY ${SCRATCH})
  separate_arguments(args UNIX_COMMAND "${args}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${SCRATCH} ${emulator} ${HELPER} ${args}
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
  if(logged STREQUAL "ANY")
  elseif(logged AND NOT EXISTS ${SCRATCH}/NorvaleDownload/Marl_Native.log)
    message(SEND_ERROR "${name}: start-up wrote no log")
  elseif(NOT logged AND EXISTS ${SCRATCH}/NorvaleDownload)
    message(SEND_ERROR "${name}: the helper started up (made its log folder)")
  endif()
endfunction()

if(EMULATOR)
  #         name                    arguments                  stdout            stderr logged
  check_run("version"               "--version"                "${version_line}" ""     ANY)
  check_run("version among others"  "--pipename=abc --version" "${version_line}" ""     ANY)
  # Standard output a file, as `KestrelHelper.exe --version > file` makes
  # it: the bytes as written, a Windows line with CR LF.
  file(REMOVE_RECURSE ${SCRATCH})
  file(MAKE_DIRECTORY ${SCRATCH})
  execute_process(COMMAND ${emulator} ${HELPER} --version OUTPUT_FILE ${SCRATCH}/version.txt
                  RESULT_VARIABLE result TIMEOUT 30)
  file(READ ${SCRATCH}/version.txt out HEX)
  string(HEX "kestrel-helper ${VERSION}\r\n" want)
  if(NOT result STREQUAL "0" OR NOT out STREQUAL want)
    message(SEND_ERROR "--version into a file: exit status ${result}, wrote ${out}, "
                       "expected 0 and ${want} (hexadecimal)")
  endif()
else()
  #         name                    arguments                  stdout            stderr          logged
  check_run("version"               "--version"                "${version_line}" ""              FALSE)
  check_run("version among others"  "--pipename=abc --version" "${version_line}" ""              FALSE)
  check_run("no arguments"          ""                         ""                "${usage_line}" TRUE)
  check_run("empty pipe name"       "--pipename="              ""                "${usage_line}" TRUE)
  check_run("no pipe name"          "pipename=abc -x"          ""                "${usage_line}" TRUE)
endif()

# A version that cannot be written is an error: into a full device, and
# with standard output closed (for the Windows helper, with no console to
# attach to either, as under Wine started from here).
execute_process(COMMAND ${emulator} ${HELPER} --version OUTPUT_FILE /dev/full RESULT_VARIABLE result)
if(NOT result STREQUAL "1")
  message(SEND_ERROR "--version into a full device: exit status ${result}, expected 1")
endif()
execute_process(COMMAND sh -c "exec >&-; exec \"$@\"" sh ${emulator} ${HELPER} --version
                RESULT_VARIABLE result)
if(NOT result STREQUAL "1")
  message(SEND_ERROR "--version with standard output closed: exit status ${result}, expected 1")
endif()

file(REMOVE_RECURSE ${SCRATCH})
