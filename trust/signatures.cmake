# The signature half of trust/: code signatures and client-process checks.
# Included from trust/CMakeLists.txt, which builds TRUST_SOURCES into
# kestrel_trust.
set(SIGNATURE_SOURCES code_signature.cpp process_verification.cpp)
kestrel_platform_sources(SIGNATURE_SOURCES code_signature open_file_size process_verification)
list(APPEND TRUST_SOURCES ${SIGNATURE_SOURCES})
list(APPEND SIGNATURE_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signature_test.cpp)
# The test opens files of every kind through a small helper beside it.
kestrel_platform_sources(SIGNATURE_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signature_test_platform)
if(WIN32)
  # The check against answers the system under test never gives, through a
  # scripted trust provider; it reads the test PKI's certificates itself.
  list(APPEND SIGNATURE_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trust_provider_test_win.cpp)
endif()
