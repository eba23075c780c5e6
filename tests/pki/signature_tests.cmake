# The signature tests verify copies of kestrel-probe signed with a PKI that a
# fixture test makes at test time, into the build folder; no key is kept in
# the source tree.
set(KESTREL_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/pki)
set(KESTREL_SIGNED_PROBES_DIR ${CMAKE_BINARY_DIR}/signed_probes)

add_test(NAME signature_files
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make_signed_probes.sh ${KESTREL_TEST_PKI_DIR}
                 ${KESTREL_SIGNED_PROBES_DIR} $<TARGET_FILE:kestrel_probe>)
set_tests_properties(signature_files PROPERTIES FIXTURES_SETUP signature_files TIMEOUT 120)

kestrel_add_test(signature_test SOURCES ${KESTREL_SIGNATURE_TEST_SOURCES} LIBS kestrel_trust)
add_dependencies(signature_test kestrel_probe)
set_tests_properties(signature_test PROPERTIES FIXTURES_REQUIRED signature_files)

# The test runs under Wine on the Windows target, where the build folder is
# seen through drive Z:.
function(kestrel_test_visible_path out path)
  if(WIN32)
    string(REPLACE "/" "\\\\" path "${path}")
    set(path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
kestrel_test_visible_path(pki_dir ${KESTREL_TEST_PKI_DIR})
kestrel_test_visible_path(probes_dir ${KESTREL_SIGNED_PROBES_DIR})
target_compile_definitions(signature_test PRIVATE KESTREL_TEST_PKI_DIR=L"${pki_dir}"
                                                  KESTREL_SIGNED_PROBES_DIR=L"${probes_dir}")

# The actions test starts the signed probes, a signed file that is no program
# and a signed script, which its own fixture makes with the same PKI, and the
# unsigned kestrel-intruder where an attack would put it.
set(KESTREL_ACTIONS_FILES_DIR ${CMAKE_BINARY_DIR}/actions_files)
add_test(NAME actions_files
         COMMAND bash ${CMAKE_SOURCE_DIR}/actions/make_launch_files.sh ${KESTREL_TEST_PKI_DIR}
                 ${KESTREL_ACTIONS_FILES_DIR} $<TARGET_FILE:kestrel_probe>)
set_tests_properties(actions_files PROPERTIES FIXTURES_SETUP actions_files
                                              FIXTURES_REQUIRED signature_files TIMEOUT 120)

kestrel_add_test(actions_test SOURCES ${KESTREL_ACTIONS_TEST_SOURCES} LIBS kestrel_actions)
add_dependencies(actions_test kestrel_probe kestrel_intruder)
set_tests_properties(actions_test PROPERTIES FIXTURES_REQUIRED "signature_files;actions_files")
kestrel_test_visible_path(actions_files_dir ${KESTREL_ACTIONS_FILES_DIR})
target_compile_definitions(actions_test PRIVATE KESTREL_TEST_PKI_DIR=L"${pki_dir}"
                                                KESTREL_SIGNED_PROBES_DIR=L"${probes_dir}"
                                                KESTREL_ACTIONS_FILES_DIR=L"${actions_files_dir}")
