# End-to-end tests of the helper. The helper checks the signature of the
# process that started it, so ctest runs a copy of the test executable that
# a fixture signs with the test PKI (see pki/signature_tests.cmake); the
# unsigned build plays the unsigned client.
set(KESTREL_SESSION_FILES_DIR ${CMAKE_BINARY_DIR}/session_files)

add_executable(session_test ${CMAKE_SOURCE_DIR}/app/session_test.cpp)
target_link_libraries(session_test PRIVATE testing_support kestrel_app kestrel_client)
add_dependencies(session_test kestrel_helper kestrel_probe)

kestrel_test_visible_path(session_files_dir ${KESTREL_SESSION_FILES_DIR})
kestrel_test_visible_path(helper_path ${CMAKE_BINARY_DIR}/bin/$<TARGET_FILE_NAME:kestrel_helper>)
kestrel_test_visible_path(unsigned_test ${CMAKE_BINARY_DIR}/bin/$<TARGET_FILE_NAME:session_test>)
target_compile_definitions(
  session_test PRIVATE KESTREL_TEST_PKI_DIR=L"${pki_dir}" KESTREL_SIGNED_PROBES_DIR=L"${probes_dir}"
                       KESTREL_SESSION_FILES_DIR=L"${session_files_dir}"
                       KESTREL_ACTIONS_FILES_DIR=L"${actions_files_dir}"
                       KESTREL_HELPER_PATH=L"${helper_path}"
                       KESTREL_UNSIGNED_SESSION_TEST=L"${unsigned_test}")

add_test(NAME session_files
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pki/make_session_files.sh ${KESTREL_TEST_PKI_DIR}
                 ${KESTREL_SESSION_FILES_DIR} $<TARGET_FILE:session_test>)
set_tests_properties(session_files PROPERTIES FIXTURES_SETUP session_files
                                              FIXTURES_REQUIRED signature_files TIMEOUT 120)

add_test(NAME session_test COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
                                   ${KESTREL_SESSION_FILES_DIR}/$<TARGET_FILE_NAME:session_test>)
set_tests_properties(session_test PROPERTIES FIXTURES_REQUIRED
                                             "signature_files;actions_files;session_files"
                                             TIMEOUT 600)
