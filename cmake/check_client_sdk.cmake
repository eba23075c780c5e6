# cmake -P: installs the "sdk" component of the build tree BUILD_DIR into
# SCRATCH/prefix, checks what it holds, configures and builds EXAMPLE_DIR
# against it with the build's generator, make program, toolchain file and
# C++ compiler (those not empty), runs the example with --version (through
# EMULATOR, its words separated by "|", when set) and checks the line it
# prints against VERSION. SCRATCH is emptied first and removed when every check passes.
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${SCRATCH}/prefix)
file(REMOVE_RECURSE ${SCRATCH})
run("installing the sdk component" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component sdk --prefix
    ${prefix})

# The header, the static libraries and the package files; no program and
# nothing of the packages (docs, man pages).
# LIBDIR: the build's CMAKE_INSTALL_LIBDIR, lib or lib/MULTIARCH.
string(REPLACE "." "\\." libdir "${LIBDIR}")
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(expected "include/kestrel/client\\.h" "${libdir}/libkestrel_client_sdk\\.a"
                 "${libdir}/cmake/KestrelClient/KestrelClientConfig\\.cmake"
                 "${libdir}/cmake/KestrelClient/KestrelClientConfigVersion\\.cmake"
                 "${libdir}/cmake/KestrelClient/KestrelClientTargets\\.cmake")
  set(matches ${installed})
  list(FILTER matches INCLUDE REGEX "^${expected}$")
  if(NOT matches)
    message(FATAL_ERROR "not installed: ${expected}; installed: ${installed}")
  endif()
endforeach()
set(others ${installed})
list(FILTER others EXCLUDE REGEX "^include/kestrel/client\\.h$")
list(FILTER others EXCLUDE REGEX "^${libdir}/libkestrel_[a-z_]+\\.a$")
list(FILTER others EXCLUDE REGEX "^${libdir}/cmake/KestrelClient/KestrelClient[A-Za-z-]*\\.cmake$")
if(others)
  message(FATAL_ERROR "the sdk component installs more: ${others}")
endif()

set(configure_args -S ${EXAMPLE_DIR} -B ${SCRATCH}/build -G ${GENERATOR}
                   -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
foreach(pair "TOOLCHAIN;CMAKE_TOOLCHAIN_FILE" "CXX_COMPILER;CMAKE_CXX_COMPILER"
             "MAKE_PROGRAM;CMAKE_MAKE_PROGRAM")
  list(GET pair 0 ours)
  list(GET pair 1 theirs)
  if(${ours})
    list(APPEND configure_args -D${theirs}=${${ours}})
  endif()
endforeach()
run("configuring the example" ${CMAKE_COMMAND} ${configure_args})
run("building the example" ${CMAKE_COMMAND} --build ${SCRATCH}/build)

file(GLOB example ${SCRATCH}/build/kestrel-client-example ${SCRATCH}/build/kestrel-client-example.exe)
if(NOT example)
  message(FATAL_ERROR "the example was not built in ${SCRATCH}/build")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
run("running the example" ${emulator} ${example} --version)
# Windows ends the line with CR LF.
string(STRIP "${out}" out)
if(NOT out STREQUAL "kestrel-client-example ${VERSION}")
  message(FATAL_ERROR "the example printed \"${out}\", not \"kestrel-client-example ${VERSION}\"")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "the example built against the installed sdk prints: ${out}")
