# What every subsystem's test section needs, included from the top-level
# CMakeLists.txt before the subsystems: GoogleTest, kestrel_add_test, and
# the folders the build makes the tests' signed files in (tests/pki).

# The installed GoogleTest where it fits: a native build without
# sanitizers. The cross build and the sanitizer builds compile it from the
# distribution's source tree with their own flags, as does any machine
# without the installed package.
if(NOT CMAKE_CROSSCOMPILING AND NOT KESTREL_SANITIZE AND NOT KESTREL_TSAN)
  find_package(GTest CONFIG QUIET)
endif()
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # GoogleTest's own sources are not held to our warning flags.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Made by the build steps of tests/pki/CMakeLists.txt; the tests reach them
# through tests/support/fixtures.h.
set(KESTREL_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/pki)
set(KESTREL_SIGNED_PROBES_DIR ${CMAKE_BINARY_DIR}/signed_probes)
set(KESTREL_ACTIONS_FILES_DIR ${CMAKE_BINARY_DIR}/actions_files)
set(KESTREL_SESSION_FILES_DIR ${CMAKE_BINARY_DIR}/session_files)

# One test executable per subsystem, declared in the test section at the end
# of the subsystem's CMakeLists.txt; under the cross toolchain ctest runs it
# through Wine. Each links the shared test support (tests/support).
#
#   kestrel_add_test(NAME SOURCES file... [LIBS library...]
#                    [TIMEOUT seconds] [RUN_SIGNED_COPY_IN folder])
#
# RUN_SIGNED_COPY_IN: ctest runs the copy of the executable that the build
# signs into that folder (tests/pki) rather than the built file.
function(kestrel_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RUN_SIGNED_COPY_IN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE testing_support ${ARG_LIBS})
  if(ARG_RUN_SIGNED_COPY_IN)
    add_test(NAME ${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
                                  ${ARG_RUN_SIGNED_COPY_IN}/$<TARGET_FILE_NAME:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
