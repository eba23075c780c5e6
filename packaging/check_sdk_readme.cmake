# cmake -P: runs the commands examples/client/README.md gives for PLATFORM
# (linux or windows), so that the README cannot drift from
# scripts/package.sh or from the SDK:
#
#   README          examples/client/README.md
#   PACKAGE_SCRIPT  scripts/package.sh
#   SOURCE_DIR      the top of the tree, where the commands are run
#   BUILD_DIR       a configured and built tree, in place of
#                   build/package-PLATFORM (which package.sh would build)
#   SCRATCH         emptied first; holds what stands for /opt/... and
#                   build/example...; removed when every check passes
#   EMULATOR        the words that run a Windows program ("|" between them),
#                   in place of `wine`
#   VERSION         what `kestrel-client-example --version` must print
#
# The README's block for PLATFORM is the ```sh block that names
# build/package-PLATFORM. Its first line must run package.sh the way that
# builds that folder; the other lines are run as written but for the
# folders above.
cmake_minimum_required(VERSION 3.20)

file(STRINGS ${README} lines)
set(block)
set(found)
set(in_block FALSE)
foreach(line IN LISTS lines)
  if(in_block)
    if(line STREQUAL "```")
      set(in_block FALSE)
      string(FIND "${block}" "build/package-${PLATFORM}" at)
      if(NOT at EQUAL -1)
        set(found "${block}")
        break()
      endif()
    else()
      list(APPEND block "${line}")
    endif()
  elseif(line STREQUAL "```sh")
    set(in_block TRUE)
    set(block)
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${README}: no ```sh block names build/package-${PLATFORM}")
endif()

# The first line builds the package tree; package.sh must build it there.
list(POP_FRONT found first)
if(PLATFORM STREQUAL "windows")
  set(want_first "bash scripts/package.sh --windows")
  set(want_script "--windows) targets=(windows) ;;")
else()
  set(want_first "bash scripts/package.sh")
  set(want_script "targets=(linux)\n")
endif()
if(NOT first STREQUAL want_first)
  message(FATAL_ERROR "${README}: the ${PLATFORM} block starts with '${first}', not '${want_first}'")
endif()
file(READ ${PACKAGE_SCRIPT} script)
foreach(needed "${want_script}" "build=build/package-$target\n")
  string(FIND "${script}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PACKAGE_SCRIPT} no longer holds '${needed}': "
                        "does '${first}' still build build/package-${PLATFORM}?")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(out)
foreach(line IN LISTS found)
  set(command "${line}")
  string(REPLACE "build/package-${PLATFORM}" "${BUILD_DIR}" command "${command}")
  string(REGEX REPLACE "/opt/kestrel-sdk[-a-z0-9]*" "${SCRATCH}/sdk" command "${command}")
  string(REGEX REPLACE "build/example[-a-z0-9]*" "${SCRATCH}/example" command "${command}")
  string(REPLACE "$PWD" "${SOURCE_DIR}" command "${command}")
  separate_arguments(words UNIX_COMMAND "${command}")
  list(POP_FRONT words program)
  if(program STREQUAL "cmake")
    set(program ${CMAKE_COMMAND})
  elseif(program STREQUAL "wine")
    set(program ${emulator})
  endif()
  execute_process(COMMAND ${program} ${words} WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "'${line}' failed (${result}):\n${out}${error}")
  endif()
endforeach()

# The last command runs the example.
string(STRIP "${out}" out)
if(NOT out STREQUAL "kestrel-client-example ${VERSION}")
  message(FATAL_ERROR "the example printed '${out}', not 'kestrel-client-example ${VERSION}'")
endif()
file(REMOVE_RECURSE ${SCRATCH})
